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
#include "validate.hpp"

namespace zorvtool {

namespace {

// Checks one configuration's keys against their types, naming the file.
class Reader {
public:
    // Borrows both: the JSON tree and the path must outlive the reader, as they do in
    // parse_device_config.
    Reader(json_object *root, const std::string &path) : root_(root), path_(path) {}

    // Never returns, since usage_error throws; the methods below rely on that and go on after
    // their checks without an else.
    [[noreturn]] void fail(const std::string &key, const std::string &what) const
    {
        usage_error(path_ + ": \"" + key + "\" " + what);
    }

    // The usage error "path: "key": problem" unless problem is empty.
    void require(const Problem &problem, const std::string &key) const
    {
        zorvtool::require(problem, path_ + ": \"" + key + "\"");
    }

    // json-c holds a JSON null as a null pointer, so "url": null reads just like a key that is not
    // there: optional fields stay unset and a required one is reported as missing.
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

    // An absent key gives nullopt and [] gives an empty list; description_body depends on the
    // difference, leaving out the first and writing the second.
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
            // One item of another type, null included, refuses the whole list.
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
        // No conversion is made: "30" in quotes and 30.0 are both refused, only a plain 30 passes.
        if (!json_object_is_type(v, json_type_int))
            fail(key, "must be an integer");
        int64_t n = json_object_get_int64(v);
        // Both bounds are allowed values: with a minimum of 1, 1 passes and 0 fails.
        if (n < min || n > max)
            fail(key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
        return n;
    }

private:
    json_object *root_;
    const std::string &path_;
};

// A configuration is a few hundred bytes; far more is not one.
constexpr std::size_t kConfigFileLimit = 1 << 20;

// A key that read_identity or read_ciphers starts to read must be added here as well, or
// check_known_keys refuses each file that uses it.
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

namespace {

// Every key is one that the reader knows.
void check_known_keys(json_object *root, const std::string &path)
{
    // The first unknown key ends the command. Without this a misspelt optional key would be passed
    // over in silence: "alivePeriods": 5 would leave the period at its default of 30.
    json_object_object_foreach(root, key, value)
    {
        (void)value;
        bool known = false;
        for (const char *k : kKnownKeys)
            known = known || std::strcmp(k, key) == 0;
        if (!known)
            usage_error(path + ": unknown key \"" + key + "\"");
    }
}

// A required string, checked as the option that takes the same value.
std::string required_string(const Reader &r, const char *key, Problem (*check)(std::string_view))
{
    auto value = r.string(key);
    if (!value)
        r.fail(key, "is required");
    // The check runs only on a value that is there, so an absent key is reported as required and
    // not as malformed.
    r.require(check(*value), key);
    return *value;
}

// The address, the type and the description fields.
void read_identity(const Reader &r, zorv::DeviceConfig &c)
{
    c.addr = required_string(r, "addr", address_problem);
    c.devType = required_string(r, "devType", devtype_problem);
    // The range of 1 to 2147483647 is enforced before the cast, so the conversion to unsigned
    // loses nothing. A file without the key gets 30 seconds.
    c.alivemax = static_cast<uint32_t>(
        r.integer("alivePeriod", 1, std::numeric_limits<int32_t>::max()).value_or(30));
    // These fields get only a check of their type; those the file leaves out stay nullopt.
    c.vendorId = r.string("vendorId");
    c.productId = r.string("productId");
    c.version = r.string("version");
    c.parent = r.string("parent");
    c.url = r.string("url");
    c.unsupportedMethods = r.strings("unsupportedMethods");
    c.unsupportedNotifications = r.strings("unsupportedNotifications");
}

// The cipher settings, and which of them the file gave.
void read_ciphers(const Reader &r, DeviceFile &f)
{
    if (auto enabled = r.strings("enabledCiphers")) {
        // The names are checked before cipher_set_of turns them into a set, so a bad name ends in
        // a usage error that names the key.
        r.require(cipher_list_problem(*enabled), "enabledCiphers");
        f.config.enabledCiphers = cipher_set_of(*enabled);
        f.has_enabled = true;
    }
    if (auto send = r.string("sendCipher")) {
        r.require(cipher_problem(*send), "sendCipher");
        f.config.sendCipher = cipher_code_of(*send);
        f.has_send = true;
    }
    // has_age records that the key was given, whatever its value: an explicit 0 sets it, while an
    // absent key leaves both it and the configuration's own default alone.
    if (auto age = r.integer("timestampAge", 0, std::numeric_limits<int64_t>::max())) {
        f.config.timestampAge = *age;
        f.has_age = true;
    }
}

} // namespace

DeviceFile parse_device_config(const std::string &text, const std::string &path)
{
    zorv::ParseError error;
    auto root = zorv::Json::parse(text, &error);
    // The parser's byte offset becomes a line number: an error after two newlines in a.json is
    // reported as "a.json:3: " and the reason.
    if (!root)
        usage_error(path + ":" + std::to_string(line_of(text, error.offset)) + ": " + error.reason);
    // Text such as [] or 3 is valid JSON but has no keys; it must be turned away here, because the
    // loop over keys and the lookups need an object.
    if (!json_object_is_type(root->get(), json_type_object))
        usage_error(path + ": the configuration must be a JSON object");
    // Runs before the fields are read, so that "adr" written for "addr" is reported as an unknown
    // key rather than as a missing address.
    check_known_keys(root->get(), path);
    Reader r(root->get(), path);
    DeviceFile f;
    read_identity(r, f.config);
    read_ciphers(r, f);
    return f;
}

DeviceFile load_device_config(const std::string &path)
{
    std::string why;
    auto text = read_file(path, kConfigFileLimit, &why);
    if (!text)
        usage_error("config file " + path + ": " + why);
    // The name chosen here is a temporary that lives until the call returns, long enough for the
    // reader that refers to it.
    return parse_device_config(*text, path == "-" ? "standard input" : path);
}

} // namespace zorvtool
