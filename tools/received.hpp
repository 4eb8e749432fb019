// SPDX-License-Identifier: MIT
// received.hpp - one datagram read with its reason and sender, as the tool
// reports it: the library's message, why it was not taken as codes, and
// what the library logged of it, to show.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acceptance.hpp"
#include "zorv.hpp"

namespace zorvtool {

// Why a datagram was not taken, as codes: the library's refusal (enum
// Zorv_refusal, with the system's errno of a receive error), or, for a
// verified message, why it does not concern a device. Refusals are counted
// by it and named by text() only when shown.
struct Refusal {
    int refusal = Zorv_REFUSED_NOTHING;
    int sys_errno = 0;
    NotTaken not_taken = NotTaken::kTaken;

    // "bad signature", "receive error: Resource temporarily unavailable",
    // "too old", ...
    std::string text() const;
    auto operator<=>(const Refusal &) const = default;
};

class Received {
public:
    // Reads the next datagram of bus (dropping the one held before); true
    // when the library accepted it. The library's log lines for it are
    // kept in log().
    bool read(const zorv::Bus &bus);
    // Takes a message read in a batch (dropping the one held before), with
    // no log lines of its own.
    void adopt(zorv::Message msg)
    {
        msg_.reset();
        msg_.emplace(std::move(msg));
        log_.clear();
    }

    bool accepted() const { return msg_ && msg_->accepted(); }
    // The message; its header views are empty unless accepted().
    const zorv::Message &message() const { return *msg_; }
    std::string_view source() const { return msg_->source(); }
    // The source that the datagram claims, read even from a refused one
    // (empty when it has none): only what its sender says of itself.
    std::string_view claimed_source() const { return msg_->claimed_source(); }
    // Whether that claim is as good as the bus makes it: a datagram that
    // the library took, signed when the reader holds a key (keyed).
    bool source_verified(bool keyed) const;
    std::string_view devType() const { return msg_->devType(); }
    std::string_view msgType() const { return msg_->msgType(); }
    std::string_view action() const { return msg_->action(); }
    std::string_view cipher() const { return msg_->cipher(); }
    json_object *body() const { return msg_->body(); }
    time_t timestamp() const { return msg_->timestamp(); }
    zorv::Targets targets() const { return msg_->targets(); }
    time_t alive_timeout() const { return msg_->alive_timeout(); }

    // The sender, as "address:port", and the datagram's size.
    std::string sender() const;
    std::size_t length() const { return msg_->length(); }
    // The library's refusal of the datagram (nothing when accepted).
    Refusal refusal() const { return {msg_->refusal(), msg_->sys_errno(), NotTaken::kTaken}; }
    // Its text, or "" when accepted.
    std::string reason() const { return refusal().text(); }
    // What the library logged of this datagram, joined with "; ", for
    // showing with --verbose: nothing the tool decides reads it.
    const std::string &log() const { return log_; }

    // Whether a verified message concerns device (Zorv_accept_msg).
    bool concerns(const zorv::Device &device) const { return device.accept(*msg_); }
    // The same for its cipher and age only, whoever it is for.
    bool acceptable_to(const zorv::Device &device) const;
    // Why a verified message does not concern device (not_taken), for
    // anyone when whoever is set.
    Refusal not_taken(const zorv::Device &device, bool whoever = false) const;

    // Zorv_guard_check; marks the message refused as a replay when false.
    bool passes(zorv::Guard &guard, const zorv::Device &device)
    {
        return device.replay_check(guard, *msg_);
    }

private:
    std::optional<zorv::Message> msg_;
    std::string log_;
    std::vector<zorv::Message> one_; // the batch that read() fills
};

} // namespace zorvtool
