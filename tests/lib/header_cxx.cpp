// SPDX-License-Identifier: MIT
// The public header as C++: it compiles included twice, declares each
// export with the expected type, and links (C linkage, as does the C view
// beside it) against the shared library. Built, not run.
#include "zorv.h"
#include "zorv.h"

#include <type_traits>

static_assert(Zorv_CIPHER_NONE == 1u && Zorv_CIPHER_HMAC_SHA256 == 2u);
static_assert(std::is_same_v<decltype(Zorv_CIPHER_NONE), uint32_t>);
static_assert(sizeof(Zorv_devinfo_t::addr) == Zorv_ADDR_LEN + 1);
static_assert(std::is_trivially_copyable_v<Zorv_businfo_t>);
static_assert(std::is_trivially_copyable_v<Zorv_devinfo_t>);
static_assert(std::is_trivially_copyable_v<Zorv_security_t>);

using Reply = bool (*)(const Zorv_businfo_t *, const Zorv_devinfo_t *, const char *);
static_assert(std::is_same_v<decltype(&Zorv_reply_getDescription), Reply>);
static_assert(std::is_same_v<decltype(&Zorv_reply_getCiphers), Reply>);
static_assert(std::is_same_v<decltype(&Zorv_reply_setCiphers), Reply>);
static_assert(std::is_same_v<decltype(&Zorv_reply_getBusConfig), Reply>);
static_assert(std::is_same_v<decltype(&Zorv_reply_setBusConfig), Reply>);
static_assert(
    std::is_same_v<decltype(&Zorv_accept_msg),
                   bool (*)(const Zorv_devinfo_t *, const json_object *, uint32_t, time_t)>);
static_assert(std::is_same_v<decltype(&Zorv_read_aliveTimeout), time_t (*)(const json_object *)>);
static_assert(std::is_same_v<decltype(&Zorv_error_log), FILE **>);

extern "C" const void *zorv_header_c99_names(void);

int main()
{
    const void *volatile c_view = zorv_header_c99_names();
    Reply volatile reply = Zorv_reply_getDescription;
    bool (*volatile accept)(const Zorv_devinfo_t *, const json_object *, uint32_t, time_t) =
        Zorv_accept_msg;
    FILE **volatile log = &Zorv_error_log;
    return c_view != nullptr && reply != nullptr && accept != nullptr && log != nullptr ? 0 : 1;
}
