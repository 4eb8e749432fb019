// SPDX-License-Identifier: MIT
// homeassistant.cpp - Home Assistant discovery configurations.
#include "homeassistant.hpp"

#include "common.hpp"
#include "wire_text.hpp"
#include "zorv.h"

namespace zorvtool {

namespace {

// Turns a device's state, or the bridge's own identity, into pairs of topic and JSON payload;
// sending them is left to the caller. A device gives two entities that carry the same device
// entry, whose identifier joins them in Home Assistant and whose via_device must equal the
// identifier in the bridge's own configuration. Topics and unique ids are all built from ha_id, so
// changing it renames every entity and leaves the old retained topics behind. The small helpers
// return either borrowed or new json-c references, and a new one must be added to a parent exactly
// once.
json_object *member(json_object *obj, const char *key)
{
    // The value is borrowed from obj and must not be released. A member that is JSON null looks
    // the same as one that is absent.
    json_object *value = nullptr;
    return json_object_object_get_ex(obj, key, &value) ? value : nullptr;
}

void put(json_object *o, const char *key, const std::string &value)
{
    // json_object_object_add takes over the reference, hence the release().
    json_object_object_add(o, key, zorv::Json::string(value).release());
}

// What a description may put into one field of Home Assistant's device
// entry: a name, a model, a version, not a page of text.
constexpr std::size_t kMaxHaField = 64;

// A string member of a description, "" when there is none; at most
// kMaxHaField bytes of it.
std::string description_string(json_object *from, const char *key)
{
    json_object *v = member(from, key);
    // Without the type test, json-c would write a number or an object out as text.
    if (v == nullptr || !json_object_is_type(v, json_type_string))
        return {};
    return std::string(utf8_prefix(
        {json_object_get_string(v), static_cast<std::size_t>(json_object_get_string_len(v))},
        kMaxHaField));
}

// A string member of a description, copied (capped) when present.
void copy_string(json_object *from, const char *key, json_object *to, const char *as)
{
    // An empty string is left out just as a missing one is, so Home Assistant gets no blank field.
    std::string v = description_string(from, key);
    if (!v.empty())
        put(to, as, v);
}

// Who made the configuration, as Home Assistant shows it.
json_object *origin()
{
    // Made anew for each configuration, because the parent that it is added to takes it over.
    json_object *o = json_object_new_object();
    put(o, "name", "zorv bridge");
    put(o, "sw_version", Zorv_version());
    return o;
}

json_object *availability(const std::string &topic)
{
    json_object *a = json_object_new_object();
    put(a, "topic", topic);
    put(a, "payload_available", "online");
    put(a, "payload_not_available", "offline");
    return a;
}

// The last eight bytes keep names short: "0123456789ab" gives "456789ab". Names may therefore
// coincide; identifiers use the whole address.
std::string tail(const std::string &addr)
{
    return addr.size() > 8 ? addr.substr(addr.size() - 8) : addr;
}

} // namespace

std::string ha_id(const std::string &raw)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (char ch : raw) {
        // Unsigned, as a byte from 0x80 up could be negative as a char and would index kHex out of
        // range.
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-') {
            out += ch;
        } else {
            // The underscore is itself escaped, so two addresses never share an identifier: "a:b"
            // gives "a_3ab" and "a_b" gives "a_5fb".
            out += '_';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

// Only a reference to topics is kept, so it must outlive this object.
HomeAssistant::HomeAssistant(std::string prefix, const std::string &bridge_addr, std::string site,
                             const Topics &topics)
    : prefix_(std::move(prefix)), bridge_id_("zorv_" + ha_id(bridge_addr)), site_(std::move(site)),
      topics_(topics)
{
}

// The order is fixed: device() takes the first topic for connectivity and the second for last
// heard. The address alone is enough, so a device's entries can be removed without its state.
std::vector<std::string> HomeAssistant::device_topics(const std::string &addr) const
{
    std::string node = "zorv_" + ha_id(addr);
    return {prefix_ + "/binary_sensor/" + node + "/connectivity/config",
            prefix_ + "/sensor/" + node + "/last_heard/config"};
}

std::vector<HaConfig> HomeAssistant::device(const DeviceState &d) const
{
    auto object_topic = topics_.device(d.address);
    auto availability_topic = topics_.availability(d.address);
    // Both configurations or none: each needs the availability topic, and the second the object
    // topic too.
    if (!object_topic || !availability_topic)
        return {};
    std::string id = "zorv_" + ha_id(d.address);
    // Called once per configuration, since each JSON tree must own its copy.
    auto entry = [&] {
        json_object *dev = json_object_new_object();
        json_object *ids = json_object_new_array();
        json_object_array_add(ids, zorv::Json::string(id).release());
        json_object_object_add(dev, "identifiers", ids);
        json_object *desc = d.description.get();
        // The product names the device when the description has one, else its type does: type
        // "lamp", address "0123456789ab" and site "home" give "lamp 456789ab (home)".
        std::string kind = description_string(desc, "productId");
        if (kind.empty())
            kind = utf8_prefix(d.type, kMaxHaField);
        put(dev, "name", kind + " " + tail(d.address) + " (" + site_ + ")");
        copy_string(desc, "vendorId", dev, "manufacturer");
        copy_string(desc, "productId", dev, "model");
        copy_string(desc, "version", dev, "sw_version");
        put(dev, "via_device", bridge_id_);
        return dev;
    };
    std::vector<std::string> topics = device_topics(d.address);
    std::vector<HaConfig> out;

    // Connected or not: the device's own availability is the state, and the
    // entity is unavailable while the bridge is (it could not tell).
    zorv::Json conn = zorv::Json::object();
    put(conn.get(), "name", "Connectivity");
    put(conn.get(), "unique_id", id + "_connectivity");
    put(conn.get(), "device_class", "connectivity");
    put(conn.get(), "entity_category", "diagnostic");
    // The words for on and off below must be those published on the availability topic, or the
    // state stays unknown.
    put(conn.get(), "state_topic", *availability_topic);
    put(conn.get(), "payload_on", "online");
    put(conn.get(), "payload_off", "offline");
    json_object *conn_av = json_object_new_array();
    json_object_array_add(conn_av, availability(topics_.status));
    json_object_object_add(conn.get(), "availability", conn_av);
    json_object_object_add(conn.get(), "qos", json_object_new_int(1));
    json_object_object_add(conn.get(), "device", entry());
    json_object_object_add(conn.get(), "origin", origin());
    out.emplace_back(topics[0], utf8_json(conn.dump(kJsonFlags)));

    // When it was last heard, from its object; available while both the
    // bridge and the device are.
    zorv::Json seen = zorv::Json::object();
    put(seen.get(), "name", "Last heard");
    put(seen.get(), "unique_id", id + "_last_heard");
    put(seen.get(), "device_class", "timestamp");
    put(seen.get(), "entity_category", "diagnostic");
    put(seen.get(), "state_topic", *object_topic);
    // The state topic carries a whole JSON object; the template picks the one member that serves
    // as the timestamp.
    put(seen.get(), "value_template", "{{ value_json.lastHeardUtc }}");
    // The same object again, so that its other members show as attributes of the entity.
    put(seen.get(), "json_attributes_topic", *object_topic);
    json_object *seen_av = json_object_new_array();
    json_object_array_add(seen_av, availability(topics_.status));
    json_object_array_add(seen_av, availability(*availability_topic));
    json_object_object_add(seen.get(), "availability", seen_av);
    // Without "all", Home Assistant goes by the latest message on either topic, and a device's
    // "online" could hide that the bridge is offline.
    put(seen.get(), "availability_mode", "all");
    json_object_object_add(seen.get(), "qos", json_object_new_int(1));
    json_object_object_add(seen.get(), "device", entry());
    json_object_object_add(seen.get(), "origin", origin());
    out.emplace_back(topics[1], utf8_json(seen.dump(kJsonFlags)));
    return out;
}

// No availability is given here: the status topic is already the state, so a stopped bridge shows
// as disconnected rather than unavailable.
HaConfig HomeAssistant::bridge() const
{
    zorv::Json c = zorv::Json::object();
    put(c.get(), "name", "Connectivity");
    put(c.get(), "unique_id", bridge_id_ + "_connectivity");
    put(c.get(), "device_class", "connectivity");
    put(c.get(), "entity_category", "diagnostic");
    put(c.get(), "state_topic", topics_.status);
    put(c.get(), "payload_on", "online");
    put(c.get(), "payload_off", "offline");
    json_object_object_add(c.get(), "qos", json_object_new_int(1));
    json_object *dev = json_object_new_object();
    json_object *ids = json_object_new_array();
    // The same string that devices give as via_device; if the two differ, Home Assistant cannot
    // link them.
    json_object_array_add(ids, zorv::Json::string(bridge_id_).release());
    json_object_object_add(dev, "identifiers", ids);
    put(dev, "name", "zorv bridge " + site_);
    put(dev, "manufacturer", "zorv");
    put(dev, "model", "bridge");
    put(dev, "sw_version", Zorv_version());
    json_object_object_add(c.get(), "device", dev);
    json_object_object_add(c.get(), "origin", origin());
    return {prefix_ + "/binary_sensor/" + bridge_id_ + "/connectivity/config", c.dump(kJsonFlags)};
}

} // namespace zorvtool
