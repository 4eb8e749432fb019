// SPDX-License-Identifier: MIT
// refusals.cpp - counting and naming refused datagrams.
#include "refusals.hpp"

#include "wire_text.hpp"

namespace zorvtool {

void Refusals::add(const Received &m, const Refusal &reason)
{
    ++counts_[reason];
    if (!note_)
        return;
    std::string line = "refused from " + m.sender() + ": " + reason.text();
    // Verified messages (refused for their cipher, age, or as a replay)
    // still have their header to tell.
    if (!m.source().empty())
        line += " (" + printable(m.msgType()) + "/" + printable(m.action()) + " from " +
                printable(m.source()) + ")";
    else {
        // What a refused datagram says of its source is a claim, named as one.
        if (!m.claimed_source().empty())
            line += " (source " + printable(m.claimed_source()) + ", unverified)";
        if (!m.log().empty())
            line += " (" + printable(m.log()) + ")";
    }
    note_(line);
}

bool UnsignedLeftOut::add(const Received &m, const zorv::Device &acceptor)
{
    if (!m.accepted() || m.cipher() != "none" || m.acceptable_to(acceptor))
        return false;
    // Only the cipher keeps it out: a message too old is refused as such.
    if (m.not_taken(acceptor).not_taken != NotTaken::kCipher)
        return false;
    sources_.emplace(m.source());
    return true;
}

std::string UnsignedLeftOut::text() const
{
    if (sources_.empty())
        return "";
    std::size_t n = sources_.size();
    return "left out " + std::to_string(n) + (n == 1 ? " unsigned device" : " unsigned devices") +
           "; --accept none,hmac-sha256 shows " + (n == 1 ? "it" : "them");
}

std::string Refusals::text() const { return refused_text(by_text()); }

std::map<std::string, std::size_t> counted_by_text(const std::map<Refusal, std::size_t> &counts)
{
    std::map<std::string, std::size_t> out;
    for (const auto &[reason, n] : counts)
        out[reason.text()] += n;
    return out;
}

std::string refused_text(const std::map<std::string, std::size_t> &counts)
{
    std::size_t total = 0;
    std::string parts;
    for (const auto &[reason, n] : counts) {
        total += n;
        parts += (parts.empty() ? "" : ", ") + reason + " " + std::to_string(n);
    }
    return "refused " + std::to_string(total) + (total == 1 ? " datagram (" : " datagrams (") +
           parts + ")";
}

} // namespace zorvtool
