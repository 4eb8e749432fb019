// SPDX-License-Identifier: MIT
// config.cpp - reading a device configuration:
//   {"addr": "<36 bytes>", "devType": "sensor.temp", "alivePeriod": 30,
//    "vendorId": "...", "productId": "...", "version": "...", "parent": "...",
//    "url": "...", "unsupportedMethods": [..], "unsupportedNotifications": [..],
//    "enabledCiphers": ["none","hmac-sha256"], "sendCipher": "none",
//    "timestampAge": 0}
#include "config.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <json-c/linkhash.h>

#include "common.hpp"
#include "options.hpp"

namespace zorvtool {

namespace {

// Checks one configuration's keys against their types, naming the file.
class Reader {
public:
    // Only a reference to path and a borrowed root are kept, so both must outlive the Reader;
    // parse_device_config holds them for the whole of its run.
    Reader(json_object *root, const std::string &path) : root_(root), path_(path) {}

    // Being noreturn, it lets the typed getters below use a value straight after its check, with
    // no else branch.
    [[noreturn]] void fail(const std::string &key, const std::string &what) const
    {
        usage_error(path_ + ": \"" + key + "\" " + what);
    }

    // json-c reports a key whose value is JSON null as present, with a null pointer, so {"parent":
    // null} reads the same as no "parent" at all, and {"addr": null} ends as "is required".
    json_object *find(const char *key) const
    {
        json_object *value = nullptr;
        return json_object_object_get_ex(root_, key, &value) ? value : nullptr;
    }

    std::optional<std::string> string(const char *key) const
    {
        json_object *v = find(key);
        if (v == nullptr)
            return std::nullopt;
        if (!json_object_is_type(v, json_type_string))
            fail(key, "must be a string");
        return std::string(json_object_get_string(v),
                           static_cast<std::size_t>(json_object_get_string_len(v)));
    }

    // An absent key gives nullopt but [] gives an empty vector, and callers may tell the two
    // apart.
    std::optional<std::vector<std::string>> strings(const char *key) const
    {
        json_object *v = find(key);
        if (v == nullptr)
            return std::nullopt;
        if (!json_object_is_type(v, json_type_array))
            fail(key, "must be an array of strings");
        std::vector<std::string> out;
        for (std::size_t i = 0; i < json_object_array_length(v); ++i) {
            json_object *item = json_object_array_get_idx(v, i);
            // A null element has no string type either, so ["a", null] is refused before its
            // pointer is used.
            if (!json_object_is_type(item, json_type_string))
                fail(key, "must be an array of strings");
            out.emplace_back(json_object_get_string(item));
        }
        return out;
    }

    std::optional<int64_t> integer(const char *key, int64_t min, int64_t max) const
    {
        json_object *v = find(key);
        if (v == nullptr)
            return std::nullopt;
        // A number written with a fraction is a double to json-c: 30.0 is refused where 30 is
        // taken.
        if (!json_object_is_type(v, json_type_int))
            fail(key, "must be an integer");
        int64_t n = json_object_get_int64(v);
        if (n < min || n > max)
            fail(key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
        return n;
    }

private:
    json_object *root_;
    const std::string &path_;
};

// A new key has to be added here as well as read in parse_device_config, or files that use it are
// refused as unknown.
const char *const kKnownKeys[] = {
    "addr",
    "devType",
    "alivePeriod",
    "vendorId",
    "productId",
    "version",
    "parent",
    "url",
    "unsupportedMethods",
    "unsupportedNotifications",
    "enabledCiphers",
    "sendCipher",
    "timestampAge",
};

} // namespace

// Checks run from the outside in: syntax, the object itself, unknown keys, then each value. The
// first problem ends the reading, so one message names one fault.
DeviceFile parse_device_config(const std::string &text, const std::string &path)
{
    zorv::ParseError error;
    auto root = zorv::Json::parse(text, &error);
    if (!root)
        usage_error(path + ":" + std::to_string(line_of(text, error.offset)) + ": " + error.reason);
    // The parser takes any JSON value, such as a bare array; the loop over keys below needs an
    // object.
    if (!json_object_is_type(root->get(), json_type_object))
        usage_error(path + ": the configuration must be a JSON object");

    // The macro declares key and value itself. Names are compared with case, so "aliveperiod" is
    // reported instead of leaving the period silently at its default.
    json_object_object_foreach(root->get(), key, value)
    {
        (void)value;
        bool known = false;
        for (const char *k : kKnownKeys)
            known = known || std::strcmp(k, key) == 0;
        if (!known)
            usage_error(path + ": unknown key \"" + key + "\"");
    }

    Reader r(root->get(), path);
    DeviceFile f;
    zorv::DeviceConfig &c = f.config;
    auto addr = r.string("addr");
    if (!addr)
        r.fail("addr", "is required");
    // The size counts bytes, not characters: 34 ASCII characters and one two-byte character make
    // 36 and pass.
    if (addr->size() != Zorv_ADDR_LEN)
        r.fail("addr", "must be 36 bytes long, not " + std::to_string(addr->size()));
    c.addr = *addr;
    auto type = r.string("devType");
    if (!type)
        r.fail("devType", "is required");
    if (type->find('.') == std::string::npos)
        r.fail("devType", "must have the form prefix.suffix");
    c.devType = *type;
    // The range is checked before the cast, so the narrowing to 32 bits loses nothing. Without the
    // key the period is 30.
    c.alivemax = static_cast<uint32_t>(
        r.integer("alivePeriod", 1, std::numeric_limits<int32_t>::max()).value_or(30));
    c.vendorId = r.string("vendorId");
    c.productId = r.string("productId");
    c.version = r.string("version");
    c.parent = r.string("parent");
    c.url = r.string("url");
    c.unsupportedMethods = r.strings("unsupportedMethods");
    c.unsupportedNotifications = r.strings("unsupportedNotifications");
    // The list replaces the default set: it starts from 0 and each name ORs its code in, so a
    // repeated name changes nothing. An empty array leaves 0 and is refused.
    if (auto enabled = r.strings("enabledCiphers")) {
        c.enabledCiphers = 0;
        for (const std::string &name : *enabled) {
            auto code = zorv::cipher_code(name);
            if (!code)
                r.fail("enabledCiphers", "holds the unknown cipher \"" + name + "\"");
            c.enabledCiphers |= *code;
        }
        if (c.enabledCiphers == 0)
            r.fail("enabledCiphers", "must name at least one cipher");
        // The has_ flags record that the file spoke, which a value equal to the default could not
        // show; configured_device needs them to choose between the file and the defaults.
        f.has_enabled = true;
    }
    if (auto send = r.string("sendCipher")) {
        auto code = zorv::cipher_code(*send);
        if (!code)
            r.fail("sendCipher", "is the unknown cipher \"" + *send + "\"");
        c.sendCipher = *code;
        f.has_send = true;
    }
    // An explicit 0 still fills the optional, so it counts as given and sets has_age.
    if (auto age = r.integer("timestampAge", 0, std::numeric_limits<int64_t>::max())) {
        c.timestampAge = *age;
        f.has_age = true;
    }
    return f;
}

// Reading and parsing fail with different messages: a file that cannot be read is named with the
// reason from read_file, a bad one with the key or line concerned.
DeviceFile load_device_config(const std::string &path)
{
    std::string why;
    auto text = read_file(path, &why);
    if (!text)
        usage_error("config file " + path + ": " + why);
    return parse_device_config(*text, path);
}

} // namespace zorvtool
