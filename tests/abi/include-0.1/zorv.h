/* SPDX-License-Identifier: MIT */
/*
 * zorv.h - public interface of libzorv, a library for devices on a
 * multicast message bus.
 *
 * Every message is one UDP datagram on one IPv4 or IPv6 multicast group,
 * holding one JSON text: a header and an optional body. Messages are either
 * unsigned (cipher "none") or signed with HMAC-SHA256 under a 32-byte key
 * shared by the bus.
 *
 * Threads: the library keeps a process-wide receive buffer and two
 * patterns compiled on first use, and takes no lock. Calls into the library
 * must never overlap; make them from one thread, or serialize them yourself.
 * The comments below say "one thread" for this rule.
 *
 * Ownership: the caller owns every record, the key bytes, the log stream
 * and the socket after the join. The library holds on to nothing of the
 * caller's after a call returns.
 *
 * Logging: operations that fail with a documented message write exactly
 * that one line to Zorv_error_log when it is not NULL, and nothing
 * otherwise. Whether a line is logged never changes a result.
 */
#ifndef ZORV_H
#define ZORV_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <sys/socket.h>

#include <json-c/json_object.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZORV_BUILDING_LIBRARY)
#define ZORV_EXPORT __attribute__((visibility("default")))
#else
#define ZORV_EXPORT
#endif

/* Cipher codes. They are single bits, so a set of codes is their OR. */
#define Zorv_CIPHER_NONE ((uint32_t)1)        /* "none", empty signature */
#define Zorv_CIPHER_HMAC_SHA256 ((uint32_t)2) /* "hmac-sha256", 64 hex digits */

/* Length of a bus address in bytes, without its terminator. */
#define Zorv_ADDR_LEN 36

/* One key of the bus. The record does not own the key bytes. */
typedef struct Zorv_security {
    uint32_t cipher;    /* cipher code served by this entry */
    unsigned char *key; /* for Zorv_CIPHER_HMAC_SHA256: exactly 32 bytes */
} Zorv_security_t;

/* One joined bus. The caller owns the record and everything it points to. */
typedef struct Zorv_businfo {
    int sfd;                      /* bus socket; written by Zorv_join_bus */
    struct sockaddr_storage addr; /* group address and port; written by join */
    socklen_t addrlen;            /* length of addr; written by join */
    int hops;                     /* reported by the bus-configuration replies */
    Zorv_security_t *securities;  /* keys of the bus, or NULL for none */
    uint32_t securities_nb;       /* number of entries in securities */
} Zorv_businfo_t;

/* One device that the program speaks for. The library only reads it. */
typedef struct Zorv_devinfo {
    char addr[Zorv_ADDR_LEN + 1]; /* own address: 36 bytes and terminator */
    const char *devType;          /* "prefix.suffix"; suffix "any" is a wildcard */
    uint32_t alivemax;            /* alive notifications announce twice this */
    const char *vendorId;         /* description fields: NULL leaves them out */
    const char *productId;
    const char *version;
    const char *parent; /* reported only when exactly 36 bytes long */
    const char *url;
    const char *const *unsupportedMethods;       /* NULL-ended list, or NULL */
    const char *const *unsupportedNotifications; /* NULL-ended list, or NULL */
    uint32_t supportedCiphers;                   /* carried for the caller; never read */
    uint32_t enabledCiphers;                     /* codes accepted on received messages */
    uint32_t sendCipher;                         /* code used for every message sent */
    int64_t timestampAge;                        /* largest accepted age in seconds; 0: no limit */
} Zorv_devinfo_t;

/*
 * Log sink: NULL when the library is loaded. The library writes one line
 * per documented failure and never opens, flushes or closes the stream,
 * which stays the caller's. Set it at any time, from the one thread.
 */
ZORV_EXPORT extern FILE *Zorv_error_log;

/* ---- Bus join ---------------------------------------------------------- */

