// SPDX-License-Identifier: MIT
// alloc_count.cpp - replaces the allocator's entry points in this program;
// libzorv, json-c and Nettle reach them through the dynamic linker, so each
// of their allocations is counted before glibc's own allocator serves it.
#include "alloc_count.hpp"

#include <atomic>

// A sanitizer brings its own allocator, which these must not bypass; the
// counts are then zero.
#ifndef ZORV_BENCH_NO_ALLOC_COUNT

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t n, std::size_t size);
void *__libc_realloc(void *ptr, std::size_t size);
void __libc_free(void *ptr);
}

namespace {

// Relaxed: the benchmarks run on one thread; this only has to stay sound
// when the framework allocates on another.
std::atomic<std::uint64_t> g_calls{0};
std::atomic<std::uint64_t> g_bytes{0};

void count(std::size_t size) noexcept
{
    g_calls.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
}

} // namespace

namespace zorv_bench {

AllocCount alloc_count() noexcept
{
    return {g_calls.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed)};
}

} // namespace zorv_bench

extern "C" {

void *malloc(std::size_t size)
{
    count(size);
    return __libc_malloc(size);
}

void *calloc(std::size_t n, std::size_t size)
{
    count(n * size);
    return __libc_calloc(n, size);
}

void *realloc(void *ptr, std::size_t size)
{
    count(size);
    return __libc_realloc(ptr, size);
}

void free(void *ptr) { __libc_free(ptr); }

} // extern "C"

#else

zorv_bench::AllocCount zorv_bench::alloc_count() noexcept { return {}; }

#endif
