// SPDX-License-Identifier: MIT
// errors.cpp - the one table of error codes, their names and their texts.
#include <iterator>

#include "boundary.hpp"
#include "internal.hpp"

namespace {

struct ErrorEntry {
    const char *name;
    const char *text;
};

// Indexed by code: the enumeration has no gaps.
constexpr ErrorEntry kErrors[] = {
    {"OK", "success"},
    {"INVALID", "invalid argument"},
    {"ADDRESS", "the group or port cannot be resolved"},
    {"NOT_MULTICAST", "not a multicast group"},
    {"NEEDS_INTERFACE", "a link-local group needs an interface"},
    {"UNKNOWN_INTERFACE", "no network interface has that name"},
    {"SOCKET", "cannot open the socket"},
    {"BIND", "cannot bind the socket to the group"},
    {"MEMBERSHIP", "cannot join the multicast group"},
    {"HOPS", "the hop limit was refused"},
    {"LOOP", "the loop-back option was refused"},
    {"INTERFACE_OPTION", "cannot use the interface for the group"},
    {"UNKNOWN_CIPHER", "unknown cipher"},
    {"NO_KEY", "no key for the cipher"},
    {"TOO_LARGE", "message too large for one datagram"},
    {"SEND", "the system refused the datagram"},
    {"NO_MEMORY", "out of memory"},
    {"BODY", "the body is not one JSON value in UTF-8"},
};
// Compares the row count with the last code, so adding a code at the end without its row does not
// compile. It cannot see the order: rows must be kept in the order of the enumeration by hand, or
// codes get each other's texts.
static_assert(std::size(kErrors) == Zorv_ERR_BODY + 1, "one entry per code");

const ErrorEntry *entry(int code) noexcept
{
    // With 18 rows, codes 0 to 17 pass, while -1 and 18 give nullptr, which both functions below
    // have to handle.
    if (code < 0 || static_cast<std::size_t>(code) >= std::size(kErrors))
        return nullptr;
    return &kErrors[code];
}

} // namespace

const char *Zorv_strerror(int code)
try {
    const ErrorEntry *e = entry(code);
    // An unknown code still gives a printable text here, so the result can go straight into a
    // message.
    return e != nullptr ? e->text : "unknown error";
}
ZORV_BOUNDARY("out of memory")

const char *Zorv_err_name(int code)
try {
    const ErrorEntry *e = entry(code);
    // Unlike Zorv_strerror, an unknown code gives nullptr, which lets a caller tell it from a real
    // name.
    return e != nullptr ? e->name : nullptr;
}
ZORV_BOUNDARY(nullptr)
