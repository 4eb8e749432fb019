// SPDX-License-Identifier: MIT
// fuzz_forgery.cpp - the signature must not be forgeable. The target knows
// the only texts ever signed with its key (the seeds); any datagram that
// Zorv_read_bus accepts as signed must be one of them, byte for byte, up to
// the letter case of the signature's hexadecimal digits.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "signature.hpp"
#include "fuzz_support.hpp"

namespace {

struct Signed {
    std::string text;
    zorv::detail::Span span;
};

struct Verifier {
    zorv_fuzz::PairBus pair{zorv_fuzz::kFuzzKey};
    std::vector<Signed> known;

    Verifier()
    {
        zorv_fuzz::check_seeds_match_sender(pair);
        for (const auto &spec : zorv_fuzz::seed_specs()) {
            if (spec.cipher != Zorv_CIPHER_HMAC_SHA256)
                continue;
            std::string text =
                zorv_fuzz::build_seed(spec, zorv_fuzz::kSeedTimestamp, zorv_fuzz::kFuzzKey);
            auto span = zorv::detail::locate_signature(text.c_str(), zorv::detail::Locate::Check);
            if (!span || span->length != zorv::detail::kSignatureHexLen)
                std::abort();
            known.push_back({text, *span});
        }
        // The oracle only means something when the genuine texts pass.
        for (const Signed &s : known) {
            zorv_fuzz::Received m;
            if (!pair.deliver(s.text.data(), s.text.size()))
                std::abort();
            zorv_fuzz::read_checked(pair, m);
            if (!m.ok || m.cipher_flag != Zorv_CIPHER_HMAC_SHA256) {
                std::fprintf(stderr, "a genuine signed text was refused:\n%s\n", s.text.c_str());
                std::abort();
            }
        }
    }

    // The index of the known text that data is, or -1.
    long match(const uint8_t *data, size_t size) const
    {
        for (size_t k = 0; k < known.size(); ++k) {
            const Signed &s = known[k];
            if (s.text.size() != size)
                continue;
            bool same = true;
            for (size_t i = 0; same && i < size; ++i) {
                char c = static_cast<char>(data[i]);
                bool in_span = i >= s.span.offset && i < s.span.offset + s.span.length;
                same = c == s.text[i] ||
                       (in_span && std::tolower(static_cast<unsigned char>(c)) == s.text[i]);
            }
            if (same)
                return static_cast<long>(k);
        }
        return -1;
    }
};

Verifier &verifier()
{
    static Verifier v;
    return v;
}

std::set<long> g_seen;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Verifier &v = verifier();
    zorv_fuzz::Received m;
    if (!zorv_fuzz::read_input(v.pair, data, size, m) || !m.ok ||
        m.cipher_flag != Zorv_CIPHER_HMAC_SHA256)
        return 0;
    long k = v.match(data, size);
    if (k < 0) {
        std::fprintf(stderr, "forged datagram accepted as signed (%zu bytes):\n%.*s\n", size,
                     static_cast<int>(size), reinterpret_cast<const char *>(data));
        std::abort();
    }
    g_seen.insert(k);
    return 0;
}

extern "C" int zorv_fuzz_summary(void)
{
    size_t known = verifier().known.size();
    std::printf("forgery: %zu of %zu signed seeds met in the corpus, no forgery\n", g_seen.size(),
                known);
    // Every signed seed must be in the corpus: otherwise the corpus is stale
    // (rewrite it with zorv_fuzz_seeds) and the fuzzer starts far from them.
    return g_seen.size() == known ? 0 : 1;
}