/*
 * Opens a datagram socket bound to the multicast group addr (numeric IPv4 or
 * IPv6, or a name) and port (a service string), joins the group and sets the
 * hop limit to hops and the loop-back option to mcast_loop (passed to the
 * system unchanged). Fills bus->sfd, bus->addr and bus->addrlen; leaves
 * bus->hops, bus->securities and bus->securities_nb alone.
 *
 * Returns true when bus->sfd is a bound group member. On false, addr and
 * addrlen are unchanged and sfd holds no open socket.
 * Logs: "getaddrinfo: %s", "SO_REUSEADDR: %s", "Trying port %s: %s" (one
 * per address tried), "Could not bind", "Could not join the multicast
 * group: %s", "Could not set TTL to %d: %s", "Could not set Hops to %d: %s",
 * "Could not enable|disable multicast loop: %s", "Unknown protocol %d".
 * Ownership: the caller owns bus and, after a true return, the socket; it
 * closes bus->sfd to leave the bus (there is no teardown). Joining again
 * with the same record does not close the old socket. One thread.
 */
ZORV_EXPORT bool Zorv_join_bus(const char *addr, const char *port, int hops, int mcast_loop,
                               Zorv_businfo_t *bus);

/* ---- Messages ---------------------------------------------------------- */

/*
 * Sends one message to the bus group: a header built from device (source,
 * devType, sendCipher), msgType and action, the targets, the current time,
 * and jbody as "body" when it is not NULL. Signs it when device->sendCipher
 * is Zorv_CIPHER_HMAC_SHA256, with the bus key for that cipher.
 *
 * targets is a NULL-ended array of address strings; an empty array sends
 * the message to every device.
 *
 * Ownership: jbody belongs to the library from the call on and is released
 * before the call returns, whatever the result.
 * Returns true when the system accepted the datagram (delivery is not
 * confirmed); false for an unknown sendCipher or a missing key (silent) or
 * a refused send, which logs "Error while sending message: %s".
 * bus, device and the target strings stay the caller's and are only read.
 * One thread.
 */
ZORV_EXPORT bool Zorv_write_busv(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                 const char *msgType, const char *action, json_object *jbody,
                                 const char *const *targets);

/*
 * As Zorv_write_busv, with the targets as variadic address strings ended by
 * a NULL pointer (a first argument of NULL sends to every device). The
 * header carries "targets" before "source", and floating-point numbers are
 * written without trailing zeros. Returns, logs and owns as Zorv_write_busv:
 * jbody is the library's from the call on. One thread.
 */
ZORV_EXPORT bool Zorv_write_busl(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                 const char *msgType, const char *action, json_object *jbody, ...);

/*
 * Receives one datagram from bus->sfd (blocking when the socket blocks),
 * parses it, checks the header and verifies the signature with the bus keys.
 *
 * Returns true for a well-formed, verified message: *jmsg is the parsed
 * message, owned by the caller, who releases it with json_object_put(); the
 * strings and *jtargets live inside it until then. *timestamp is 0 when the
 * header has none.
 * Returns false for everything else; there is nothing to release and no
 * output may be used. Logs "JSON error: %s" for a text that does not parse
 * and one "Invalid ... in Zorv header" line per failed structural check.
 * Receive errors, a wrong version, a source that is not 36 bytes, an unknown
 * cipher and a failed signature are refused without a log line.
 * One thread: every call reuses the one process-wide receive buffer.
 */
ZORV_EXPORT bool Zorv_read_bus(const Zorv_businfo_t *bus, json_object **jmsg, const char **version,
                               const char **source, json_object **jtargets, const char **msgType,
                               const char **devType, const char **action, const char **cipher,
                               uint32_t *cipher_flag, const char **signature, time_t *timestamp);

/* ---- Keys -------------------------------------------------------------- */

/*
 * Derives the 32-byte bus key from a pass phrase with PBKDF2-HMAC-SHA256
 * (salt "zorv", 4096 iterations), the same on every node. Returns a block
 * of 32 bytes allocated with malloc(), which the caller owns and releases
 * with free(); NULL when it cannot be allocated. Logs nothing. One thread.
 */
