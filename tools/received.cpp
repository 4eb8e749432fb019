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
    {
        LibraryNote note(&log_);
        bus.read_msgs(one_, 1);
    }
    msg_.emplace(std::move(one_.front()));
    return msg_->accepted();
}

bool Received::source_verified(bool keyed) const
{
    return msg_->accepted() && (msg_->cipher_flag() != Zorv_CIPHER_NONE || !keyed);
}

std::string Received::sender() const { return sender_text(msg_->sender(), msg_->sender_length()); }

std::string Refusal::text() const
{
    if (refusal == Zorv_REFUSED_NOTHING)
        return not_taken_text(not_taken);
    std::string text = Zorv_refusal_text(refusal);
    if (refusal == Zorv_REFUSED_RECEIVE)
        text += std::string(": ") + std::strerror(sys_errno);
    return text;
}

bool Received::acceptable_to(const zorv::Device &device) const
{
    return zorvtool::not_taken(device.info(), nullptr, msg_->cipher_flag(), msg_->timestamp()) ==
           NotTaken::kTaken;
}

Refusal Received::not_taken(const zorv::Device &device, bool whoever) const
{
    return {Zorv_REFUSED_NOTHING, 0,
            zorvtool::not_taken(device.info(), whoever ? nullptr : msg_->targets().get(),
                                msg_->cipher_flag(), msg_->timestamp())};
}

} // namespace zorvtool
