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
 * Threads: the library creates no thread and takes no lock. The only
 * process-wide state it keeps is the log sink Zorv_error_log, which it
 * reads; its receive buffer (64 KiB) is one per thread. So:
 *  - calls on different records may run on different threads at once: two
 *    threads may each read their own bus, send, reply, or check messages
 *    against their own guard;
 *  - a record that a call only reads (a joined bus record, a device record,
 *    a received message) may be used by several threads at once; one
 *    thread may read a bus while another sends through it;
 *  - a record that a call writes (the bus record during a join, a message
 *    record during a read or release, a replay guard during a check) is not
 *    used by any other thread during that call;
 *  - Zorv_error_log is set while no other thread calls into the library
 *    (normally before the threads start); the lines of concurrent calls go
 *    to the one stream, each line whole.
 * Since 0.3 the logger of Zorv_set_logger is process-wide state too, read
 * by every call that logs: it is set under the same rule, and the lines of
 * concurrent calls reach it on the threads of the calls.
 * The comments below say "one thread" for "the caller's records follow
 * these rules", and "any thread" where a call touches no record at all.
 *
 * Ownership: the caller owns every record, the key bytes, the log stream
 * and the socket after the join. The library holds on to nothing of the
 * caller's after a call returns.
 *
 * Logging: operations that fail with a documented message write exactly
 * that one line to Zorv_error_log when it is not NULL, and nothing
 * otherwise. Whether a line is logged never changes a result.
 * Since 0.3 a logger callback (Zorv_set_logger) may take the lines instead.
 *
 * Time: time_t is the platform's own. The library does not choose its
 * size (it does not set _TIME_BITS), because its records and calls hold
 * time_t (Zorv_msg_t, Zorv_read_bus, Zorv_accept_msg,
 * Zorv_read_aliveTimeout): a program and the library agree on it only when
 * both are built with the platform's default, and forcing 64 bits would
 * change the layout of Zorv_msg_t under the same soname. On Debian 12's
 * armhf time_t has 32 bits, as it had in 0.1 and 0.2 there; a distribution
 * that moves a 32-bit architecture to 64-bit time (Debian 13's armhf does)
 * builds the library and its programs with it alike. Inside, every time
 * calculation is done in 64 bits; a value that leaves as a time_t is
 * clamped to its range, so with 32 bits:
 *  - a received time stamp after 2038-01-19T03:14:07Z reads as that moment
 *    (INT32_MAX), one before 1901-12-13T20:45:52Z as INT32_MIN;
 *  - the age check and the replay guard decide on the stamp so read,
 *    without wrapping: such a stamp counts as in the future (accepted and
 *    remembered until it ages out) or long past (refused), as the 64-bit
 *    build decides at its own limits;
 *  - Zorv_read_aliveTimeout saturates at INT32_MAX where the 64-bit build
 *    saturates at INT64_MAX;
 *  - the clock (time()) itself ends at 2038-01-19T03:14:07Z: a device that
 *    must run past it is built with 64-bit time.
 * The time stamps that are sent are 64-bit numbers on the wire either way.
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

/*
 * Versions: the declarations are grouped by topic, and each group says the
 * version that added it ("since 0.2"). What a later version adds builds on
 * the records and operations of the earlier ones, which keep their names,
 * layouts and behaviour. The symbols of 0.1 are in the ZORV_0 version node
 * of the library, those of 0.2, 0.3 and 0.4 in the ZORV_0.2, ZORV_0.3 and
 * ZORV_0.4 nodes.
 */

/* ==== Records and keys ================================================== */

/* ---- The bus and the device, since 0.1 --------------------------------- */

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

/* ---- Keys, since 0.1 --------------------------------------------------- */

/*
 * Derives the 32-byte bus key from a pass phrase with PBKDF2-HMAC-SHA256
 * (salt "zorv", 4096 iterations), the same on every node. Returns a block
 * of 32 bytes allocated with malloc(), which the caller owns and releases
 * with free(); NULL when it cannot be allocated. Logs nothing. One thread.
 */
ZORV_EXPORT unsigned char *Zorv_pbkdf2_hmac_sha256(const char *passphrase);

/* ---- Cipher names, since 0.3 ------------------------------------------- */

/*
 * The wire name of a cipher code ("none", "hmac-sha256"), a static string,
 * or NULL for a code that is not exactly one known cipher. Any thread.
 */
ZORV_EXPORT const char *Zorv_cipher_name(uint32_t cipher);

/*
 * The code of a wire cipher name, compared byte for byte; 0 for NULL or a
 * name that this version does not know. Any thread.
 */
ZORV_EXPORT uint32_t Zorv_cipher_code(const char *name);

/* ==== Join ============================================================== */

/* ---- Bus join, since 0.1 ----------------------------------------------- */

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

/* ---- Bus join on a chosen interface, since 0.2 ------------------------- */

/*
 * As Zorv_join_bus, on the network interface named ifname ("eth0"): the
 * membership is taken on that interface, and multicast sent through the
 * socket leaves through it (IPv4: IP_MULTICAST_IF by index; IPv6:
 * IPV6_MULTICAST_IF and the membership by index, so that link-local groups
 * such as ff02::... work: such a group is bound and sent to with the
 * interface as its scope). The socket is tied to the interface
 * (SO_BINDTOIFINDEX, before it is bound; Linux 5.7 or later, or
 * CAP_NET_RAW), so it hears the group on that link only, even when other
 * sockets of the host joined the group on other links. A NULL or empty
 * ifname is exactly Zorv_join_bus.
 *
 * Returns and fills bus as Zorv_join_bus. Logs its lines, and
 * "Unknown interface %s: %s" for a name that the system does not know,
 * before anything is opened (no socket is left behind; sfd is unchanged),
 * and "Could not set the multicast interface: %s" when the socket cannot be
 * tied to the interface (once per address tried, before "Could not bind")
 * or the interface cannot be chosen for sending. Any thread, with a bus
 * record of its own.
 */
ZORV_EXPORT bool Zorv_join_bus_interface(const char *addr, const char *port, int hops,
                                         int mcast_loop, const char *ifname, Zorv_businfo_t *bus);

/* ---- Join with a code, since 0.3 --------------------------------------- */

/*
 * How to join a bus, for Zorv_join. The record has room reserved at its
 * end instead of a size field: programs keep it on their stack, so its
 * size is fixed by the header they were built with, and a later version
 * that needs a new member takes it from the reserved room, where the zero
 * that every caller leaves means "as before". The reserved members must be
 * zero (Zorv_ERR_INVALID otherwise): zero the whole record first, e.g.
 * `Zorv_join_options_t o = {0};` or memset, then set what is needed.
 * The library only reads the record during the call.
 */
typedef struct Zorv_join_options {
    const char *group;  /* multicast group: numeric IPv4 or IPv6, or a name; required */
    const char *port;   /* UDP port as a service string ("7477"); required */
    const char *ifname; /* network interface ("eth0"); NULL or "": the system's choice */
    int hops;           /* hop limit, passed to the system unchanged (0: this host only) */
    int loop;           /* nonzero: own datagrams looped back to this host */
    /* Keys of the bus, as Zorv_businfo_t holds them: NULL and 0 for none;
     * the array and key bytes must outlive the use of the bus. */
    const Zorv_security_t *securities;
    uint32_t securities_nb;
    uint32_t reserved_u32; /* zero */
    void *reserved[6];     /* zero */
} Zorv_join_options_t;

/*
 * Joins the bus that options describe, as Zorv_join_bus_interface does, and
 * returns Zorv_OK or the enum Zorv_err of the failure, with the system's
 * errno in *sys_errno (0 when the failure is not the system's; sys_errno
 * may be NULL). Before anything is opened it checks the arguments
 * (Zorv_ERR_INVALID: options, bus, group or port NULL, a reserved member
 * set, keys counted but absent, a key entry for Zorv_CIPHER_HMAC_SHA256
 * without key bytes), the keys' ciphers (Zorv_ERR_UNKNOWN_CIPHER), the
 * interface name (Zorv_ERR_UNKNOWN_INTERFACE), the group and port
 * (Zorv_ERR_ADDRESS), that every address the group resolves to is a
 * multicast group (Zorv_ERR_NOT_MULTICAST) and that a link-local or
 * node-local IPv6 group (ff02::/16, ff01::/16) has an interface, from
 * options->ifname or from the group text ("ff02::1%eth0")
 * (Zorv_ERR_NEEDS_INTERFACE). Then the socket (Zorv_ERR_SOCKET,
 * Zorv_ERR_INTERFACE_OPTION, Zorv_ERR_BIND; where several addresses are
 * tried, the code and errno are those of the last one), the membership
 * (Zorv_ERR_MEMBERSHIP), the hop limit (Zorv_ERR_HOPS), the loop-back
 * option (Zorv_ERR_LOOP) and the interface for sending
 * (Zorv_ERR_INTERFACE_OPTION).
 *
 * On Zorv_OK the whole of *bus is written: sfd, addr and addrlen as the
 * join of 0.2 writes them, hops from options->hops, and securities and
 * securities_nb from the options (the same array, not a copy). On a
 * failure *bus is left exactly as it was and no socket stays open.
 *
 * Logs: the lines of Zorv_join_bus_interface, at the same points and
 * byte for byte, for the failures the two share; a failure of the checks
 * that only Zorv_join makes (invalid argument, unknown cipher, not a
 * multicast group, needs an interface) logs one line of its own, the text
 * of Zorv_strerror for the code. Every line goes to the logger with its
 * code. Ownership as Zorv_join_bus: the caller closes bus->sfd to leave.
 * Any thread, with a bus record of its own.
 */
ZORV_EXPORT int Zorv_join(const Zorv_join_options_t *options, Zorv_businfo_t *bus, int *sys_errno);

/* ==== Send ============================================================== */

/* ---- Messages, since 0.1 ----------------------------------------------- */

/*
 * Sends one message to the bus group: a header built from device (source,
 * devType, sendCipher), msgType and action, the targets, the current time,
 * and jbody as "body" when it is not NULL. Signs it when device->sendCipher
 * is Zorv_CIPHER_HMAC_SHA256, with the first bus key for that cipher (the
 * new key, during a change of key).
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

/* ---- Send with a code, since 0.3 --------------------------------------- */

/*
 * Largest message text that one datagram carries: 65,535 bytes of IP
 * packet less the 20-byte IPv4 header and the 8-byte UDP header; IPv6
 * counts its 65,535 bytes of payload after its own header, so only the UDP
 * header comes off. The system refuses a longer text, which Zorv_send
 * reports as Zorv_ERR_TOO_LARGE.
 */
#define Zorv_MAX_TEXT_IPV4 65507
#define Zorv_MAX_TEXT_IPV6 65527

/*
 * Sends one message as Zorv_write_busv does: the same header, the same
 * bytes on the wire, the same signing, and jbody is the library's from the
 * call on and released before it returns, whatever the result (a refused
 * call included). targets may be NULL, which sends to every device as an
 * empty array does.
 *
 * Returns Zorv_OK when the system accepted the datagram (delivery is not
 * confirmed), or the enum Zorv_err of the failure, with the system's errno
 * in *sys_errno (0 when the failure is not the system's; sys_errno may be
 * NULL): Zorv_ERR_INVALID (bus, device, msgType or action NULL),
 * Zorv_ERR_UNKNOWN_CIPHER (device->sendCipher is not one known cipher),
 * Zorv_ERR_NO_KEY (no bus key for it), Zorv_ERR_TOO_LARGE (the system
 * refused the datagram as too long, sys_errno EMSGSIZE: a text longer than
 * Zorv_MAX_TEXT_IPV4 or Zorv_MAX_TEXT_IPV6 after the group's family),
 * Zorv_ERR_SEND (any other refusal of the system), Zorv_ERR_NO_MEMORY.
 *
 * Logs: "Error while sending message: %s" for a refused or oversized
 * datagram, as Zorv_write_busv does; the failures that Zorv_write_busv
 * keeps silent (invalid argument, unknown cipher, no key) log the text of
 * Zorv_strerror for the code. Every line goes to the logger with its code.
 * bus, device and the target strings stay the caller's and are only read.
 * One thread, as Zorv_write_busv.
 */
ZORV_EXPORT int Zorv_send(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                          const char *msgType, const char *action, json_object *jbody,
                          const char *const *targets, int *sys_errno);

/* ---- Sending a body text, since 0.4 ------------------------------------ */

/*
 * Sends one message as Zorv_send does (the same header, key order, time
 * stamp, signature, codes and log lines), with the body given as JSON text:
 * body_length bytes at body, or no body when body is NULL. The text goes
 * on the wire as given, without a copy (the datagram is sent in pieces, and
 * the signature is computed over the pieces). A body that is not exactly
 * one RFC 8259 JSON value in UTF-8 (white space around it allowed), or that
 * nests deeper than a reader takes, is refused with Zorv_ERR_BODY before
 * anything is sent. targets as for Zorv_send. body stays the caller's.
 * One thread.
 */
ZORV_EXPORT int Zorv_send_text(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                               const char *msgType, const char *action, const char *body,
                               size_t body_length, const char *const *targets, int *sys_errno);

/* ---- Standard JSON numbers, since 0.3 ---------------------------------- */

/*
 * Every JSON text that the library writes is standard JSON (RFC 8259),
 * whatever text a value was parsed from. json-c's parser accepts number
 * texts that JSON does not ("1.", "01.5", "1.e5", "-.5", "NaN",
 * "Infinity"), and so does the library's read, since peers may send them;
 * json-c keeps the text of such a double and writes it back unchanged.
 * The library writes the value instead ("1.0", "1.5", "100000.0", "-0.5"),
 * and NaN and the infinities, which JSON has no number for, as null; a
 * kept text that is a JSON number stays as it came. Zorv_write_busl drops
 * trailing zeros from the fraction only, never from the exponent.
 *
 * Zorv_json_standardize applies the same rule to a tree of the caller's
 * (for instance one from json_tokener_parse) so that json-c's own
 * serializer writes it as standard JSON too: each such double gets the
 * serializer that writes its value, or null. Doubles with a serializer of
 * the caller's own are left alone. The values themselves do not change:
 * json_object_get_double() still reads NaN. Every message that the library
 * reads has been through it. One thread; value may be NULL.
 */
ZORV_EXPORT void Zorv_json_standardize(json_object *value);

/* ==== Receive: records and views ======================================== */

/* ---- Messages field by field, since 0.1 -------------------------------- */

/*
 * Receives one datagram from bus->sfd (blocking when the socket blocks),
 * parses it, checks the header and verifies the signature with the bus keys:
 * every entry of bus->securities that serves the message's cipher is tried,
 * in order, so that a bus holding [new, old] accepts both during a change of
 * key.
 *
 * Returns true for a well-formed, verified message: *jmsg is the parsed
 * message, owned by the caller, who releases it with json_object_put(); the
 * strings and *jtargets live inside it until then. *timestamp is 0 when the
 * header has none.
 * Returns false for everything else; there is nothing to release and no
 * output may be used. Logs "JSON error: %s" for a text that does not parse
 * and one "Invalid ... in Zorv header" line per failed structural check.
 * Receive errors, a wrong version, a source that is not 36 bytes or holds a
 * NUL, an unknown cipher and a failed signature are refused without a log
 * line. A "none" message is verified only when its whole signature string
 * is empty. Zorv_read_msg does the same and also says why and from whom.
 * One thread (its receive buffer is the calling thread's).
 */
ZORV_EXPORT bool Zorv_read_bus(const Zorv_businfo_t *bus, json_object **jmsg, const char **version,
                               const char **source, json_object **jtargets, const char **msgType,
                               const char **devType, const char **action, const char **cipher,
                               uint32_t *cipher_flag, const char **signature, time_t *timestamp);

/* ---- Messages with their reason and sender, since 0.2 ------------------ */

/*
 * Why a datagram was refused. Zorv_REFUSED_NOTHING means accepted. Codes
 * are stable: new ones are only ever added at the end.
 */
/*
 * Nesting (Zorv_REFUSED_JSON): a value inside a container counts as a
 * level, so 32 containers with a scalar inside are refused
 * (docs/protocol.md).
 */
enum Zorv_refusal {
    Zorv_REFUSED_NOTHING = 0,   /* accepted */
    Zorv_REFUSED_RECEIVE = 1,   /* the system reported a receive error (sys_errno) */
    Zorv_REFUSED_JSON = 2,      /* not one JSON text, or nested deeper than 32 */
    Zorv_REFUSED_STRUCTURE = 3, /* a header field is missing or of the wrong type */
    Zorv_REFUSED_VERSION = 4,   /* "version" is not "0.4" */
    Zorv_REFUSED_SOURCE = 5,    /* "source" is not 36 bytes, or holds a NUL */
    Zorv_REFUSED_CIPHER = 6,    /* "cipher" is neither "none" nor "hmac-sha256" */
    Zorv_REFUSED_NO_KEY = 7,    /* signed, and the bus has no key for the cipher */
    Zorv_REFUSED_SIGNATURE = 8, /* the signature is malformed or does not verify */
    Zorv_REFUSED_REPLAY = 9     /* already seen inside its age window (Zorv_replay_check) */
};

/*
 * One received datagram: the outputs of Zorv_read_bus, its sender and, when
 * it was refused, why. The caller owns the record; zero it (or use
 * Zorv_msg_release) before the first read.
 */
/* Its timestamp is clamped to the range of time_t (see "Time"). */
typedef struct Zorv_msg {
    json_object *jmsg;     /* whole message, or NULL; owned (Zorv_msg_release) */
    const char *version;   /* header fields: live inside jmsg */
    const char *source;    /* 36 bytes and the terminator */
    json_object *jtargets; /* the "targets" array */
    const char *msgType;
    const char *devType;
    const char *action;
    const char *cipher;
    uint32_t cipher_flag; /* Zorv_CIPHER_* of an accepted message */
    const char *signature;
    time_t timestamp;               /* header "timestamp", or 0 when absent */
    struct sockaddr_storage sender; /* the sender's address and port */
    socklen_t senderlen;            /* 0 when nothing was received */
    int32_t refusal;                /* enum Zorv_refusal */
    int32_t sys_errno;              /* errno of a Zorv_REFUSED_RECEIVE */
    size_t length;                  /* bytes in the datagram */
} Zorv_msg_t;

/*
 * Receives one datagram from bus->sfd and checks it exactly as Zorv_read_bus
 * does, with the same log lines, and fills *msg. The previous contents of
 * *msg are not released: release them first.
 *
 * Returns true for a well-formed, verified message; msg->jmsg then belongs
 * to the caller until Zorv_msg_release(msg). Returns false for everything
 * else, with msg->refusal saying why, msg->jmsg NULL, every header pointer
 * NULL, cipher_flag and timestamp 0, and sender, senderlen and length
 * filled whenever a datagram came (senderlen 0 and sys_errno set after a
 * receive error). The refusals that Zorv_read_bus logs are logged here too;
 * the silent ones stay silent: the code tells them apart.
 *
 * Threads: the call keeps no state between calls and shares none across
 * threads (its receive buffer is per thread), so different threads may read
 * different buses at once, and another thread may send through the bus
 * being read (the bus record is only read). One msg record is not used by
 * two threads at once.
 */
ZORV_EXPORT bool Zorv_read_msg(const Zorv_businfo_t *bus, Zorv_msg_t *msg);

/*
 * Releases the message held by msg (when any) and clears the whole record,
 * ready for the next read. NULL is allowed. Logs nothing. One thread.
 */
ZORV_EXPORT void Zorv_msg_release(Zorv_msg_t *msg);

/*
 * A short, static English text for a refusal code ("bad signature"), or
 * "unknown refusal" for a code that this version does not know. Any thread.
 */
ZORV_EXPORT const char *Zorv_refusal_text(int refusal);

/* ---- Batched read, since 0.3 ------------------------------------------- */

/* Most records that one Zorv_read_msgs call fills. */
#define Zorv_READ_MSGS_MAX 64

/*
 * Receives up to count datagrams from bus->sfd with one system call
 * (recvmmsg) and checks each exactly as Zorv_read_msg does, with the same
 * log lines, in the order of arrival: msgs[0] is the oldest. Waits, when the
 * socket blocks, for the first datagram only; after it the call takes what
 * is already queued and never waits for more. A count above
 * Zorv_READ_MSGS_MAX reads at most Zorv_READ_MSGS_MAX.
 *
 * Returns the number of records filled, from msgs[0] on: 0 only when count
 * is 0 (nothing is received then). Each filled record is what Zorv_read_msg
 * writes for its datagram: accepted (refusal Zorv_REFUSED_NOTHING, jmsg the
 * caller's until Zorv_msg_release) or refused with its code, its sender,
 * senderlen and length. A receive error before the first datagram (a
 * timeout or an empty queue of a socket that does not block) fills msgs[0]
 * as Zorv_read_msg does (Zorv_REFUSED_RECEIVE, sys_errno, senderlen 0) and
 * returns 1; so does a batch buffer that cannot be allocated (ENOMEM). An
 * error after the first datagram ends the batch, and the next call reports
 * it. Records from the returned index on are not touched.
 *
 * Ownership: the previous contents of the filled records are not released:
 * release them first. Each accepted record is released on its own, with
 * Zorv_msg_release, in any order and on any one thread.
 *
 * Threads: as Zorv_read_msg. The call keeps no state between calls; its
 * buffers are the calling thread's (one datagram's room per record of the
 * largest batch that the thread asked for, made on its first batched read
 * and freed when the thread ends, of which only the pages that datagrams
 * fill are touched). Different threads may read different buses at once,
 * and another thread may send through the bus being read. The array msgs is
 * not used by another thread during the call.
 */
ZORV_EXPORT size_t Zorv_read_msgs(const Zorv_businfo_t *bus, Zorv_msg_t *msgs, size_t count);

/*
 * Zorv_read_msgs, and for each filled record i the source that its datagram
 * claims in claimed[i]: the header's "source" whenever it can be read and is
 * Zorv_ADDR_LEN bytes without a NUL, signed or not, accepted or refused;
 * else the empty string. For an accepted record it equals msgs[i].source.
 * For a refused one it is what the sender says of itself and nothing more:
 * anyone can write any source into a datagram, and only an accepted
 * record's source is verified. Tools show it to name who sends with a
 * wrong key or a malformed message, marked unverified; a program must not
 * act on it. claimed has room for count strings; a refused datagram that
 * did not parse as JSON has none.
 */
ZORV_EXPORT size_t Zorv_read_msgs_claimed(const Zorv_businfo_t *bus, Zorv_msg_t *msgs,
                                          char (*claimed)[Zorv_ADDR_LEN + 1], size_t count);

/* ---- Reading a message as a view, since 0.4 ---------------------------- */

/* The view path: messages read (and, with Zorv_send_text, sent) without a
 * JSON tree. */

/* Bits of Zorv_view_t.flags. */
/*
 * The datagram held forms that RFC 8259 lacks but the readers accept (a
 * number such as "1." or "NaN", a control character inside a string, a
 * comment, text after the message): its header strings, targets and body
 * were written anew into the buffer from the values that the reader took,
 * the body as standard JSON (numbers as Zorv_json_standardize writes them,
 * NaN as null, the infinities as 1e999 and -1e999), instead of the text as
 * it came. A view without this flag points at the datagram's own bytes.
 */
#define Zorv_VIEW_REWRITTEN ((uint32_t)1)
/*
 * Such a rewrite did not fit in the buffer: targets and body are NULL
 * (targets_count still counts). The verdict is the same; a buffer of twice
 * the datagram's size always has room.
 */
#define Zorv_VIEW_INCOMPLETE ((uint32_t)2)
/*
 * A string of the message (header, targets or body) holds bytes that are
 * not UTF-8, which the readers keep as they came (as the tree of
 * Zorv_read_msg holds them): the text is standard JSON in every other
 * respect. A program that
 * hands the body to a strict JSON reader replaces them (with U+FFFD) first.
 */
#define Zorv_VIEW_NOT_UTF8 ((uint32_t)4)

/*
 * One received datagram read without a tree: the verified header fields
 * and the body's JSON text, all inside the caller's buffer, or the reason
 * it was refused. Zero it before the first use (the reader writes every
 * member). The strings are NUL-terminated, escapes decoded, and live as
 * long as the buffer they were read into and until it is read into again;
 * the record holds nothing to release.
 */
typedef struct Zorv_view {
    const char *version; /* header fields of an accepted message, else NULL */
    const char *source;  /* 36 bytes and the terminator */
    const char *devType;
    const char *msgType;
    const char *action;
    const char *cipher;
    const char *signature;
    const char *targets;            /* the "targets" array's JSON text, terminated */
    size_t targets_length;          /* bytes of targets, without the terminator */
    size_t targets_count;           /* elements of the array (0: every device) */
    const char *body;               /* the "body" value's JSON text, terminated; NULL: none */
    size_t body_length;             /* bytes of body, without the terminator */
    int64_t timestamp;              /* header "timestamp" as sent (64 bits), or 0 when absent */
    uint32_t cipher_flag;           /* Zorv_CIPHER_* of an accepted message */
    uint32_t flags;                 /* Zorv_VIEW_* */
    struct sockaddr_storage sender; /* the sender's address and port */
    socklen_t senderlen;            /* 0 when nothing was received */
    int32_t refusal;                /* enum Zorv_refusal */
    int32_t sys_errno;              /* errno of a Zorv_REFUSED_RECEIVE */
    size_t length;                  /* bytes in the datagram */
    /* The source that the datagram claims, as Zorv_read_msgs_claimed gives
     * it: verified only when the view is accepted. */
    char claimed[Zorv_ADDR_LEN + 1];
    void *reserved[8]; /* written as zero; later versions take members from here */
} Zorv_view_t;

/*
 * Receives one datagram from bus->sfd into buffer (size bytes; blocking
 * when the socket blocks) and checks it exactly as Zorv_read_msg does: the
 * same grammar, checks, signature rule, refusal codes and log lines, so
 * that a datagram is accepted here exactly when Zorv_read_msg accepts it.
 * No tree is built and nothing is allocated for a message.
 *
 * A buffer of 65,536 bytes takes any datagram; one too small for the
 * datagram and its terminator refuses it as Zorv_REFUSED_RECEIVE with
 * sys_errno EMSGSIZE (the datagram is consumed; length says how long it
 * was).
 *
 * Returns true for a well-formed, verified message: the header members,
 * targets and body of *view point into buffer (whose bytes the reader has
 * changed: only the view's members may be read from it). Returns false
 * for everything else, with view->refusal saying why, every pointer NULL,
 * cipher_flag and timestamp 0, sender, senderlen, length and claimed
 * filled whenever a datagram came (senderlen 0 and sys_errno set after a
 * receive error). One thread (the buffer and the view are the caller's).
 */
ZORV_EXPORT bool Zorv_read_view(const Zorv_businfo_t *bus, void *buffer, size_t size,
                                Zorv_view_t *view);

/*
 * Receives up to count datagrams with one system call (recvmmsg), as
 * Zorv_read_msgs does (waits for the first only, takes what is queued
 * after it, at most Zorv_READ_MSGS_MAX), and checks each as
 * Zorv_read_view does, in the order of arrival. The datagrams are packed
 * one after the other into area (size bytes, each with its terminator):
 * at most size / 65,536 datagrams are taken (at least one), so that every
 * datagram that is taken has room, whatever its length; the pages of area
 * that the datagrams do not reach are not touched.
 *
 * Returns the number of views filled from views[0]: 0 only when count is
 * 0. A receive error before the first datagram fills views[0] as
 * Zorv_read_view does and returns 1. The views live as long as area and
 * until it is read into again. One thread.
 */
ZORV_EXPORT size_t Zorv_read_views(const Zorv_businfo_t *bus, void *area, size_t size,
                                   Zorv_view_t *views, size_t count);

/* ==== Acceptance ======================================================== */

/* ---- Acceptance, since 0.1 --------------------------------------------- */

/*
 * True when jtargets (a "targets" array as returned by Zorv_read_bus) is
 * empty or holds a string equal, byte for byte, to addr; elements that are
 * not strings never match. False when jtargets is NULL (what a failed read
 * leaves) or not an array. Reads both arguments, which stay the caller's;
 * logs nothing. One thread.
 */
ZORV_EXPORT bool Zorv_targets_match(const json_object *jtargets, const char *addr);

/*
 * Decides whether a verified message concerns device, from the outputs of
 * Zorv_read_bus: it must target the device, be no older than
 * device->timestampAge seconds (unless that is 0; a message without time
 * stamp then fails) and use a cipher that device->enabledCiphers holds.
 * Returns true when all three hold; false for a NULL or non-array jtargets.
 * Only reads its arguments; logs nothing.
 * One thread.
 */
ZORV_EXPORT bool Zorv_accept_msg(const Zorv_devinfo_t *device, const json_object *jtargets,
                                 uint32_t cipher_flag, time_t timestamp);

/* ---- The acceptance decision with its reason, since 0.4 ---------------- */

/*
 * As Zorv_targets_match for a view: true when its targets are empty or hold
 * a string equal, byte for byte, to addr. False for a refused view or one
 * whose targets text was lost (Zorv_VIEW_INCOMPLETE). Only reads the view,
 * which stays the caller's; logs nothing. One thread.
 */
ZORV_EXPORT bool Zorv_view_targets_match(const Zorv_view_t *view, const char *addr);

/* Why a verified message does not concern a device. Stable; new reasons
 * only ever added at the end. */
enum Zorv_accept {
    Zorv_ACCEPT_OK = 0,           /* it concerns the device */
    Zorv_ACCEPT_NOT_TARGETED = 1, /* its targets do not name the device */
    Zorv_ACCEPT_TOO_OLD = 2,      /* older than device->timestampAge seconds */
    Zorv_ACCEPT_NO_TIMESTAMP = 3, /* the age check is on and it has no time stamp */
    Zorv_ACCEPT_CIPHER = 4        /* its cipher is not among device->enabledCiphers */
};

/*
 * Zorv_accept_msg with its reason: the checks of Zorv_accept_msg in the
 * same order (targets, age, cipher), Zorv_ACCEPT_OK exactly when it returns
 * true. A refused message (or NULL) is Zorv_ACCEPT_NOT_TARGETED. Logs
 * nothing. One thread.
 */
ZORV_EXPORT int Zorv_accept_reason(const Zorv_devinfo_t *device, const Zorv_msg_t *msg);
/* The same for a view; the age is computed in 64 bits. */
ZORV_EXPORT int Zorv_accept_view(const Zorv_devinfo_t *device, const Zorv_view_t *view);
/* A short static text for a reason ("not targeted"), "unknown reason" else.
 * Any thread. */
ZORV_EXPORT const char *Zorv_accept_text(int reason);

/* ==== Replay guards ===================================================== */

/* ---- Replay guard, since 0.2 ------------------------------------------- */

/* Messages that a guard remembers at most. */
#define Zorv_REPLAY_CAPACITY 256

/*
 * Remembers the verified signed messages that a device took, so that a
 * recorded copy sent again is refused. Fixed size, no allocation: the caller
 * owns it (static, automatic or on its heap) and starts it with
 * Zorv_replay_init.
 */
/* Since 0.3 its floor is never raised past the reader's clock. */
typedef struct Zorv_replay {
    uint32_t count;    /* entries in use */
    uint32_t reserved; /* zero */
    int64_t floor;     /* once full: stamps at or before it are refused; INT64_MIN: none */
    struct Zorv_replay_entry {
        int64_t timestamp;        /* the message's time stamp */
        unsigned char digest[32]; /* SHA-256 of source, time stamp and signature */
    } entries[Zorv_REPLAY_CAPACITY];
} Zorv_replay_t;

/* Empties the guard. */
ZORV_EXPORT void Zorv_replay_init(Zorv_replay_t *guard);

/*
 * Decides whether a message read with Zorv_read_msg is a replay, for a
 * device whose age window is device->timestampAge.
 *
 * Only verified "hmac-sha256" messages are guarded; anything else returns
 * true unchanged (an unsigned message can be forged at will, so remembering
 * it protects nothing). A signed message whose source, time stamp and
 * signature the guard already holds is a replay: false, msg->refusal is set
 * to Zorv_REFUSED_REPLAY, and the message stays the caller's to release.
 * Otherwise it is remembered and the result is true. Identical bytes from
 * the same source within one second are a repeat and refused.
 *
 * The signature's digits count in either case, as the reader takes them.
 *
 * Entries are forgotten once their time stamp is older than the window, by
 * the rule of Zorv_accept_msg (kept while timestamp + timestampAge >= now);
 * messages stamped in the future stay until they too age out. A message
 * already outside the window is not remembered (Zorv_accept_msg refuses
 * it). With the age check off (timestampAge 0) nothing ages out.
 *
 * When the guard is full, the entry with the oldest time stamp is dropped
 * and that time stamp becomes the floor (it only ever rises): from then on
 * any signed message stamped at or before the floor is refused as a
 * possible replay, the new message included, until the floor itself leaves
 * the window. A full guard therefore refuses rather than lets a replay
 * through; with the age check off the floor never leaves, so size the
 * window to the traffic (Zorv_REPLAY_CAPACITY messages per window).
 * Since 0.3 one rule comes before that: an entry stamped in the future
 * (after the reader's now) goes first, the one furthest ahead, and the
 * floor stays as it is. So the floor is never in the future, and one
 * sender whose clock runs ahead, by mistake or on purpose, cannot make a
 * full guard refuse the fresh messages of every other sender for longer
 * than the window (before 0.3, 256 messages stamped ten years ahead raised
 * the floor ten years ahead). The price: while the guard is full, a replay
 * of a future-stamped message that was dropped is no longer recognised;
 * keep clocks right.
 * Logs nothing. One thread (a guard of its own per thread).
 */
ZORV_EXPORT bool Zorv_replay_check(Zorv_replay_t *guard, const Zorv_devinfo_t *device,
                                   Zorv_msg_t *msg);

/* ---- The replay guard of 0.2, for a view, since 0.4 -------------------- */

/*
 * Zorv_replay_check for a view, with the same rules and the same guard (a
 * message checked as a record and as a view is the same message): false
 * for a replay, which sets view->refusal to Zorv_REFUSED_REPLAY. Logs
 * nothing. One thread (per guard).
 */
ZORV_EXPORT bool Zorv_replay_check_view(Zorv_replay_t *guard, const Zorv_devinfo_t *device,
                                        Zorv_view_t *view);

/* ---- Replay guard per sender, since 0.4 -------------------------------- */

/*
 * The replay guard of 0.4: a window of time stamps and signatures for each
 * sender, as the anti-replay windows of IPsec and DTLS keep one per
 * association, so that no sender's traffic pushes another's messages out.
 * The guard of 0.2 (Zorv_replay_t) keeps one window of Zorv_REPLAY_CAPACITY
 * messages for the whole bus: past that many signed messages within one
 * age window it refuses genuine messages (a fleet announcing at once, a
 * sender whose clock is behind the busiest one's). This one lets every
 * sender through as long as the table holds it, with memory bounded by the
 * number of senders the caller chooses.
 *
 * An opaque handle, made by Zorv_guard_new and freed by Zorv_guard_free.
 */
typedef struct Zorv_guard Zorv_guard_t;

/* Senders held at once, and messages held per sender, when the options say 0. */
#define Zorv_GUARD_SENDERS 1024
#define Zorv_GUARD_PER_SENDER 64
/* The most that the options may ask for. */
#define Zorv_GUARD_SENDERS_MAX 4194304
#define Zorv_GUARD_PER_SENDER_MAX 65536

/*
 * How to make a guard. Reserved room as in Zorv_join_options_t: zero the
 * whole record (`Zorv_guard_options_t o = {0};`), then set what is needed;
 * the reserved members must stay zero. Only read during Zorv_guard_new.
 */
typedef struct Zorv_guard_options {
    uint32_t max_senders;     /* senders held at once; 0: Zorv_GUARD_SENDERS */
    uint32_t per_sender;      /* messages held per sender; 0: Zorv_GUARD_PER_SENDER */
    uint32_t reserved_u32[2]; /* zero */
    void *reserved[6];        /* zero */
} Zorv_guard_options_t;

/*
 * What a guard did and holds (Zorv_guard_get_stats). Every refusal sets
 * Zorv_REFUSED_REPLAY on the message; the counts tell the reasons apart.
 */
typedef struct Zorv_guard_stats {
    uint64_t accepted;            /* signed messages let through (and remembered) */
    uint64_t refused_replay;      /* its sender's window held the same message */
    uint64_t refused_below_floor; /* at or before its sender's floor (see below) */
    uint64_t refused_forgotten;   /* a sender not held, at or before a forgotten sender's stamp */
    uint64_t refused_table_full;  /* a sender not held, and no held sender could go */
    uint64_t senders_forgotten;   /* senders forgotten inside their window to make room */
    uint64_t senders;             /* senders held now */
    uint64_t senders_max;         /* the table's bound (the options, or the default) */
    uint64_t per_sender;          /* messages held per sender at most */
    uint64_t bytes;               /* heap memory the guard holds now, in bytes */
    uint64_t bytes_limit;         /* the most it ever holds */
    uint64_t reserved[5];         /* zero; later versions take members from here */
} Zorv_guard_stats_t;

/*
 * Makes a guard, empty. options may be NULL for every default. The index
 * of the table and the floors of forgotten senders are made now (between
 * 16 and 32 bytes per sender of max_senders); the senders and their
 * windows as they come, up to stats.bytes_limit, about max_senders *
 * (80 + 24 * per_sender) bytes.
 *
 * Returns the guard, the caller's until Zorv_guard_free, or NULL with
 * errno EINVAL (a reserved member set, a bound above its _MAX) or ENOMEM,
 * after logging one line with the code (Zorv_ERR_INVALID,
 * Zorv_ERR_NO_MEMORY) and the text of Zorv_strerror. Any thread.
 */
ZORV_EXPORT Zorv_guard_t *Zorv_guard_new(const Zorv_guard_options_t *options);

/* Frees a guard and all it holds; NULL is allowed. Logs nothing. */
ZORV_EXPORT void Zorv_guard_free(Zorv_guard_t *guard);

/*
 * Decides whether a message read with Zorv_read_msg (or Zorv_read_msgs) is
 * a replay, for a device whose age window is device->timestampAge, as
 * Zorv_replay_check does for the guard of 0.2: true lets it through, false
 * sets msg->refusal to Zorv_REFUSED_REPLAY; the message stays the caller's
 * either way. Only verified "hmac-sha256" messages are guarded; anything
 * else returns true unchanged. A message already outside the window
 * returns true and is not remembered (Zorv_accept_msg refuses it): check
 * the age, as Zorv_accept_msg does, before or after. A guard or device
 * that is NULL lets nothing through (false, msg->refusal set); a NULL msg
 * is false.
 *
 * Each sender (the verified "source") has a window of its own: its
 * messages stay there, by time stamp and signature (either case of the
 * digits), until their stamp leaves the age window, and the same message
 * again is a replay (refused_replay); identical bytes within one second
 * are a repeat and refused. A window holds per_sender messages: when it
 * is full its oldest entry goes and that stamp becomes the sender's floor,
 * at or before which its messages are refused (refused_below_floor) until
 * the floor leaves the age window. So a sender may send per_sender
 * messages within one second, and any number at a lower rate, whatever
 * the other senders do; its floor refuses nobody else. A sender whose
 * clock goes back after sending more than per_sender messages within the
 * window is held to its floor.
 *
 * A sender whose newest message has left the age window is forgotten
 * without a trace. Past max_senders senders inside the window, a new
 * sender takes the place of the least recently heard one whose newest
 * stamp is not ahead of the clock (one of the 8 least recently heard):
 * that sender's newest stamp becomes the floor of the sources that share
 * its slot of a table of floors (a keyed hash of the source; as many
 * slots as max_senders, rounded up to a power of two), and a sender not
 * held is refused at or before the floor of its slot (refused_forgotten)
 * until that floor leaves the age window. So a replay of what a forgotten
 * sender sent is refused, and so is, for a while, a genuine message of a
 * source that shares the slot, stamped no later than the messages that
 * the forgotten sender sent: the more senders are forgotten within one
 * window, the more slots refuse (100,000 sources within 20 s at a guard
 * of 1,000 senders had about half their messages refused, and counted).
 * When none of those senders can go (all
 * stamped ahead of the clock), the new sender is refused
 * (refused_table_full). A guard past its bound therefore refuses some
 * genuine messages, and counts them, rather than let a replay through:
 * size max_senders to the senders that speak within one age window. With
 * the age check off (timestampAge 0) nothing ages out: windows and floors
 * stay until their sender is forgotten.
 *
 * Logs nothing. One thread (a guard of its own per thread).
 */
ZORV_EXPORT bool Zorv_guard_check(Zorv_guard_t *guard, const Zorv_devinfo_t *device,
                                  Zorv_msg_t *msg);

/*
 * Zorv_guard_check for a view (Zorv_read_view, Zorv_read_views), with the
 * same rules and the same guard: a message checked as a record and as a
 * view is the same message (the view's stamp is taken as a record holds
 * it). False for a replay, which sets view->refusal to
 * Zorv_REFUSED_REPLAY.
 */
ZORV_EXPORT bool Zorv_guard_check_view(Zorv_guard_t *guard, const Zorv_devinfo_t *device,
                                       Zorv_view_t *view);

/*
 * Fills *stats with what the guard did since it was made and what it
 * holds now. A NULL guard gives zeros; a NULL stats does nothing. Logs
 * nothing. One thread (it only reads the guard).
 */
ZORV_EXPORT void Zorv_guard_get_stats(const Zorv_guard_t *guard, Zorv_guard_stats_t *stats);

/* ==== Device routines and answers ======================================= */

/* ---- Alive readers, since 0.1 ------------------------------------------ */

/*
 * The time (seconds since the epoch) at which the sender of an alive
 * notification counts as gone: now plus the body's "timeout", saturated at
 * the limits of the time type. A floating-point timeout is truncated; an
 * infinite one saturates, and NaN counts as 0 (the result is now). Returns 0
 * when the message has no body or the body no "timeout". jmsg (from
 * Zorv_read_bus or Zorv_read_msg) stays the caller's and is
 * left unchanged; logs nothing. One thread.
 * The time type has 64 or 32 bits: see "Time" above.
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

/* ---- Known answers and spread windows, since 0.3 ----------------------- */

/*
 * Is-alive queries may carry, beside "devTypes", members that devices before
 * 0.3 ignore (they answer every query at once, as before, and are still
 * found):
 *   "known": [address, ...]  devices the asker has already heard: a listed
 *                            device does not answer;
 *   "knownAfter": address,   the query concerns only devices whose address
 *   "knownThrough": address  sorts after knownAfter and at or before
 *                            knownThrough (bytes compared as unsigned), so
 *                            that a list too long for one datagram goes out
 *                            in parts, each a range of the address order;
 *   "spreadMs": integer      the window, in milliseconds, over which an
 *                            answer to a query for every device is spread;
 *   "describe": true         (since 0.4) the asker wants the descriptions:
 *                            a device that answers through Zorv_answer_msg
 *                            or Zorv_answer_view puts its getDescription
 *                            body into the alive answer as "description"
 *                            (beside "timeout"), so that the asker need
 *                            not ask each device. Older devices, and the
 *                            calls of 0.3, answer with the plain alive
 *                            notification; an asker asks those, and any
 *                            whose description is too long to ride along
 *                            (more than 160 bytes of JSON, so that a flood
 *                            of such queries brings no more than twice its
 *                            bytes), with getDescription as before.
 * A query without "spreadMs" is answered within Zorv_SPREAD_DEFAULT_MS;
 * larger windows are cut to Zorv_SPREAD_MAX_MS. A query that names the
 * device in its targets is answered at once.
 */
#define Zorv_SPREAD_DEFAULT_MS 100
#define Zorv_SPREAD_MAX_MS 10000

/*
 * Whether an is-alive query leaves the device of address addr out through
 * its known answers: addr is listed in "known", or lies outside the range of
 * "knownAfter"/"knownThrough". False for a query without these members (or
 * with members of another type, which are ignored), so a device always
 * answers a query of an asker that does not know them. jmsg stays the
 * caller's and is left unchanged; logs nothing. One thread.
 */
ZORV_EXPORT bool Zorv_isAliveKnown_match(const json_object *jmsg, const char *addr);

/* ---- Alive readers for a view, since 0.4 ------------------------------- */

/*
 * As Zorv_read_aliveTimeout, Zorv_isAliveDevType_match and
 * Zorv_isAliveKnown_match, reading the view's body text with the same
 * rules (the last of repeated keys, keys and strings compared after their
 * escapes are decoded); a refused view, or one without a body, is read as
 * a message without one. The alive timeout is computed and returned in 64
 * bits. Only read the view; log nothing. One thread.
 */
ZORV_EXPORT int64_t Zorv_view_aliveTimeout(const Zorv_view_t *view);
ZORV_EXPORT bool Zorv_view_isAliveDevType_match(const Zorv_view_t *view, const char *devType);
ZORV_EXPORT bool Zorv_view_isAliveKnown_match(const Zorv_view_t *view, const char *addr);

/* ---- Standard replies and alive notification, since 0.1 ---------------- */

/*
 * Each sends one message through Zorv_write_busl and returns its result;
 * failures log as Zorv_write_busl does. Replies go to target only, or to
 * every device when target is NULL. bus, device and target are only read
 * and stay the caller's; the body is built and released inside. Deciding
 * that a query arrived, and for whom, is the caller's (Zorv_accept_msg).
 * One thread.
 */

/*
 * "notify"/"alive" to every device, body {"timeout": 2 * alivemax}, computed
 * in 64 bits (alivemax 0x80000000 announces 4294967296).
 */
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

/* ---- Standard replies in one call, since 0.2 --------------------------- */

/*
 * Answers the standard requests for a device, from a message read with
 * Zorv_read_msg: when the message concerns the device (Zorv_accept_msg) and
 * is a "request" whose action is "getDescription", "getCiphers",
 * "setCiphers", "getBusConfig" or "setBusConfig", the matching Zorv_reply_*
 * is sent to its source; for "isAlive" whose "devTypes" match the device's
 * type (Zorv_isAliveDevType_match), Zorv_notify_alive is sent. A message
 * from the device's own address (looped back) is never answered, nor a
 * refused one.
 *
 * Returns true when a reply was sent; false when the message was not a
 * standard request for this device, or the reply could not be sent (which
 * logs as the Zorv_reply_* operation does). msg stays the caller's and is
 * only read. One thread.
 */
/*
 * Since 0.4: it keeps no record, so it answers every is-alive query at
 * once, as in 0.2, however many come: on a bus where anyone may ask, a
 * flood of queries makes the device answer each of them. A device answers
 * through Zorv_answer_standard (or Zorv_answer_msg, Zorv_answer_view),
 * which answers the is-alive question at most once per interval.
 */
ZORV_EXPORT bool Zorv_reply_standard(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                     const Zorv_msg_t *msg);

/* ---- Answers spread in time and goodbye, since 0.3 --------------------- */

/*
 * The alive answer a device owes and when. The caller owns the record (one
 * per device it speaks for) and starts it with Zorv_answers_init.
 */
typedef struct Zorv_answers {
    int64_t alive_due; /* CLOCK_MONOTONIC time in nanoseconds; 0: nothing owed */
    int64_t reserved;  /* zero */
} Zorv_answers_t;
/* Since 0.4 the library keeps in reserved when the device last answered
 * and its interval (Zorv_answers_set_interval); zero is "never, the
 * default interval", as Zorv_answers_init leaves it. Do not write it. */

/* Owes nothing. */
ZORV_EXPORT void Zorv_answers_init(Zorv_answers_t *answers);

/*
 * As Zorv_reply_standard, but an is-alive query for every device (empty
 * targets) is not answered in the call: the alive notification is owed at a
 * random moment within the query's window (see above) and sent by
 * Zorv_answers_send_due or Zorv_read_msg_answering once it is due. One
 * owed notification answers every query that comes before it is sent; a
 * later query with a shorter window brings it forward. A window of 0, and a
 * query that targets the device, are answered at once. A device that the
 * query's known answers leave out stays quiet.
 *
 * Returns true when a reply was sent or an answer is owed; false as
 * Zorv_reply_standard. msg stays the caller's and is only read. One thread
 * (per answers record).
 */
/*
 * Since 0.4 the device answers the is-alive question at most once per
 * interval of its own (Zorv_ANSWER_INTERVAL_MS, or what
 * Zorv_answers_set_interval chose), whatever a query asks: a window of 0,
 * or the device (or every device) named in the targets, is answered at
 * once only when the interval since the last answer has passed; a query
 * that comes sooner is owed at the end of the interval (or later, within
 * its window). One answer serves every query owed, so a flood of queries
 * within an interval brings at most two answers from each device, and
 * every asker still hears one within the interval and its window. The
 * other standard requests are replied to at once, as before.
 */
ZORV_EXPORT bool Zorv_answer_standard(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                      Zorv_answers_t *answers, const Zorv_msg_t *msg);

/*
 * Sends the alive notification owed when it is due. Returns the
 * milliseconds (rounded up, at least 1) until the owed answer is due, or -1
 * when nothing is owed any more. A failed send logs as Zorv_notify_alive and
 * is not tried again. One thread (per answers record).
 */
ZORV_EXPORT int32_t Zorv_answers_send_due(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                          Zorv_answers_t *answers);

/*
 * As Zorv_read_msg, waiting at most timeout_ms milliseconds (-1: without
 * end) for a datagram, and sending the owed answer of answers when it falls
 * due meanwhile (Zorv_answers_send_due). A device loop of Zorv_read_msg_answering
 * and Zorv_answer_standard spreads its answers without a timer of its own.
 * When no datagram came in time it returns false with msg->refusal
 * Zorv_REFUSED_RECEIVE, msg->sys_errno ETIMEDOUT and senderlen 0. The
 * previous contents of *msg are not released. One thread.
 */
ZORV_EXPORT bool Zorv_read_msg_answering(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                         Zorv_answers_t *answers, Zorv_msg_t *msg,
                                         int32_t timeout_ms);

/*
 * Goodbye: "notify"/"alive" to every device with body {"timeout": 0}, which
 * tells every listener that the device is gone now (Zorv_read_aliveTimeout
 * gives the current time). Signed like everything the device sends. Returns
 * and logs as Zorv_notify_alive. One thread.
 */
ZORV_EXPORT bool Zorv_notify_goodbye(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device);

/* ---- Device routines with a code, since 0.4 ---------------------------- */

/*
 * The coded forms of the 0.1 to 0.3 routines that return bool: each sends
 * what the older call sends, byte for byte, and returns Zorv_OK or the
 * enum Zorv_err of the failure with the system's errno in *sys_errno (which
 * may be NULL), logging as Zorv_send does. One thread.
 */
/* Zorv_notify_alive. */
ZORV_EXPORT int Zorv_announce(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                              int *sys_errno);
/* Zorv_notify_goodbye. */
ZORV_EXPORT int Zorv_goodbye(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                             int *sys_errno);
/*
 * The standard reply for action ("getDescription", "getCiphers",
 * "setCiphers", "getBusConfig", "setBusConfig"), as Zorv_reply_* sends it,
 * to target (NULL: every device). Zorv_ERR_INVALID for another action;
 * Zorv_ERR_ADDRESS when the group address cannot be turned into text.
 */
ZORV_EXPORT int Zorv_reply(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                           const char *action, const char *target, int *sys_errno);

/*
 * Zorv_reply_standard (answers at once) and Zorv_answer_standard (an
 * is-alive query for every device answered within its window), for a
 * record or a view. *handled (may be NULL) says whether the message was a
 * standard request for the device, answered or owed; the result is
 * Zorv_OK unless a reply failed.
 */
ZORV_EXPORT int Zorv_reply_view(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                const Zorv_view_t *view, bool *handled, int *sys_errno);
ZORV_EXPORT int Zorv_answer_msg(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                Zorv_answers_t *answers, const Zorv_msg_t *msg, bool *handled,
                                int *sys_errno);
ZORV_EXPORT int Zorv_answer_view(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                 Zorv_answers_t *answers, const Zorv_view_t *view, bool *handled,
                                 int *sys_errno);

/*
 * Sends the alive answer owed now, due or not: with the description when
 * a query owed asked for it ("describe", above), and owes nothing after.
 * For a device loop that keeps its own timer or announces on its own
 * schedule (an announcement then answers what was owed). Zorv_OK without
 * sending when nothing is owed; the code and errno of a failed send, as
 * Zorv_announce gives them; Zorv_ERR_INVALID for a NULL argument. One
 * thread (per answers record).
 */
ZORV_EXPORT int Zorv_answers_send(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                  Zorv_answers_t *answers, int *sys_errno);

/*
 * Zorv_read_msg_answering as a view: waits at most timeout_ms (-1: without
 * end) for a datagram, sending the owed answer when it falls due, then
 * reads one datagram as Zorv_read_view does. The view says what came
 * (Zorv_REFUSED_RECEIVE with ETIMEDOUT when nothing did); the result is
 * Zorv_OK unless an owed answer could not be sent, whose code and errno it
 * gives (the read still happened). Zorv_read_msg_answer is the same for a
 * record (release its previous contents first).
 */
ZORV_EXPORT int Zorv_read_view_answer(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                      Zorv_answers_t *answers, void *buffer, size_t size,
                                      Zorv_view_t *view, int32_t timeout_ms, int *sys_errno);
ZORV_EXPORT int Zorv_read_msg_answer(const Zorv_businfo_t *bus, const Zorv_devinfo_t *device,
                                     Zorv_answers_t *answers, Zorv_msg_t *msg, int32_t timeout_ms,
                                     int *sys_errno);

/* ---- The device's own interval between answers, since 0.4 -------------- */

/* The interval between two is-alive answers of a device, in milliseconds:
 * the default, and the least and most that Zorv_answers_set_interval takes. */
#define Zorv_ANSWER_INTERVAL_MS 1000
#define Zorv_ANSWER_INTERVAL_MIN_MS 100
#define Zorv_ANSWER_INTERVAL_MAX_MS 60000

/*
 * Chooses the interval that the device keeps between two is-alive answers
 * (see Zorv_answer_standard): interval_ms cut to [Zorv_ANSWER_INTERVAL_MIN_MS,
 * Zorv_ANSWER_INTERVAL_MAX_MS], 0 or less for Zorv_ANSWER_INTERVAL_MS.
 * Call it after Zorv_answers_init, which sets the default again. A NULL
 * answers does nothing. Logs nothing. One thread (per answers record).
 */
ZORV_EXPORT void Zorv_answers_set_interval(Zorv_answers_t *answers, int32_t interval_ms);

/* ==== Errors and logging ================================================ */

/* ---- Error codes, since 0.3 -------------------------------------------- */

/*
 * What went wrong in an operation that returns a code (Zorv_join,
 * Zorv_send). Zorv_OK is 0 and every failure is positive. The values are
 * stable: a code keeps its number and meaning, and new codes are only ever
 * added at the end, so a program should treat a code it does not know as a
 * failure of an unknown kind (Zorv_strerror gives "unknown error").
 *
 * Where the system refused a call, the operation also hands back the
 * system's errno through its sys_errno argument (errno values and these
 * codes are separate numbers: a code never is an errno); sys_errno is 0
 * for a failure that is not the system's.
 */
enum Zorv_err {
    Zorv_OK = 0,
    Zorv_ERR_INVALID = 1,           /* a required argument is NULL or a reserved member is set */
    Zorv_ERR_ADDRESS = 2,           /* the group or port cannot be resolved */
    Zorv_ERR_NOT_MULTICAST = 3,     /* the group is not a multicast address */
    Zorv_ERR_NEEDS_INTERFACE = 4,   /* a link- or node-local IPv6 group without an interface */
    Zorv_ERR_UNKNOWN_INTERFACE = 5, /* no network interface has that name (sys_errno) */
    Zorv_ERR_SOCKET = 6,            /* no socket could be opened or set up (sys_errno) */
    Zorv_ERR_BIND = 7,              /* the socket could not be bound to the group (sys_errno) */
    Zorv_ERR_MEMBERSHIP = 8,        /* the group could not be joined (sys_errno) */
    Zorv_ERR_HOPS = 9,              /* the hop limit was refused (sys_errno) */
    Zorv_ERR_LOOP = 10,             /* the loop-back option was refused (sys_errno) */
    Zorv_ERR_INTERFACE_OPTION = 11, /* the socket could not be tied to the interface (sys_errno) */
    Zorv_ERR_UNKNOWN_CIPHER = 12,   /* a cipher code that is not exactly one known cipher */
    Zorv_ERR_NO_KEY = 13,           /* the bus holds no key for the sending cipher */
    Zorv_ERR_TOO_LARGE = 14,        /* the message does not fit one datagram (sys_errno EMSGSIZE) */
    Zorv_ERR_SEND = 15,             /* the system refused the datagram (sys_errno) */
    Zorv_ERR_NO_MEMORY = 16,        /* memory ran out */
    /* Since 0.4: */
    Zorv_ERR_BODY = 17 /* a body text that is not exactly one RFC 8259 JSON value in UTF-8 */
};

/*
 * A short, static English text for a code ("not a multicast group"), in
 * lower case without a final stop, so that a program can put it after its
 * own words; "unknown error" for a code that this version does not know.
 * Any thread.
 */
ZORV_EXPORT const char *Zorv_strerror(int code);

/*
 * The name of a code without its "Zorv_ERR_" prefix, in the style of
 * uv_err_name: "NOT_MULTICAST", "OK" for Zorv_OK; a static string, or NULL
 * for a code that this version does not know (so that a program can tell
 * an unknown code from a known one). Any thread.
 */
ZORV_EXPORT const char *Zorv_err_name(int code);

/* ---- Log sink, since 0.1 ----------------------------------------------- */

/*
 * Log sink: NULL when the library is loaded. The library writes one line
 * per documented failure and never opens, flushes or closes the stream,
 * which stays the caller's. Set it while no other thread calls into the
 * library.
 */
ZORV_EXPORT extern FILE *Zorv_error_log;

/* ---- Logger, since 0.3 ------------------------------------------------- */

/* Levels of the lines given to a logger: the values of syslog(3). */
#define Zorv_LOG_ERR 3     /* the operation failed */
#define Zorv_LOG_WARNING 4 /* one attempt or one datagram failed; the operation may go on */

/*
 * Receives one log line: level is Zorv_LOG_ERR or Zorv_LOG_WARNING; code
 * the enum Zorv_err of the failure the line reports, or Zorv_OK for a line
 * without one (a refused datagram: its reason is the message record's
 * refusal); line the text that would have gone to Zorv_error_log, without
 * its newline and terminated. line lives until the function returns.
 */
typedef void (*Zorv_logger_fn)(void *ctx, int level, int code, const char *line);

/*
 * Sends every line that the library would write to Zorv_error_log to fn
 * instead, with ctx, from now on; NULL puts the stream back. While a
 * logger is set the stream is not written (Zorv_error_log keeps its value
 * and is used again once the logger is removed). The lines are the same
 * text whichever way they go, a logger also gets them when Zorv_error_log
 * is NULL, and whether a line is logged never changes a result.
 *
 * Threads: set (or remove) the logger while no other thread calls into the
 * library, as for Zorv_error_log, normally before the threads start. fn is
 * called on the thread of the failing call, so when several threads call
 * into the library it may run on several threads at once, and must be safe
 * for that. fn must not call Zorv_set_logger nor change Zorv_error_log;
 * any operation it calls that fails logs again, to fn. The library keeps
 * fn and ctx until they are replaced; ctx stays the caller's.
 */
ZORV_EXPORT void Zorv_set_logger(Zorv_logger_fn fn, void *ctx);

/* ==== Versions ========================================================== */

/* ---- Version, since 0.2 ------------------------------------------------ */

#define ZORV_VERSION_MAJOR 0
#define ZORV_VERSION_MINOR 4
#define ZORV_VERSION_PATCH 0
#define ZORV_VERSION_STRING "0.4.0"
/* One number that grows with every release: major * 10000 + minor * 100 + patch. */
#define ZORV_VERSION_NUMBER                                                                        \
    (ZORV_VERSION_MAJOR * 10000 + ZORV_VERSION_MINOR * 100 + ZORV_VERSION_PATCH)

/*
 * The version of the library that is running, as "MAJOR.MINOR.PATCH"; it
 * may be newer than the ZORV_VERSION_STRING that a program was built with,
 * never older within one soname. A static string. Any thread.
 */
ZORV_EXPORT const char *Zorv_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ZORV_H */
