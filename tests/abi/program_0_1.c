/* SPDX-License-Identifier: MIT */
/*
 * program_0_1.c - a program built against the 0.1 header, run against the
 * library of today: every record of the first interface crosses the
 * boundary (bus and device records, keys, the outputs of the read), so a
 * changed layout or a lost symbol shows here. Run on a private bus.
 */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json_object.h>
#include <zorv.h>

#ifdef ZORV_VERSION_MAJOR
#error "this program must see the 0.1 header, which has no version macros"
#endif

static int failures = 0;

static void expect(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "program_0_1: %s\n", what);
        ++failures;
    }
}

/* The outputs of one Zorv_read_bus. */
struct received {
    json_object *msg, *targets;
    const char *version, *source, *msgType, *devType, *action, *cipher, *signature;
    uint32_t cipher_flag;
    time_t timestamp;
};

static int read_one(const Zorv_businfo_t *bus, struct received *r)
{
    struct pollfd p;

    p.fd = bus->sfd;
    p.events = POLLIN;
    p.revents = 0;
    if (poll(&p, 1, 2000) != 1)
        return 0;
    return Zorv_read_bus(bus, &r->msg, &r->version, &r->source, &r->targets, &r->msgType,
                         &r->devType, &r->action, &r->cipher, &r->cipher_flag, &r->signature,
                         &r->timestamp);
}

static int64_t body_int(json_object *msg, const char *key)
{
    json_object *body = NULL, *value = NULL;

    json_object_object_get_ex(msg, "body", &body);
    json_object_object_get_ex(body, key, &value);
    return json_object_get_int64(value);
}

int main(void)
{
    static const char *const methods[] = {"reboot", NULL};
    Zorv_businfo_t a, b;
    Zorv_devinfo_t dev, peer;
    Zorv_security_t security;
    struct received r;
    unsigned char *key;
    time_t before;

    Zorv_error_log = stderr;
    key = Zorv_pbkdf2_hmac_sha256("built against 0.1");
    expect(key != NULL, "no key");
    security.cipher = Zorv_CIPHER_HMAC_SHA256;
    security.key = key;

    memset(&a, 0, sizeof a);
    a.hops = 3;
    a.securities = &security;
    a.securities_nb = 1;
    b = a;
    if (!Zorv_join_bus("239.255.12.34", "7411", 1, 1, &a) ||
        !Zorv_join_bus("239.255.12.34", "7411", 1, 1, &b))
        return 1;

    memset(&dev, 0, sizeof dev);
    strcpy(dev.addr, "00000000-0000-4000-8000-0000000000a1");
    dev.devType = "sensor.temp";
    dev.alivemax = 30;
    dev.vendorId = "acme";
    dev.parent = "00000000-0000-4000-8000-0000000000ff";
    dev.unsupportedMethods = methods;
    dev.supportedCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    dev.enabledCiphers = Zorv_CIPHER_HMAC_SHA256;
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    dev.timestampAge = 60;
    peer = dev;
    strcpy(peer.addr, "00000000-0000-4000-8000-0000000000b2");

    /* A signed request, verified with the key that the record carries. */
    expect(Zorv_write_busl(&a, &dev, "request", "getBusConfig", NULL, peer.addr, (char *)NULL),
           "signed send failed");
    expect(read_one(&b, &r), "the signed request was not read");
    expect(strcmp(r.source, dev.addr) == 0 && strcmp(r.action, "getBusConfig") == 0 &&
               r.cipher_flag == Zorv_CIPHER_HMAC_SHA256 && r.timestamp != 0,
           "the request's header");
    expect(Zorv_accept_msg(&peer, r.targets, r.cipher_flag, r.timestamp), "peer refuses it");
    expect(!Zorv_accept_msg(&dev, r.targets, r.cipher_flag, r.timestamp), "dev takes it");
    json_object_put(r.msg);
    expect(read_one(&a, &r), "the request did not loop back");
    json_object_put(r.msg);

    /* The bus record's fields after the join, as the reply reports them. */
    expect(Zorv_reply_getBusConfig(&b, &peer, dev.addr), "reply failed");
    expect(read_one(&a, &r), "the reply was not read");
    expect(body_int(r.msg, "busPort") == 7411 && body_int(r.msg, "hops") == 3, "bus config");
    json_object_put(r.msg);
    expect(read_one(&b, &r), "the reply did not loop back");
    json_object_put(r.msg);

    /* The device record's fields, as the alive notification carries them. */
    before = time(NULL);
    expect(Zorv_notify_alive(&a, &dev), "alive failed");
    expect(read_one(&b, &r), "the alive notification was not read");
    expect(Zorv_read_aliveTimeout(r.msg) >= before + 60, "alive timeout");
    expect(Zorv_isAliveDevType_match(r.msg, "sensor.any"), "no devTypes concerns every type");
    json_object_put(r.msg);

    close(a.sfd);
    close(b.sfd);
    free(key);
    return failures == 0 ? 0 : 1;
}
