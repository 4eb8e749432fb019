// SPDX-License-Identifier: MIT
// version.cpp - the version of the library that is running.
#include <string_view>

#include "boundary.hpp"
#include "internal.hpp"

#ifndef ZORV_LIBRARY_VERSION
#error "ZORV_LIBRARY_VERSION must be the project's version"
#endif

// The header that programs build with and the library that they run with
// come from one release.
static_assert(std::string_view(ZORV_LIBRARY_VERSION) == ZORV_VERSION_STRING,
              "zorv.h and the project disagree about the version");

const char *Zorv_version(void)
try {
    return ZORV_LIBRARY_VERSION;
}
ZORV_BOUNDARY(ZORV_LIBRARY_VERSION)
