// SPDX-License-Identifier: MIT
// received.cpp - reading one datagram with its reason and sender.
#include "received.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <json-c/json_tokener.h>
#include <json-c/linkhash.h>

#include "common.hpp"
#include "saturating.hpp"
#include "wire_text.hpp"

namespace zorvtool {

namespace {

// Lets every infinite double of value be written by json-c's own
// serializer: the library then writes it as null, as it writes those of
// the trees it reads (a rewritten view writes them as 1e999).
void infinities_as_null(json_object *value)
{
    switch (json_object_get_type(value)) {
    case json_type_double:
        if (std::isinf(json_object_get_double(value)))
            json_object_set_serializer(value, nullptr, nullptr, nullptr);
        break;
    case json_type_array:
        for (std::size_t i = 0, n = json_object_array_length(value); i < n; ++i)
            infinities_as_null(json_object_array_get_idx(value, i));
        break;
    case json_type_object: {
        json_object_iter it;
        json_object_object_foreachC(value, it) infinities_as_null(it.val);
        break;
    }
    default:
        break;
    }
}

// The tree of a text that the library handed out as standard JSON, its
// numbers written as the library writes those of the trees it reads.
zorv::Json tree_of(std::string_view text)
{
    zorv::Json tree = zorv::Json::adopt(json_tokener_parse(std::string(text).c_str()));
    infinities_as_null(tree.get());
    Zorv_json_standardize(tree.get());
    return tree;
}

} // namespace

void Received::forget()
{
    body_tree_.reset();
    targets_tree_.reset();
    body_parsed_ = false;
}

bool Received::read(const zorv::Bus &bus)
{
    forget();
    {
        LibraryNote note(&log_);
        bus.read_view(view_);
    }
    rec_ = *view_.record();
    return accepted();
}

void Received::adopt(const Zorv_view_t &view)
{
    forget();
    rec_ = view;
    log_.clear();
}

json_object *Received::body() const
{
    if (!body_parsed_) {
        body_parsed_ = true;
        if (auto text = body_text())
            body_tree_ = tree_of(*text);
    }
    return body_tree_.get();
}

std::optional<std::string_view> Received::body_text() const
{
    if (!accepted() || rec_.body == nullptr)
        return std::nullopt;
    return std::string_view(rec_.body, rec_.body_length);
}

time_t Received::timestamp() const { return zorv::shared::clamp_to_time(rec_.timestamp); }

zorv::Targets Received::targets() const
{
    if (!targets_tree_ && accepted() && rec_.targets != nullptr)
        targets_tree_ = tree_of(std::string_view(rec_.targets, rec_.targets_length));
    return zorv::Targets(targets_tree_.get());
}

time_t Received::alive_timeout() const
{
    return zorv::shared::clamp_to_time(Zorv_view_aliveTimeout(&rec_));
}

bool Received::source_verified(bool keyed) const
{
    return accepted() && (rec_.cipher_flag != Zorv_CIPHER_NONE || !keyed);
}

std::string Received::sender() const { return sender_text(rec_.sender, rec_.senderlen); }

std::string Refusal::text() const
{
    if (refusal == Zorv_REFUSED_NOTHING)
        return not_taken_text(not_taken);
    std::string text = Zorv_refusal_text(refusal);
    if (refusal == Zorv_REFUSED_RECEIVE)
        text += std::string(": ") + std::strerror(sys_errno);
    return text;
}

std::string Refusal::label() const
{
    return refusal == Zorv_REFUSED_NOTHING ? not_taken_text(not_taken) : Zorv_refusal_text(refusal);
}

bool Received::acceptable_to(const zorv::Device &device) const
{
    return zorvtool::not_taken(device.info(), rec_.cipher_flag, timestamp()) == NotTaken::kTaken;
}

Refusal Received::not_taken(const zorv::Device &device) const
{
    return {Zorv_REFUSED_NOTHING, 0,
            zorvtool::not_taken(device.info(), rec_.cipher_flag, timestamp())};
}

} // namespace zorvtool
