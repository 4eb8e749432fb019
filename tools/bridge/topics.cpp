// SPDX-License-Identifier: MIT
// topics.cpp - topic levels from wire strings, and the bridge's topics.
#include "topics.hpp"

namespace zorvtool {

namespace {

// What every broker takes as it is inside a topic level: NATS refuses '.',
// ' ', '*' and '>' in MQTT topics (they are its subject syntax), and
// RabbitMQ turns '.' into a level and reads '*' and '#' as wildcards.
bool unreserved(unsigned char c)
{
    // Spelled-out ranges, unlike isalnum, do not depend on the locale and leave out every byte
    // above 127.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The parent of a prefix: everything before its last level.
std::optional<std::string_view> parent_of(std::string_view prefix)
{
    // "a/b/c" gives "a/b", while "zorv" has no parent. The result is a view into prefix and lives
    // no longer than its text.
    std::size_t slash = prefix.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    return prefix.substr(0, slash);
}

} // namespace

std::optional<std::string> topic_level(std::string_view raw)
{
    // The limit counts raw bytes: 64 bytes that all need escaping give a level of 192.
    if (raw.empty() || raw.size() > kMaxTopicName)
        return std::nullopt;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (char ch : raw) {
        // Where char is signed, a byte above 127 would be negative and c >> 4 would index before
        // kHex.
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            // '.' is 0x2E and becomes "%2E". '%' is itself escaped, to "%25", which keeps the
            // decoding unambiguous.
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

std::string site_problem(std::string_view site)
{
    if (site.empty())
        return "a site name cannot be empty";
    if (site.size() > kMaxTopicName)
        return "a site name has at most " + std::to_string(kMaxTopicName) + " bytes";
    // '.' is accepted here although unreserved() leaves it out, since site_level() escapes it.
    for (char ch : site)
        if (!unreserved(static_cast<unsigned char>(ch)) && ch != '.')
            return "a site name holds only letters, digits, '-', '.' and '_'";
    return {};
}

std::string prefix_problem(std::string_view prefix)
{
    if (prefix.empty())
        return "a topic prefix cannot be empty";
    if (prefix.size() > 512)
        return "a topic prefix has at most 512 bytes";
    if (prefix.front() == '$')
        return "topics starting with '$' are the broker's";
    if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos)
        return "a topic prefix has no empty level";
    for (char ch : prefix)
        if (ch == '+' || ch == '#' || ch == '\0')
            return "a topic prefix holds no wildcard and no NUL";
    return {};
}

std::string prefix_warning(std::string_view prefix)
{
    // '%' passes because an escaped site level may be part of the prefix, as in "zorv/hall%2E1".
    // Only the first doubtful character is named.
    for (char ch : prefix)
        if (ch != '/' && ch != '%' && !unreserved(static_cast<unsigned char>(ch)))
            return std::string("'") + ch +
                   "' in the topic prefix: NATS refuses '.', ' ', '*' and '>' in topics, and "
                   "RabbitMQ reads '.' as a level and '*' as a wildcard";
    return {};
}

// Gives "" for an empty or overlong name, both of which site_problem() refuses, so check with that
// first.
std::string site_level(std::string_view site) { return topic_level(site).value_or(""); }

// Members are initialized in the order of their declaration: prefix must stay first in the struct,
// since the others are built from it and p has been moved from.
Topics::Topics(std::string p)
    : prefix(std::move(p)), status(prefix + "/bridge/status"), error(prefix + "/bridge/error"),
      counters(prefix + "/bridge/counters"), heartbeat(prefix + "/bridge/heartbeat"),
      send(prefix + "/send")
{
}

std::optional<std::string> Topics::message(std::string_view source, std::string_view msgType,
                                           std::string_view action) const
{
    // Each part is escaped alone, before the join: a msgType "a/b" becomes "a%2Fb", so exactly
    // three levels follow "/msg/".
    auto s = topic_level(source);
    auto t = topic_level(msgType);
    auto a = topic_level(action);
    if (!s || !t || !a)
        return std::nullopt;
    return prefix + "/msg/" + *s + "/" + *t + "/" + *a;
}

std::optional<std::string> Topics::device(std::string_view addr) const
{
    auto a = topic_level(addr);
    if (!a)
        return std::nullopt;
    return prefix + "/device/" + *a;
}

bool Topics::is_device(std::string_view topic) const
{
    std::string head = prefix + "/device/";
    // The address must not be empty, and no further '/' may follow it, which keeps out the
    // availability topics below a device.
    return topic.size() > head.size() && topic.substr(0, head.size()) == head &&
           topic.find('/', head.size()) == std::string_view::npos;
}

std::optional<std::string> Topics::availability(std::string_view addr) const
{
    auto d = device(addr);
    if (!d)
        return std::nullopt;
    return *d + "/availability";
}

std::optional<std::string> federation_filter(std::string_view prefix)
{
    auto parent = parent_of(prefix);
    if (!parent)
        return std::nullopt;
    // The '+' matches the bridge's own site level too: "zorv/hall" gives "zorv/+/msg/#", which
    // covers zorv/hall/msg/ as well.
    return std::string(*parent) + "/+/msg/#";
}

std::optional<std::string> federated_site(std::string_view topic, std::string_view prefix)
{
    auto parent = parent_of(prefix);
    // The size test must come first, as it keeps topic[parent->size()] within the topic.
    if (!parent || topic.size() <= parent->size() + 1 ||
        topic.substr(0, parent->size()) != *parent || topic[parent->size()] != '/')
        return std::nullopt;
    std::string_view rest = topic.substr(parent->size() + 1);
    std::size_t slash = rest.find('/');
    // With the prefix "zorv/lab", "zorv/hall/msg/x" leaves "hall/msg/x": slash is 4, the five
    // bytes from there are "/msg/", and the site is "hall". It is returned as it stands in the
    // topic, still escaped.
    if (slash == std::string_view::npos || slash == 0 || rest.substr(slash, 5) != "/msg/")
        return std::nullopt;
    return std::string(rest.substr(0, slash));
}

} // namespace zorvtool
