// SPDX-License-Identifier: MIT
// wire_text.cpp - terminal-safe text and sender addresses.
#include "wire_text.hpp"
#include "common.hpp"
#include "unicode/hidden_code_points.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <netdb.h>

namespace zorvtool {

namespace {

// One UTF-8 sequence decoded: its code point and length; length 0 where
// the bytes are not well-formed UTF-8 (overlong forms, surrogates, beyond
// U+10FFFF, cut short).
struct CodePoint {
    char32_t value;
    std::size_t length;
};

CodePoint decode(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t len = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
    if (len == 0 || lead > 0xf4 || text.size() < len)
        return {0, 0};
    char32_t c = lead & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return {0, 0};
        c = (c << 6) | (byte(i) & 0x3f);
    }
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10ffff)) ||
        (c >= 0xd800 && c <= 0xdfff))
        return {0, 0};
    return {c, len};
}

} // namespace

bool is_hidden_control(char32_t c) noexcept
{
    // C0, DEL and C1 (U+0080..U+009F, which some terminals obey as ESC
    // sequences), the line and paragraph separators, the format characters.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
        return true;
    // The first range that does not end before c.
    const auto *range =
        std::lower_bound(std::begin(kHiddenCodePoints), std::end(kHiddenCodePoints), c,
                         [](const char32_t(&r)[2], char32_t v) { return r[1] < v; });
    return range != std::end(kHiddenCodePoints) && c >= (*range)[0];
}

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text[0]);
        std::size_t take = 1;
        CodePoint cp = decode(text);
        char hex[16];
        if (c == '\\') {
            out += "\\\\";
        } else if (cp.length == 0 || (cp.length < 3 && is_hidden_control(cp.value))) {
            // A byte of no UTF-8, or a control: each of its bytes.
            for (std::size_t i = 0; i < std::max<std::size_t>(cp.length, 1); ++i) {
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
                out += hex;
            }
            take = std::max<std::size_t>(cp.length, 1);
        } else if (is_hidden_control(cp.value)) {
            std::snprintf(hex, sizeof hex, cp.value > 0xffff ? "\\U%08x" : "\\u%04x",
                          static_cast<unsigned>(cp.value));
            out += hex;
            take = cp.length;
        } else {
            out.append(text.substr(0, cp.length));
            take = cp.length;
        }
        text.remove_prefix(take);
    }
    return out;
}

std::string terminal_safe_json(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    char hex[16];
    auto escape = [&](unsigned unit) {
        std::snprintf(hex, sizeof hex, "\\u%04x", unit);
        out += hex;
    };
    while (!json.empty()) {
        CodePoint cp = decode(json);
        if (cp.length == 0) {
            escape(0xfffd);
            json.remove_prefix(1);
            continue;
        }
        if (cp.value >= 0x7f && is_hidden_control(cp.value)) {
            if (cp.value > 0xffff) {
                char32_t v = cp.value - 0x10000;
                escape(0xd800 + static_cast<unsigned>(v >> 10));
                escape(0xdc00 + static_cast<unsigned>(v & 0x3ff));
            } else {
                escape(static_cast<unsigned>(cp.value));
            }
        } else {
            out.append(json.substr(0, cp.length));
        }
        json.remove_prefix(cp.length);
    }
    return out;
}

std::string utf8_json(std::string json)
{
    std::size_t at = 0;
    while (at < json.size()) {
        if (static_cast<unsigned char>(json[at]) < 0x80) {
            ++at;
            continue;
        }
        std::size_t len = decode(std::string_view(json).substr(at)).length;
        if (len == 0)
            break;
        at += len;
    }
    if (at == json.size())
        return json;
    std::string out = json.substr(0, at);
    std::string_view rest = std::string_view(json).substr(at);
    while (!rest.empty()) {
        std::size_t len = decode(rest).length;
        if (len == 0) {
            out += "\\ufffd";
            rest.remove_prefix(1);
        } else {
            out.append(rest.substr(0, len));
            rest.remove_prefix(len);
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max)
{
    if (text.size() <= max)
        return text;
    std::size_t end = max;
    // Back to the lead byte of a sequence that the cut would split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr(0, end);
}

std::string json_text(const json_object *value)
{
    return terminal_safe_json(
        json_object_to_json_string_ext(const_cast<json_object *>(value), kJsonFlags));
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
