// SPDX-License-Identifier: MIT
// fuzz_early_refusal.cpp - the refusal of a forged datagram before its parse
// against the whole path through json-c's tree: on any bytes, both must
// give the same refusal, the same outputs of a refused read, the same log
// lines, and for an accepted message the same tree. The bus holds two keys,
// so that every key is tried before a datagram counts as forged.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "json_tree.hpp"
#include "receive.hpp"

namespace {

// A key that signed nothing of the corpus, tried first.
constexpr unsigned char kOtherKey[zorv::detail::kKeyLen] = {
    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x01};

struct Bus {
    Zorv_security_t keys[2] = {
        {Zorv_CIPHER_HMAC_SHA256, const_cast<unsigned char *>(kOtherKey)},
        {Zorv_CIPHER_HMAC_SHA256, const_cast<unsigned char *>(zorv_fuzz::kFuzzKey)}};
    Zorv_businfo_t info{};
    Bus()
    {
        info.sfd = -1;
        info.securities = keys;
        info.securities_nb = 2;
    }
};

const Zorv_businfo_t *bus()
{
    static Bus b;
    return &b.info;
}

struct Checked {
    zorv::detail::CheckOutcome outcome;
    std::string log;
};

// One path over its own copy of the bytes, with its log lines.
Checked check(const uint8_t *data, size_t size, bool early)
{
    std::vector<char> buffer(data, data + size);
    buffer.push_back('\0'); // the room for the terminator that a read has
    char *text = nullptr;
    size_t text_len = 0;
    FILE *log = open_memstream(&text, &text_len);
    if (log == nullptr)
        std::abort();
    Zorv_error_log = log;
    Checked c{zorv::detail::check_outcome(bus(), buffer.data(), size, early), {}};
    Zorv_error_log = nullptr;
    std::fclose(log);
    c.log.assign(text, text_len);
    std::free(text);
    return c;
}

unsigned long g_early = 0;
unsigned long g_forged = 0;

[[noreturn]] void report(const char *what, const uint8_t *data, size_t size, const Checked &ours,
                         const Checked &theirs)
{
    std::fprintf(stderr,
                 "%s on %zu bytes: \"%.*s\"\nearly: refusal %d, log \"%s\"\nwhole: refusal %d, "
                 "log \"%s\"\n",
                 what, size, static_cast<int>(size < 300 ? size : 300),
                 reinterpret_cast<const char *>(data), ours.outcome.refusal, ours.log.c_str(),
                 theirs.outcome.refusal, theirs.log.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > zorv::detail::kMaxDatagram)
        return 0;
    Checked ours = check(data, size, true);
    Checked theirs = check(data, size, false);
    const auto &a = ours.outcome;
    const auto &b = theirs.outcome;
    if (a.refusal != b.refusal)
        report("different refusals", data, size, ours, theirs);
    if (ours.log != theirs.log)
        report("different log lines", data, size, ours, theirs);
    // What a refused read still hands out, as far as the datagram got.
    if (a.refusal != Zorv_REFUSED_JSON &&
        (a.header_valid != b.header_valid || a.timestamp != b.timestamp ||
         (a.header_valid && a.cipher_flag != b.cipher_flag)))
        report("different outputs of the refused read", data, size, ours, theirs);
    if (a.refusal == Zorv_REFUSED_NOTHING && !zorv_fuzz::same_tree(a.msg.get(), b.msg.get()))
        report("different trees", data, size, ours, theirs);
    if (b.refusal == Zorv_REFUSED_SIGNATURE) {
        ++g_forged;
        // The whole path keeps the tree it made; the early one made none.
        if (a.msg == nullptr && b.msg != nullptr)
            ++g_early;
    }
    return 0;
}

extern "C" int zorv_fuzz_summary(void)
{
    std::printf("early_refusal: %lu forged, %lu of them refused before the parse\n", g_forged,
                g_early);
    // The corpus holds forged copies of the library's messages: none refused
    // early means the target no longer reaches the early refusal.
    return g_early > 0 ? 0 : 1;
}
