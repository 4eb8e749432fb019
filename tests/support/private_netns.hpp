// SPDX-License-Identifier: MIT
// private_netns.hpp - whether this process runs inside the network namespace
// that the private-bus harness made for it: the harness names that namespace
// in ZORV_PRIVATE_NETNS. Free of GoogleTest, for the benchmarks too.
#pragma once

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace zorv_test {

// The link that names this process's network namespace, or "" when it
// cannot be read.
inline std::string current_netns()
{
    char link[128];
    ssize_t n = readlink("/proc/self/ns/net", link, sizeof link - 1);
    if (n < 0)
        return {};
    link[n] = '\0';
    return link;
}

inline bool inside_private_bus()
{
    const char *expected = std::getenv("ZORV_PRIVATE_NETNS");
    return expected != nullptr && current_netns() == expected;
}

} // namespace zorv_test
