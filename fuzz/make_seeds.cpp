// SPDX-License-Identifier: MIT
// make_seeds.cpp - writes the seed messages (both senders, both ciphers, the
// library's own bodies, signed with the fuzzing key) into a directory.
//
//   zorv_fuzz_seeds DIR
#include <cstdio>
#include <fstream>

#include "fuzz_support.hpp"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zorv_fuzz_seeds DIR\n");
        return 2;
    }
    const auto &specs = zorv_fuzz::seed_specs();
    for (size_t i = 0; i < specs.size(); ++i) {
        const auto &s = specs[i];
        char name[128];
        std::snprintf(name, sizeof name, "%s/%02zu-%s-%s-%s-%s.json", argv[1], i,
                      s.targets_first ? "busl" : "busv",
                      s.cipher == Zorv_CIPHER_NONE ? "none" : "hmac", s.msgType, s.action);
        std::ofstream(name, std::ios::binary)
            << zorv_fuzz::build_seed(s, zorv_fuzz::kSeedTimestamp, zorv_fuzz::kFuzzKey);
    }
    std::printf("%zu seeds written\n", specs.size());
    return 0;
}
