// SPDX-License-Identifier: MIT
// view_read.hpp - the check of one datagram as a view, reached directly by
// the comparison with the readers of records.
#pragma once

#include <cstddef>

#include "internal.hpp"

namespace zorv::detail {

// Checks the len bytes at buffer (size bytes of room, more than len; the
// bytes are changed) as Zorv_read_view does and fills *view beside its
// sender, senderlen and length, which the caller set: true when accepted.
bool check_view(const Zorv_businfo_t *bus, char *buffer, std::size_t len, std::size_t size,
                Zorv_view_t *view);

// Gives every infinite double of value (a tree) the text 1e999 or -1e999,
// a JSON number that readers take back as the infinity, where the
// library's writer writes null: what a rewritten view writes for one.
void keep_infinities(json_object *value);

// The views of a batched read that failed at the boundary: views[0] a
// receive error of ENOMEM; 0 for a count of 0.
std::size_t no_memory_views(Zorv_view_t *views, std::size_t count) noexcept;

} // namespace zorv::detail
