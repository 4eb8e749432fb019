// SPDX-License-Identifier: MIT
// alloc_count.hpp - counts the heap allocations of this process, so that a
// benchmark can report what one operation allocates beside what it costs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorv_bench {

struct AllocCount {
    std::uint64_t calls = 0; // malloc, calloc and realloc calls
    std::uint64_t bytes = 0; // bytes asked for by those calls
};

// The totals since the process started.
AllocCount alloc_count() noexcept;

} // namespace zorv_bench
