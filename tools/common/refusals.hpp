// SPDX-License-Identifier: MIT
// refusals.hpp - the count of refused datagrams by reason, each named as
// it comes when asked to.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "received.hpp"

namespace zorvtool {

// Counts by code under their texts, as they are shown.
std::map<std::string, std::size_t> counted_by_text(const std::map<Refusal, std::size_t> &counts);

class Refusals {
public:
    // note, when set, is called with one line about each refusal.
    explicit Refusals(std::function<void(const std::string &)> note = {}) : note_(std::move(note))
    {
    }

    // Counts the datagram held by m as refused for reason.
    void add(const Received &m, const Refusal &reason);

    bool empty() const { return counts_.empty(); }
    const std::map<Refusal, std::size_t> &counts() const { return counts_; }
    // The counts under their texts, as they are shown.
    std::map<std::string, std::size_t> by_text() const { return counted_by_text(counts_); }
    // "refused 3 datagrams (bad signature 2, too old 1)".
    std::string text() const;

private:
    std::function<void(const std::string &)> note_;
    std::map<Refusal, std::size_t> counts_;
};

// The unsigned devices that a keyed observer leaves out: signed and
// unsigned devices often share a bus, and an observer that dropped the
// unsigned ones without a word would hide them. They are counted, never
// shown as if verified; the hint names the option that shows them.
class UnsignedLeftOut {
public:
    // Notes the datagram held by m when it is an unsigned message that
    // acceptor does not take for its cipher alone; true when it is one.
    bool add(const Received &m, const zorv::Device &acceptor);
    // Distinct sources left out.
    std::size_t devices() const { return sources_.size(); }
    // "left out 2 unsigned devices; --accept none,hmac-sha256 shows them",
    // or "" when none.
    std::string text() const;

private:
    std::set<std::string> sources_;
};

// The same text for counts kept elsewhere, under their texts.
std::string refused_text(const std::map<std::string, std::size_t> &counts);

} // namespace zorvtool
