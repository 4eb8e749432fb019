/* SPDX-License-Identifier: MIT */
#define _POSIX_C_SOURCE 200809L /* getnameinfo */
#include <arpa/inet.h>
#include <netdb.h>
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
    /* The zorv tool's bus, so that `zorv discover` finds this device. */
    if (!Zorv_join_bus("239.255.77.77", "7477", bus.hops, 1, &bus))
        return 1;
    Zorv_notify_alive(&bus, &dev); /* repeat it every alivemax seconds */

    Zorv_answers_t answers; /* the answer owed to is-alive queries, and when */
    Zorv_answers_init(&answers);
    for (;;) {
        Zorv_msg_t msg = {0};
        char from[INET6_ADDRSTRLEN] = "?";

        /* Waits for the next datagram, sending the owed answer meanwhile. */
        if (!Zorv_read_msg_answering(&bus, &dev, &answers, &msg, -1)) {
            /* Malformed, unverified or not for this bus: say why and whose. */
            getnameinfo((struct sockaddr *)&msg.sender, msg.senderlen, from, sizeof from, NULL, 0,
                        NI_NUMERICHOST);
            fprintf(stderr, "refused from %s: %s\n", from, Zorv_refusal_text(msg.refusal));
            continue;
        }
        /* getDescription, getCiphers, ..., isAlive: answered when they
         * concern this device (targets, age, cipher); an is-alive query for
         * every device at a random moment of its window, not at all when
         * the asker lists this device among the known answers. */
        Zorv_answer_standard(&bus, &dev, &answers, &msg);
        Zorv_msg_release(&msg); /* releases source and the other strings too */
    }
    close(bus.sfd); /* not reached: a real device leaves on a signal */
    return 0;
}