ZORV_EXPORT unsigned char *Zorv_pbkdf2_hmac_sha256(const char *passphrase);

/* ---- Acceptance -------------------------------------------------------- */

/*
 * True when jtargets (a "targets" array as returned by Zorv_read_bus, never
 * NULL) is empty or holds a string equal, byte for byte, to addr; elements
 * that are not strings never match. Reads both arguments, which stay the
 * caller's; logs nothing. One thread.
 */
ZORV_EXPORT bool Zorv_targets_match(const json_object *jtargets, const char *addr);

/*
 * Decides whether a verified message concerns device, from the outputs of
 * Zorv_read_bus: it must target the device, be no older than
 * device->timestampAge seconds (unless that is 0; a message without time
 * stamp then fails) and use a cipher that device->enabledCiphers holds.
 * Returns true when all three hold. Only reads its arguments; logs nothing.
 * One thread.
 */
ZORV_EXPORT bool Zorv_accept_msg(const Zorv_devinfo_t *device, const json_object *jtargets,
                                 uint32_t cipher_flag, time_t timestamp);

/* ---- Standard replies and alive notification ---------------------------- */

/*
 * Each sends one message through Zorv_write_busl and returns its result;
 * failures log as Zorv_write_busl does. Replies go to target only, or to
 * every device when target is NULL. bus, device and target are only read
 * and stay the caller's; the body is built and released inside. Deciding
 * that a query arrived, and for whom, is the caller's (Zorv_accept_msg).
 * One thread, as every call.
 */

/* "notify"/"alive" to every device, body {"timeout": 2 * alivemax}. */
ZORV_EXPORT bool Zorv_notify_alive(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device);

/* "reply"/"getDescription" with the description fields that are set. */
ZORV_EXPORT bool Zorv_reply_getDescription(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                           const char *target);

/* "reply"/"getCiphers": {"supportedCiphers":["none"],"enabledCiphers":["none"]}. */
ZORV_EXPORT bool Zorv_reply_getCiphers(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                       const char *target);

/* "reply"/"setCiphers": {"ciphers":["none"]}; changes nothing. */
ZORV_EXPORT bool Zorv_reply_setCiphers(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                       const char *target);

/*
 * "reply"/"getBusConfig": {"busAddr": numeric group, "busPort": integer,
 * "hops": bus->hops}. Logs "getnameinfo: %s" and sends nothing when the
 * group address cannot be turned into text.
 */
ZORV_EXPORT bool Zorv_reply_getBusConfig(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                         const char *target);

/* As Zorv_reply_getBusConfig with action "setBusConfig"; changes nothing. */
ZORV_EXPORT bool Zorv_reply_setBusConfig(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                         const char *target);

/* ---- Alive readers ----------------------------------------------------- */

/*
 * The time (seconds since the epoch) at which the sender of an alive
 * notification counts as gone: now plus the body's "timeout", saturated at
 * the limits of the time type. Returns 0 when the message has no body or the
 * body no "timeout". jmsg (from Zorv_read_bus) stays the caller's and is
 * left unchanged; logs nothing. One thread.
 */
ZORV_EXPORT time_t Zorv_read_aliveTimeout(const json_object *jmsg);

/*
 * Whether an is-alive query concerns a device of type devType: true when the
 * body has no "devTypes" array, or the array holds devType itself, its
 * family wildcard (the text up to the first dot, then "any") or "any.any".
 * A type without a dot has no family: only its exact text and "any.any"
 * match it. An empty array concerns no device. jmsg stays the caller's and
 * is left unchanged; logs nothing. One thread.
 */
ZORV_EXPORT bool Zorv_isAliveDevType_match(const json_object *jmsg, const char *devType);

#ifdef __cplusplus
}
#endif

#endif /* ZORV_H */
