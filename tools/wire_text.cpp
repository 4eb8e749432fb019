// SPDX-License-Identifier: MIT
// wire_text.cpp - terminal-safe text and sender addresses.
#include "wire_text.hpp"

#include <cstdio>

#include <netdb.h>

namespace zorvtool {

namespace {

// Length of the well-formed UTF-8 sequence at the start of text, which is
// not a C1 control; 0 when there is none.
std::size_t printable_sequence(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t len = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
    if (len == 0 || lead > 0xf4 || text.size() < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
    // Overlong forms, surrogates, beyond U+10FFFF and the C1 controls
    // (U+0080..U+009F, which some terminals obey as ESC sequences).
    if ((len == 3 && lead == 0xe0 && byte(1) < 0xa0) ||
        (len == 3 && lead == 0xed && byte(1) >= 0xa0) ||
        (len == 4 && lead == 0xf0 && byte(1) < 0x90) ||
        (len == 4 && lead == 0xf4 && byte(1) >= 0x90) ||
        (len == 2 && lead == 0xc2 && byte(1) < 0xa0))
        return 0;
    return len;
}

} // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text[0]);
        std::size_t take = 1;
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (std::size_t len = c >= 0x80 ? printable_sequence(text) : 0; len > 0) {
            out.append(text.substr(0, len));
            take = len;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        text.remove_prefix(take);
    }
    return out;
}

std::string sender_text(const sockaddr_storage &addr, socklen_t len)
{
    if (len == 0)
        return "-";
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&addr), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    if (addr.ss_family == AF_INET6)
        return "[" + std::string(host) + "]:" + serv;
    return std::string(host) + ":" + serv;
}

} // namespace zorvtool
