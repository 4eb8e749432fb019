/* SPDX-License-Identifier: MIT */
/* The public header as a strict C99 translation unit: it compiles without
 * extensions or warnings, included twice, and declares every export with
 * the type that C callers rely on (a mismatch is an incompatible-pointer
 * error here). */
#include "zorv.h"
#include "zorv.h"

/* Fails to compile when the condition does not hold. */
#define ZORV_CHECK(name, cond) typedef char zorv_check_##name[(cond) ? 1 : -1]

ZORV_CHECK(cipher_none, Zorv_CIPHER_NONE == 1);
ZORV_CHECK(cipher_hmac, Zorv_CIPHER_HMAC_SHA256 == 2);
ZORV_CHECK(addr_room, sizeof(((Zorv_devinfo_t *)0)->addr) == Zorv_ADDR_LEN + 1);

typedef bool (*zorv_reply_fn)(const Zorv_businfo_t *, const Zorv_devinfo_t *, const char *);

static const struct {
    bool (*join)(const char *, const char *, int, int, Zorv_businfo_t *);
    bool (*writev)(const Zorv_businfo_t *, const Zorv_devinfo_t *, const char *, const char *,
                   json_object *, const char *const *);
    bool (*writel)(const Zorv_businfo_t *, const Zorv_devinfo_t *, const char *, const char *,
                   json_object *, ...);
    bool (*read)(const Zorv_businfo_t *, json_object **, const char **, const char **,
                 json_object **, const char **, const char **, const char **, const char **,
                 uint32_t *, const char **, time_t *);
    unsigned char *(*derive)(const char *);
    bool (*targets)(const json_object *, const char *);
    bool (*accept)(const Zorv_devinfo_t *, const json_object *, uint32_t, time_t);
    bool (*alive)(const Zorv_businfo_t *, const Zorv_devinfo_t *);
    zorv_reply_fn replies[5];
    time_t (*timeout)(const json_object *);
    bool (*types)(const json_object *, const char *);
    FILE **log;
} zorv_names = {
    Zorv_join_bus,
    Zorv_write_busv,
    Zorv_write_busl,
    Zorv_read_bus,
    Zorv_pbkdf2_hmac_sha256,
    Zorv_targets_match,
    Zorv_accept_msg,
    Zorv_notify_alive,
    {Zorv_reply_getDescription, Zorv_reply_getCiphers, Zorv_reply_setCiphers,
     Zorv_reply_getBusConfig, Zorv_reply_setBusConfig},
    Zorv_read_aliveTimeout,
    Zorv_isAliveDevType_match,
    &Zorv_error_log,
};

/* Referenced from the C++ side, so that the link resolves every name. */
const void *zorv_header_c99_names(void);

const void *zorv_header_c99_names(void) { return &zorv_names; }
