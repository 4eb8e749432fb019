// SPDX-License-Identifier: MIT
// echoes.cpp - the messages that a federating bridge's bus carried lately.
#include "echoes.hpp"

#include <functional>

namespace zorvtool {

// Recognises a message that comes round again by a hash of its content, looked up in a table that
// forgets by age and by number. The key is made first, then given to heard, which records it, or
// to carried, which only asks. Each remembering also joins a queue trimmed from its front alone,
// so the times passed in must not run backwards.
uint64_t BusEchoes::key(std::string_view source, std::string_view msgType, std::string_view action,
                        const std::vector<std::string> &targets, json_object *body)
{
    // NUL cannot be in any of the names, and ends each.
    std::string text;
    for (std::string_view part : {source, msgType, action}) {
        text.append(part);
        text.push_back('\0');
    }
    for (const std::string &t : targets) {
        text.append(t);
        text.push_back(',');
    }
    text.push_back('\0');
    if (body != nullptr)
        text.append(json_object_to_json_string_ext(body, JSON_C_TO_STRING_PLAIN));
    return std::hash<std::string>{}(text);
}

bool BusEchoes::heard(uint64_t key, std::string_view sender, double now)
{
    expire(now);
    auto it = seen_.find(key);
    bool echo = it != seen_.end() && it->second.sender != sender;
    // An echo keeps the first sender: its copies stay echoes.
    remember(key, echo ? std::string_view(it->second.sender) : sender, now);
    return echo;
}

bool BusEchoes::carried(uint64_t key, std::string_view sender, double now)
{
    expire(now);
    auto it = seen_.find(key);
    return it != seen_.end() && it->second.sender == sender;
}

void BusEchoes::remember(uint64_t key, std::string_view sender, double now)
{
    Seen &s = seen_[key];
    // For an echo, sender is a view into this very string: it compares equal, so it is not
    // overwritten.
    if (s.sender != sender)
        s.sender = std::string(sender);
    s.at = now;
    order_.emplace_back(now, key);
    while (seen_.size() > capacity_ && !order_.empty()) {
        auto [at, k] = order_.front();
        order_.pop_front();
        if (auto it = seen_.find(k); it != seen_.end() && it->second.at == at)
            seen_.erase(it);
    }
}

void BusEchoes::expire(double now)
{
    while (!order_.empty() && order_.front().first < now - window_) {
        auto [at, k] = order_.front();
        order_.pop_front();
        // Remembered at 10 and again at 15, window 20: at 31 the first item goes, but the entry's
        // time is 15, so it stays.
        if (auto it = seen_.find(k); it != seen_.end() && it->second.at == at)
            seen_.erase(it);
    }
}

} // namespace zorvtool
