// SPDX-License-Identifier: MIT
// regression_main.cpp - runs a fuzz target over every file of the corpus
// directories given, without libFuzzer, so that any compiler and the plain
// test run replay the corpus and every kept finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional: a target's verdict on the whole run, 0 when it is satisfied.
extern "C" int zorv_fuzz_summary(void) __attribute__((weak));

int main(int argc, char **argv)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        fs::path root(argv[i]);
        if (fs::is_regular_file(root)) {
            files.push_back(root);
            continue;
        }
        if (!fs::is_directory(root)) {
            std::fprintf(stderr, "%s: not a file or directory\n", argv[i]);
            return 2;
        }
        for (const auto &entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                files.push_back(entry.path());
    }
    // A fixed order, so that a failure replays the same way.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no inputs: a replay of nothing proves nothing\n");
        return 2;
    }
    for (const fs::path &file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs replayed\n", files.size());
    return zorv_fuzz_summary != nullptr ? zorv_fuzz_summary() : 0;
}
