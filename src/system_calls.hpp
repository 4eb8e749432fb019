// SPDX-License-Identifier: MIT
// system_calls.hpp - the system calls of the bus join, through one table.
//
// A few failures cannot be made to happen from outside on a healthy
// system (an interface option refused on a socket that was just tied to
// that interface, getaddrinfo out of memory), yet each has its code, its
// log line and its cleanup. The tests replace an entry of this table to
// make them happen; the library itself never changes it. Like every
// internal name it stays hidden: the shared object exports only the names
// of its version script.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

namespace zorv::detail {

struct SystemCalls {
    int (*setsockopt)(int, int, int, const void *, socklen_t) = ::setsockopt;
    int (*getaddrinfo)(const char *, const char *, const addrinfo *, addrinfo **) = ::getaddrinfo;
};

// The table that the join calls through. One thread may change it while no
// other calls into the library.
SystemCalls &system_calls() noexcept;

} // namespace zorv::detail
