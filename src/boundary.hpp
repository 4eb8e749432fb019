// SPDX-License-Identifier: MIT
// boundary.hpp - the one rule of the C boundary: no exception leaves the
// library into a C caller, and the read path allocates without throwing.
//
// Every exported function's body is a function-try-block that ends with
// ZORV_BOUNDARY(failure): whatever escapes the body (memory that ran out
// inside the standard library, an exception from the caller's own logger)
// becomes the function's documented failure, false, NULL, 0 or
// Zorv_ERR_NO_MEMORY, and nothing crosses into a caller that cannot catch
// it. A thread cancelled inside a read unwinds on: its forced unwind is no
// failure to swallow (swallowing it would abort the process).
// tests/check_boundary.sh holds every exported function to the rule.
#pragma once

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>

#include <exception>

#include "zorv.h"

#define ZORV_BOUNDARY(failure)                                                                     \
    catch (...)                                                                                    \
    {                                                                                              \
        zorv::detail::pass_unwinds();                                                              \
        return failure;                                                                            \
    }

namespace zorv::detail {

// Inside a handler: throws again what is no C++ exception of this runtime
// (a thread's forced unwind when it is cancelled, or another language's
// exception), which is the caller's to see, not a failure of the call.
// The forced unwind has no object to bind a handler to, so it is told by
// that alone: the runtime hands out no exception_ptr for an exception that
// is not its own. (The type of the current exception is no test: for a
// foreign exception the runtime reads a C++ header that is not there, and
// on ARM's unwinder that reading is not null.)
inline void pass_unwinds()
{
    if (!std::current_exception())
        throw;
}

// The read path's allocations: new (std::nothrow), nullptr when memory ran
// out, each caller refusing the datagram with ENOMEM rather than throwing.
std::unique_ptr<char[]> nothrow_chars(std::size_t count) noexcept;

// The fault-injection seam of the tests (linked from the internal library;
// not exported): the next count allocations of nothrow_chars fail, on the
// calling thread.
void fail_next_allocations(unsigned count) noexcept;

// What a batched read that failed at the boundary leaves: msgs[0] a
// receive error of ENOMEM, as when its buffers cannot be had; 0 for a
// count of 0.
std::size_t no_memory_batch(Zorv_msg_t *msgs, std::size_t count) noexcept;

// What a coded operation that failed at the boundary returns.
inline int no_memory_code(int *sys_errno) noexcept
{
    if (sys_errno != nullptr)
        *sys_errno = ENOMEM;
    return Zorv_ERR_NO_MEMORY;
}

} // namespace zorv::detail
