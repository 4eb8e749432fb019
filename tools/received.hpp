// SPDX-License-Identifier: MIT
// received.hpp - one datagram read with Zorv_read_msg: the message when it
// was accepted, why not when it was refused, and who sent it either way.
#pragma once

#include <string>
#include <string_view>

#include "zorv.hpp"

namespace zorvtool {

class Received {
public:
    Received() = default;
    ~Received() { Zorv_msg_release(&msg_); }
    Received(const Received &) = delete;
    Received &operator=(const Received &) = delete;

    // Reads the next datagram of bus (dropping the one held before); true
    // when the library accepted it. The library's log lines for it are
    // kept in log().
    bool read(const zorv::Bus &bus);

    bool accepted() const { return msg_.jmsg != nullptr; }
    // Only for an accepted message.
    std::string_view source() const { return text(msg_.source); }
    std::string_view devType() const { return text(msg_.devType); }
    std::string_view msgType() const { return text(msg_.msgType); }
    std::string_view action() const { return text(msg_.action); }
    std::string_view cipher() const { return text(msg_.cipher); }
    uint32_t cipher_flag() const { return msg_.cipher_flag; }
    time_t timestamp() const { return msg_.timestamp; }
    zorv::Targets targets() const { return zorv::Targets(msg_.jtargets); }
    json_object *json() const { return msg_.jmsg; }
    json_object *body() const;
    time_t alive_timeout() const { return Zorv_read_aliveTimeout(msg_.jmsg); }

    // The sender, as "address:port", and the datagram's size.
    std::string sender() const;
    std::size_t length() const { return msg_.length; }
    // The library's short reason for a refusal, or "" when accepted.
    std::string reason() const;
    // The library's log lines for this datagram, joined with "; ".
    const std::string &log() const { return log_; }

    // Zorv_accept_msg for device: whether a verified message concerns it.
    bool concerns(const zorv::Device &device) const;
    // The same for its cipher and age only, whoever it is for.
    bool acceptable_to(const zorv::Device &device) const;
    // Why a verified message does not concern device: "cipher not
    // accepted", "no time stamp", "too old" or "for other devices".
    std::string not_taken_reason(const zorv::Device &device) const;

    // Zorv_replay_check; marks the message refused as a replay when false.
    bool passes(Zorv_replay_t &guard, const zorv::Device &device)
    {
        return Zorv_replay_check(&guard, device.info(), &msg_);
    }
    // Zorv_reply_standard for device.
    bool reply_standard(const zorv::Bus &bus, const zorv::Device &device) const
    {
        return Zorv_reply_standard(bus.info(), device.info(), &msg_);
    }
    const Zorv_msg_t &record() const { return msg_; }

private:
    static std::string_view text(const char *s) { return s == nullptr ? "" : s; }

    Zorv_msg_t msg_{};
    std::string log_;
};

} // namespace zorvtool
