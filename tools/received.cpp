// SPDX-License-Identifier: MIT
// received.cpp - reading one datagram with its reason and sender.
#include "received.hpp"

#include <cstring>

#include "common.hpp"
#include "wire_text.hpp"

namespace zorvtool {

bool Received::read(const zorv::Bus &bus)
{
    msg_.reset();
    // A batch of one: the read that also tells the source a refused
    // datagram claims. Its vector keeps its room from read to read.
    one_.clear();
    logged([&] { return bus.read_msgs(one_, 1); }, &log_);
    msg_.emplace(std::move(one_.front()));
    return msg_->accepted();
}

bool Received::source_verified(bool keyed) const
{
    return msg_->accepted() && (msg_->cipher_flag() != Zorv_CIPHER_NONE || !keyed);
}

std::string Received::sender() const { return sender_text(msg_->sender(), msg_->sender_length()); }

std::string Received::reason() const
{
    if (msg_->accepted())
        return {};
    std::string text = msg_->refusal_text();
    if (msg_->refusal() == Zorv_REFUSED_RECEIVE)
        text += std::string(": ") + std::strerror(msg_->sys_errno());
    return text;
}

bool Received::acceptable_to(const zorv::Device &device) const
{
    static const zorv::Json everyone = zorv::Json::array();
    return Zorv_accept_msg(device.info(), everyone.get(), msg_->cipher_flag(), msg_->timestamp());
}

std::string Received::not_taken_reason(const zorv::Device &device) const
{
    if ((device.info()->enabledCiphers & msg_->cipher_flag()) == 0)
        return "cipher not accepted";
    if (!acceptable_to(device))
        return device.info()->timestampAge > 0 && msg_->timestamp() == 0 ? "no time stamp"
                                                                         : "too old";
    return "for other devices";
}

} // namespace zorvtool
