/* SPDX-License-Identifier: MIT */
/*
 * program_0_2.c - a program built against the 0.2 header, run against the
 * library of today: the records that 0.2 added cross the boundary (the
 * message record of Zorv_read_msg with its sender and refusal, the replay
 * guard), beside the join on an interface and the standard replies, so a
 * changed layout or a lost symbol shows here. Run on a private bus.
 */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <json-c/json_object.h>
#include <zorv.h>

#if !defined(ZORV_VERSION_MINOR) || ZORV_VERSION_MAJOR != 0 || ZORV_VERSION_MINOR != 2
#error "this program must see the 0.2 header"
#endif

static int failures = 0;

static void expect(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "program_0_2: %s\n", what);
        ++failures;
    }
}

/* Reads one datagram into msg, releasing what it held; false when none
 * came within two seconds. */
static int read_one(const Zorv_businfo_t *bus, Zorv_msg_t *msg)
{
    struct pollfd p;

    Zorv_msg_release(msg);
    p.fd = bus->sfd;
    p.events = POLLIN;
    p.revents = 0;
    if (poll(&p, 1, 2000) != 1)
        return 0;
    Zorv_read_msg(bus, msg);
    return 1;
}

static int64_t body_int(const Zorv_msg_t *msg, const char *key)
{
    json_object *body = NULL, *value = NULL;

    json_object_object_get_ex(msg->jmsg, "body", &body);
    json_object_object_get_ex(body, key, &value);
    return json_object_get_int64(value);
}

int main(void)
{
    Zorv_businfo_t a, b, nowhere;
    Zorv_devinfo_t dev, peer;
    Zorv_security_t security;
    Zorv_msg_t msg, kept;
    Zorv_replay_t *guard;
    unsigned char *key;
    long v_major, v_minor;
    char *end;

    Zorv_error_log = stderr;
    v_major = strtol(Zorv_version(), &end, 10);
    v_minor = *end == '.' ? strtol(end + 1, &end, 10) : -1;
    expect(v_major == 0 && v_minor >= 2, "the running library is older than the header");
    key = Zorv_pbkdf2_hmac_sha256("built against 0.2");
    expect(key != NULL, "no key");
    security.cipher = Zorv_CIPHER_HMAC_SHA256;
    security.key = key;

    memset(&a, 0, sizeof a);
    a.hops = 2;
    a.securities = &security;
    a.securities_nb = 1;
    b = a;
    nowhere = a;
    Zorv_error_log = NULL; /* the failure below is the point */
    expect(!Zorv_join_bus_interface("239.255.12.34", "7412", 1, 1, "nosuch0", &nowhere),
           "an unknown interface was joined");
    Zorv_error_log = stderr;
    if (!Zorv_join_bus_interface("239.255.12.34", "7412", 1, 1, "zorv0", &a) ||
        !Zorv_join_bus_interface("239.255.12.34", "7412", 1, 1, NULL, &b))
        return 1;

    memset(&dev, 0, sizeof dev);
    strcpy(dev.addr, "00000000-0000-4000-8000-0000000000a2");
    dev.devType = "sensor.temp";
    dev.alivemax = 30;
    dev.vendorId = "acme";
    dev.supportedCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    dev.enabledCiphers = Zorv_CIPHER_HMAC_SHA256;
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    dev.timestampAge = 60;
    peer = dev;
    strcpy(peer.addr, "00000000-0000-4000-8000-0000000000b3");

    /* A signed request read into the message record, with its sender. */
    memset(&msg, 0, sizeof msg);
    expect(Zorv_write_busl(&a, &dev, "request", "getDescription", NULL, peer.addr, (char *)NULL),
           "signed send failed");
    expect(read_one(&b, &msg), "the request was not read");
    expect(msg.refusal == Zorv_REFUSED_NOTHING && msg.jmsg != NULL, "the request was refused");
    expect(msg.source != NULL && strcmp(msg.source, dev.addr) == 0 && msg.action != NULL &&
               strcmp(msg.action, "getDescription") == 0 &&
               msg.cipher_flag == Zorv_CIPHER_HMAC_SHA256 && msg.timestamp != 0,
           "the request's header");
    expect(msg.senderlen == sizeof(struct sockaddr_in) && msg.sender.ss_family == AF_INET &&
               msg.length > 0,
           "the request's sender and length");

    /* The guard takes it once, and refuses the same message again. */
    guard = malloc(sizeof *guard);
    expect(guard != NULL, "no guard");
    if (guard == NULL)
        return 1;
    Zorv_replay_init(guard);
    expect(Zorv_replay_check(guard, &peer, &msg), "a new message was refused");
    expect(guard->count == 1, "the guard did not remember it");
    kept = msg;
    expect(!Zorv_replay_check(guard, &peer, &kept), "a replay was taken");
    expect(kept.refusal == Zorv_REFUSED_REPLAY, "the replay's refusal");
    expect(strcmp(Zorv_refusal_text(Zorv_REFUSED_REPLAY), Zorv_refusal_text(9999)) != 0,
           "the refusal texts");

    /* The standard reply in one call, read back by the requester (after
     * its own request, looped back); the replier hears its own reply. */
    expect(Zorv_reply_standard(&b, &peer, &msg), "the request was not answered");
    expect(read_one(&b, &msg), "the reply did not loop back");
    expect(read_one(&a, &msg), "the request did not loop back");
    expect(read_one(&a, &msg), "the reply was not read");
    expect(msg.refusal == Zorv_REFUSED_NOTHING && msg.action != NULL &&
               strcmp(msg.action, "getDescription") == 0 && msg.source != NULL &&
               strcmp(msg.source, peer.addr) == 0,
           "the reply");

    /* The bus record's fields, as the bus-configuration reply reports them. */
    expect(Zorv_reply_getBusConfig(&a, &dev, NULL), "bus config reply failed");
    expect(read_one(&b, &msg) && msg.refusal == Zorv_REFUSED_NOTHING &&
               body_int(&msg, "hops") == 2 && body_int(&msg, "busPort") == 7412,
           "the bus record's fields");
    Zorv_msg_release(&msg);
    expect(msg.jmsg == NULL && msg.senderlen == 0, "the release clears the record");

    close(a.sfd);
    close(b.sfd);
    free(guard);
    free(key);
    return failures == 0 ? 0 : 1;
}
