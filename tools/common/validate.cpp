// SPDX-License-Identifier: MIT
// validate.cpp - checks of ports, groups, numbers, addresses, device types
// and ciphers.
#include "validate.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common.hpp"
#include "zorv.hpp"

namespace zorvtool {

namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A number in the shortest form that shows it: "60", "0.1", "3600".
std::string number_text(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

} // namespace

Problem port_problem(std::string_view value)
{
    long port = all_digits(value) && value.size() <= 5
                    ? std::strtol(std::string(value).c_str(), nullptr, 10)
                    : 0;
    if (port < 1 || port > 65535)
        return "a port is a number from 1 to 65535, not " + quoted(value);
    return {};
}

Problem group_problem(std::string_view value)
{
    std::string text(value);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 28) != 0xe)
            return quoted(value) + " is not a multicast group (224.0.0.0/4)";
        return {};
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (v6.s6_addr[0] != 0xff)
            return quoted(value) + " is not a multicast group (ff00::/8)";
        return {};
    }
    return "a group is an IPv4 (224.0.0.0/4) or IPv6 (ff00::/8) address in full, not " +
           quoted(value);
}

bool group_is_link_local(std::string_view group)
{
    in6_addr v6{};
    return inet_pton(AF_INET6, std::string(group).c_str(), &v6) == 1 && (v6.s6_addr[1] & 0x0f) <= 2;
}

Problem count_problem(std::string_view value)
{
    if (!all_digits(value) || value.size() > 9)
        return "a count is a whole number from 0 to 999999999, not " + quoted(value);
    return {};
}

Problem number_problem(std::string_view value, double min, double max, const char *unit)
{
    std::string text(value);
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    bool parsed = !text.empty() && end == text.c_str() + text.size() && errno == 0;
    if (!parsed || !std::isfinite(v) || v < min || v > max)
        return "must be " + std::string(unit) + " from " + number_text(min) + " to " +
               number_text(max) + ", not " + quoted(value.substr(0, 40));
    return {};
}

Problem address_problem(std::string_view addr)
{
    if (addr.size() != Zorv_ADDR_LEN)
        return "an address is 36 bytes, " + quoted(addr.substr(0, 80)) + " has " +
               std::to_string(addr.size());
    if (addr.find('\0') != std::string_view::npos)
        return "an address holds no NUL byte";
    return {};
}

Problem devtype_problem(std::string_view type)
{
    std::size_t dot = type.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == type.size())
        return "a device type is prefix.suffix, not " + quoted(type.substr(0, 80));
    return {};
}

Problem devtype_list_problem(std::string_view list)
{
    for (const std::string &type : split_list(list))
        if (Problem p = devtype_problem(type); !p.empty())
            return p;
    return {};
}

Problem cipher_problem(std::string_view name)
{
    if (!zorv::cipher_code(name))
        return "unknown cipher " + quoted(name.substr(0, 40)) + " (none or hmac-sha256)";
    return {};
}

Problem cipher_list_problem(const std::vector<std::string> &names)
{
    for (const std::string &name : names)
        if (Problem p = cipher_problem(name); !p.empty())
            return p;
    if (names.empty())
        return "no cipher given";
    return {};
}

void require(const Problem &problem, const std::string &what)
{
    if (!problem.empty())
        usage_error(what + ": " + problem);
}

uint32_t cipher_code_of(std::string_view name) { return zorv::cipher_code(name).value_or(0); }

uint32_t cipher_set_of(const std::vector<std::string> &names)
{
    uint32_t set = 0;
    for (const std::string &name : names)
        set |= cipher_code_of(name);
    return set;
}

std::string cipher_list_text(uint32_t set)
{
    std::string out;
    for (uint32_t code : {Zorv_CIPHER_NONE, Zorv_CIPHER_HMAC_SHA256})
        if ((set & code) != 0)
            out += (out.empty() ? "" : ",") + std::string(zorv::cipher_name(code));
    return out;
}

CLI::Validator validator(Problem (*check)(std::string_view))
{
    return CLI::Validator([check](std::string &value) { return check(value); }, "");
}

CLI::Validator number_validator(double min, double max, const char *unit)
{
    return CLI::Validator(
        [min, max, unit](std::string &value) { return number_problem(value, min, max, unit); }, "");
}

CLI::Validator cipher_list_validator()
{
    return CLI::Validator([](std::string &value) { return cipher_list_problem(split_list(value)); },
                          "");
}

} // namespace zorvtool
