// SPDX-License-Identifier: MIT
// The version macros of the header and the version of the running library.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "zorv.h"

namespace {

TEST(Version, MacrosAgreeWithEachOther)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d", ZORV_VERSION_MAJOR, ZORV_VERSION_MINOR,
                  ZORV_VERSION_PATCH);
    EXPECT_STREQ(text, ZORV_VERSION_STRING);
    EXPECT_EQ(ZORV_VERSION_NUMBER,
              ZORV_VERSION_MAJOR * 10000 + ZORV_VERSION_MINOR * 100 + ZORV_VERSION_PATCH);
#if ZORV_VERSION_NUMBER < 200
#error "the version number must be usable in #if"
#endif
}

TEST(Version, TheLibraryIsTheVersionOfItsHeader)
{
    ASSERT_NE(Zorv_version(), nullptr);
    EXPECT_STREQ(Zorv_version(), ZORV_VERSION_STRING);
    EXPECT_EQ(Zorv_version(), Zorv_version()) << "one static string";
}

} // namespace
