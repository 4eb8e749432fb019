// SPDX-License-Identifier: MIT
// boundary.cpp - the read path's allocations, and the seam that makes them
// fail for the tests.
#include "boundary.hpp"

namespace zorv::detail {

namespace {

// Allocations still to fail on this thread; the tests set it.
thread_local unsigned failures_due = 0;

} // namespace

std::unique_ptr<char[]> nothrow_chars(std::size_t count) noexcept
{
    if (failures_due > 0) {
        --failures_due;
        return nullptr;
    }
    return std::unique_ptr<char[]>(new (std::nothrow) char[count]);
}

void fail_next_allocations(unsigned count) noexcept { failures_due = count; }

} // namespace zorv::detail
