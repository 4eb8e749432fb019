// SPDX-License-Identifier: MIT
// fuzz_double_format.cpp - the library's "%.17g" against the C library's
// printf on any doubles: every eight bytes of the input are one double's
// bits, and every finite one must come out byte for byte as snprintf
// writes it in the C locale.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "double_format.hpp"

namespace {

unsigned long g_doubles = 0;

void compare(double d)
{
    if (!std::isfinite(d))
        return;
    ++g_doubles;
    char ours[zorv::detail::kG17Room + 1];
    std::size_t len = zorv::detail::format_g17(d, ours);
    ours[len] = '\0';
    char theirs[64];
    std::snprintf(theirs, sizeof theirs, "%.17g", d);
    if (std::strcmp(ours, theirs) != 0) {
        std::fprintf(stderr, "%a: ours \"%s\", printf \"%s\"\n", d, ours, theirs);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t at = 0; at + sizeof(double) <= size; at += sizeof(double)) {
        double d = 0;
        std::memcpy(&d, data + at, sizeof d);
        compare(d);
        // Its neighbours, where rounding to 17 digits changes the most.
        compare(std::nextafter(d, 0.0));
        compare(std::nextafter(d, d < 0 ? -HUGE_VAL : HUGE_VAL));
    }
    return 0;
}

extern "C" int zorv_fuzz_summary(void)
{
    std::printf("double_format: %lu doubles compared\n", g_doubles);
    return g_doubles > 0 ? 0 : 1;
}
