/* SPDX-License-Identifier: MIT */
#include <string.h>
#include <unistd.h>

#include <zorv.h>

int main(void)
{
    Zorv_businfo_t bus = {0};
    Zorv_devinfo_t dev = {0};

    Zorv_error_log = stderr; /* one line per failure */

    strcpy(dev.addr, "3f0c8a52-5d1e-4c7b-9a0e-6b1d2c3e4f50");
    dev.devType = "sensor.temp";
    dev.alivemax = 30; /* receivers count us as gone after 60 s */
    dev.vendorId = "acme";
    dev.productId = "t-1000";
    dev.version = "1.0";
    dev.supportedCiphers = Zorv_CIPHER_NONE;
    dev.enabledCiphers = Zorv_CIPHER_NONE;
    dev.sendCipher = Zorv_CIPHER_NONE;
    dev.timestampAge = 60; /* refuse messages older than a minute */

    bus.hops = 1; /* an unsigned bus: no securities */
    if (!Zorv_join_bus("239.255.0.1", "7411", bus.hops, 1, &bus))
        return 1;
    Zorv_notify_alive(&bus, &dev); /* repeat it every alivemax seconds */

    for (;;) {
        json_object *msg, *targets;
        const char *version, *source, *msgType, *devType, *action, *cipher, *signature;
        uint32_t cipher_flag;
        time_t timestamp;

        if (!Zorv_read_bus(&bus, &msg, &version, &source, &targets, &msgType, &devType, &action,
                           &cipher, &cipher_flag, &signature, &timestamp))
            continue; /* malformed, unverified or not for this bus */
        if (Zorv_accept_msg(&dev, targets, cipher_flag, timestamp) &&
            strcmp(msgType, "request") == 0) {
            if (strcmp(action, "getDescription") == 0)
                Zorv_reply_getDescription(&bus, &dev, source);
            else if (strcmp(action, "getCiphers") == 0)
                Zorv_reply_getCiphers(&bus, &dev, source);
            else if (strcmp(action, "setCiphers") == 0)
                Zorv_reply_setCiphers(&bus, &dev, source);
            else if (strcmp(action, "getBusConfig") == 0)
                Zorv_reply_getBusConfig(&bus, &dev, source);
            else if (strcmp(action, "setBusConfig") == 0)
                Zorv_reply_setBusConfig(&bus, &dev, source);
            else if (strcmp(action, "isAlive") == 0 && Zorv_isAliveDevType_match(msg, dev.devType))
                Zorv_notify_alive(&bus, &dev);
        }
        json_object_put(msg); /* releases source and the other strings too */
    }
    close(bus.sfd); /* not reached: a real device leaves on a signal */
    return 0;
}
