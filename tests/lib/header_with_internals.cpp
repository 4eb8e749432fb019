// SPDX-License-Identifier: MIT
// The C++ layer and the library's own headers in one unit: the public names
// live in zorv::, the library's in zorv::detail::, and neither hides the
// other. Built, not run.
#include "zorv.hpp"

#include "internal.hpp"
#include "message_skeleton.hpp"
#include "send.hpp"
#include "signature.hpp"
#include "time_arith.hpp"

#include <type_traits>

static_assert(!std::is_same_v<zorv::Targets, zorv::detail::Targets>);
static_assert(std::is_class_v<zorv::Message>);
static_assert(zorv::detail::kKeyLen == 32);

int main() { return 0; }
