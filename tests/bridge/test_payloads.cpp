// SPDX-License-Identifier: MIT
// The bridge's topic levels and payload checks, without bus or broker:
// what a wire string becomes in a topic, and which payloads from the broker
// are refused and why.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/devices.hpp"
#include "bridge/echoes.hpp"
#include "bridge/federation.hpp"
#include "bridge/homeassistant.hpp"
#include "bridge/payloads.hpp"
#include "bridge/topics.hpp"
#include "private_bus.hpp"

#ifndef ZORV_CORPUS_DIR
#error "ZORV_CORPUS_DIR must name the JSONTestSuite corpus"
#endif

using namespace zorvtool;

namespace {

// One raw wire string and the topic level expected for it; an empty `level` means that
// `topic_level` must refuse the string.
struct LevelCase {
    // Passed to googletest as part of the parameter, whose test names must be unique within the
    // suite and made of letters, digits and underscores.
    const char *name;
    std::string raw;
    std::optional<std::string> level;
};

class TopicLevel : public testing::TestWithParam<LevelCase> {};

// Checks the exact result first, then the property behind it, so a new case with a wrong expected
// value still can't let a separator through.
TEST_P(TopicLevel, EscapesEverySeparatorAndWildcardOrRefuses)
{
    const LevelCase &c = GetParam();
    EXPECT_EQ(topic_level(c.raw), c.level);
    // The explicit length 8 keeps the trailing NUL in the searched set; built from the bare
    // literal, the string would end before it.
    if (auto l = topic_level(c.raw)) {
        // The separators and wildcards of MQTT, NATS and RabbitMQ.
        EXPECT_EQ(l->find_first_of(std::string("/+#.*> \0", 8)), std::string::npos);
        for (char ch : *l)
            EXPECT_TRUE(static_cast<unsigned char>(ch) < 0x80 && ch != '\0');
    }
}

// Escapes work byte by byte, so the two bytes of "\xc3\xa9" become "%C3%A9" and invalid UTF-8
// needs no special path. '%' is escaped too: otherwise the raw strings "a.b" and "a%2Eb" would
// share one level. The last three cases fix the accepted raw length at 1 to 64 bytes.
INSTANTIATE_TEST_SUITE_P(
    Bridge, TopicLevel,
    testing::Values(LevelCase{"plain", "sensor_temp-1", "sensor_temp-1"},
                    LevelCase{"dot", "sensor.temp", "sensor%2Etemp"},
                    LevelCase{"nats_wildcards", "a*b>", "a%2Ab%3E"},
                    LevelCase{"tilde", "~x", "%7Ex"},
                    LevelCase{"address", "0000d000-0000-4000-8000-000000000001",
                              "0000d000-0000-4000-8000-000000000001"},
                    LevelCase{"slash", "a/b", "a%2Fb"}, LevelCase{"plus", "+", "%2B"},
                    LevelCase{"hash", "#", "%23"},
                    LevelCase{"nul", std::string("a\0b", 3), "a%00b"},
                    LevelCase{"percent", "100%", "100%25"}, LevelCase{"space", "a b", "a%20b"},
                    LevelCase{"dollar", "$SYS", "%24SYS"}, LevelCase{"utf8", "\xc3\xa9", "%C3%A9"},
                    LevelCase{"invalid_utf8", "\xff\xfe", "%FF%FE"},
                    LevelCase{"longest", std::string(64, 'x'), std::string(64, 'x')},
                    LevelCase{"too_long", std::string(65, 'x'), std::nullopt},
                    LevelCase{"empty", "", std::nullopt}),
    zorv_test::case_name);

// The checks return text, empty when there is nothing to say. A problem and a warning are separate
// answers: a site or prefix with a problem is unusable, while a '.' or a space in a prefix draws a
// warning.
TEST(BridgeTopics, SitesAndPrefixes)
{
    EXPECT_EQ(site_problem("site-1.b_c"), "");
    for (const char *bad : {"", "a/b", "a+", "a#", "a b", "caf\xc3\xa9"})
        EXPECT_NE(site_problem(bad), "") << bad;
    EXPECT_NE(site_problem(std::string(65, 'a')), "");
    // A site with '.' is taken, and its level encoded like any wire string.
    EXPECT_EQ(site_level("hall.1"), "hall%2E1");
    EXPECT_EQ(site_level("hall-1"), "hall-1");
    // A prefix already written in escaped form passes without a warning, so '%' itself must not
    // count as suspicious.
    EXPECT_EQ(prefix_warning("zorv/hall%2E1"), "");
    EXPECT_NE(prefix_warning("zorv/hall.1"), "");
    EXPECT_NE(prefix_warning("zorv/a b"), "");
    EXPECT_EQ(prefix_problem("zorv/site"), "");
    EXPECT_EQ(prefix_problem("home"), "");
    for (const char *bad : {"", "/zorv", "zorv/", "a//b", "a/+/b", "a/#", "$SYS/x"})
        EXPECT_NE(prefix_problem(bad), "") << bad;
}

TEST(BridgeTopics, FederationFilterAndSites)
{
    // The last level of the prefix is taken as the site and replaced by '+': "plant/zorv/a"
    // listens on "plant/zorv/+/msg/#". A one-level prefix leaves no parent to share with other
    // sites, hence no filter.
    EXPECT_EQ(federation_filter("zorv/a"), "zorv/+/msg/#");
    EXPECT_EQ(federation_filter("plant/zorv/a"), "plant/zorv/+/msg/#");
    EXPECT_EQ(federation_filter("zorv"), std::nullopt);
    EXPECT_EQ(federated_site("zorv/b/msg/x/notify/alive", "zorv/a"), "b");
    // The bridge's own site is returned like any other, so a caller that must not take back its
    // own messages has to compare the result itself.
    EXPECT_EQ(federated_site("zorv/a/msg/x/notify/alive", "zorv/a"), "a");
    EXPECT_EQ(federated_site("zorv/b/device/x", "zorv/a"), std::nullopt);
    EXPECT_EQ(federated_site("other/b/msg/x", "zorv/a"), std::nullopt);
    // The shared parent must match as a whole level; a plain comparison of leading characters
    // would accept "zorvx".
    EXPECT_EQ(federated_site("zorvx/b/msg/x", "zorv/a"), std::nullopt);
    Topics t("zorv/a");
    EXPECT_EQ(t.message("0000d000-0000-4000-8000-000000000001", "notify", "a/b#"),
              "zorv/a/msg/0000d000-0000-4000-8000-000000000001/notify/a%2Fb%23");
    // An empty action has no topic level, and one level refused means no topic at all rather than
    // one with an empty level.
    EXPECT_EQ(t.message("0000d000-0000-4000-8000-000000000001", "notify", ""), std::nullopt);
}

// Exactly 36 bytes, the length that the target check demands.
constexpr const char *kAddr = "0000d000-0000-4000-8000-000000000001";

TEST(BridgeSend, AcceptsTheFourMembers)
{
    std::string why;
    auto out = parse_send(std::string(R"({"msgType":"request","action":"getDescription",)") +
                              R"("targets":[")" + kAddr + R"("],"body":{"a":[1,{"b":2}]}})",
                          &why);
    ASSERT_TRUE(out) << why;
    EXPECT_EQ(out->msgType, "request");
    EXPECT_EQ(out->action, "getDescription");
    ASSERT_EQ(out->targets.size(), 1u);
    EXPECT_EQ(out->targets[0], kAddr);
    EXPECT_EQ(out->body.dump(), R"({"a":[1,{"b":2}]})");
    // Targets and body are optional: left out, they give an empty list and a null body, not a
    // refusal.
    auto bare = parse_send(R"({"msgType":"notify","action":"x"})", &why);
    ASSERT_TRUE(bare) << why;
    EXPECT_TRUE(bare->targets.empty());
    EXPECT_FALSE(bare->body);
}

// Text past ASCII goes to the bus as it came: a room's name in its own
// language, the sign of a unit.
TEST(BridgeSend, TakesTextThatIsNotAscii)
{
    std::string why;
    auto out = parse_send(R"({"msgType":"request","action":"rename.küche",)"
                          R"("body":{"name":"Küche","unit":"°C","€":["𝄞"]}})",
                          &why);
    ASSERT_TRUE(out) << why;
    EXPECT_EQ(out->action, "rename.küche");
    EXPECT_EQ(out->body.dump(), R"({"name":"Küche","unit":"°C","€":["𝄞"]})");
}

// A payload that `parse_send` must refuse, with a fragment of the reason; the rest of the wording
// may change freely.
struct Refused {
    const char *name;
    std::string payload;
    const char *reason;
};

class SendRefused : public testing::TestWithParam<Refused> {};

TEST_P(SendRefused, WithItsReason)
{
    std::string why;
    EXPECT_FALSE(parse_send(GetParam().payload, &why));
    EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
}

// Repeats one address n times, so duplicates count towards the limit. Even 257 of them take about
// 10,000 bytes, below the size limit, so the count is what gets refused.
std::string many_targets(std::size_t n)
{
    std::string t;
    for (std::size_t i = 0; i < n; ++i)
        t += std::string(i ? "," : "") + "\"" + kAddr + "\"";
    return R"({"msgType":"request","action":"x","targets":[)" + t + "]}";
}

// A payload nested levels deep: the payload itself and a chain of bodies.
std::string nested(int levels)
{
    // The payload is level 1, so the loop wraps one time less than `levels`: for 3 it builds
    // {"a":{"a":1}}. At least 2 is needed for the body to be an object.
    std::string body = "1";
    for (int i = 1; i < levels; ++i)
        body = R"({"a":)" + body + "}";
    return R"({"msgType":"notify","action":"x","body":)" + body + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, SendRefused,
    testing::Values(
        Refused{"empty", "", "not JSON"}, Refused{"garbage", "\x01\x02", "not JSON"},
        Refused{"string", R"("x")", "a JSON object"},
        Refused{"no_msgType", R"({"action":"x"})", R"("msgType" must be a string)"},
        Refused{"long_action", R"({"msgType":"a","action":")" + std::string(65, 'x') + "\"}",
                "1 to 64 bytes"},
        Refused{"nul", R"({"msgType":"a\u0000","action":"x"})", "no NUL"},
        Refused{"unknown", R"({"msgType":"a","action":"x","cipher":"none"})", "unknown member"},
        Refused{"target_number", R"({"msgType":"a","action":"x","targets":[1]})",
                "36-byte address"},
        Refused{"too_many_targets", many_targets(257), "at most 256"},
        Refused{"body_string", R"({"msgType":"a","action":"x","body":"b"})", "an object"},
        Refused{"too_deep", nested(kMaxSendDepth + 1), "at most 16 nested levels"},
        Refused{"too_big", std::string(kMaxSendPayload + 1, ' '), "more than 16384"},
        Refused{"two_values", R"({"msgType":"a","action":"x"}{})", "not JSON"},
        Refused{"cut", R"({"msgType":"notify","action":"pro)", "not JSON"},
        Refused{"trailing_text", R"({"msgType":"notify","action":"probe"} x)", "not JSON"},
        Refused{"array", R"(["notify","probe"])", "must be a JSON object"},
        Refused{"no_action", R"({"msgType":"notify"})", R"("action" must be a string)"},
        Refused{"number_action", R"({"msgType":"notify","action":7})",
                R"("action" must be a string)"},
        Refused{"empty_msgType", R"({"msgType":"","action":"probe"})", "1 to 64 bytes"},
        Refused{"nul_in_action", R"({"msgType":"notify","action":"pro\u0000be"})", "no NUL"},
        Refused{"source_member", R"({"msgType":"notify","action":"probe","source":"x"})",
                "unknown member"},
        Refused{"targets_not_array", R"({"msgType":"notify","action":"probe","targets":"all"})",
                R"("targets" must be an array)"},
        Refused{"short_target", R"({"msgType":"notify","action":"probe","targets":["abc"]})",
                "not a 36-byte address"},
        Refused{"body_array", R"({"msgType":"notify","action":"probe","body":[1]})",
                R"("body" must be an object)"}),
    zorv_test::case_name);

TEST(BridgeSend, LimitsAreInclusive)
{
    std::string why;
    EXPECT_TRUE(parse_send(many_targets(256), &why)) << why;
    EXPECT_TRUE(parse_send(nested(kMaxSendDepth), &why)) << why;
}

// A message nested depth arrays and objects deep in all (the outermost
// object, the body and its arrays), as a federated payload or as the
// datagram it becomes on the bus.
std::string nested_message(int depth, bool federated)
{
    std::string body = "{\"a\":";
    // The outermost object and the body are levels 1 and 2, so arrays start at 3: depth 4 gives
    // {"a":[[1]]} as the body. The header's empty `targets` array reaches level 3 by itself, so
    // smaller depths don't make a shallower message.
    for (int i = 3; i <= depth; ++i)
        body += "[";
    body += "1" + std::string(static_cast<std::size_t>(std::max(depth - 2, 0)), ']') + "}";
    return std::string("{") + (federated ? R"("site":"b",)" : "") +
           R"("header":{"version":"0.4","source":")" + kAddr +
           R"(","targets":[],"devType":"sensor.temp","msgType":"notify","action":"deep",)"
           R"("cipher":"none","signature":""},"body":)" +
           body + "}";
}

// Holds the bridge's limit to the one the bus receiver applies, one level below it, at it and one
// above. Changing either alone fails here.
TEST(BridgeFederated, TakesAsDeepAMessageAsTheBusReceiversDo)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Zorv_businfo_t bus = zorv_test::join_or_fail("239.255.33.1", "7433");
    for (int depth : {kMaxFederatedDepth - 1, kMaxFederatedDepth, kMaxFederatedDepth + 1}) {
        std::string why;
        bool bridge_takes = parse_federated(nested_message(depth, true), &why).has_value();
        zorv_test::raw_send(bus, nested_message(depth, false));
        Zorv_msg_t m{};
        bool receiver_takes = Zorv_read_msg(&bus, &m);
        // A failed receive would say nothing about depth, and would look like a refusal in the
        // comparison below.
        EXPECT_NE(m.refusal, Zorv_REFUSED_RECEIVE) << depth;
        // Released whether the read succeeded or not, before the next round starts with a fresh
        // message.
        Zorv_msg_release(&m);
        EXPECT_EQ(bridge_takes, receiver_takes) << depth << " levels: " << why;
        EXPECT_EQ(bridge_takes, depth <= kMaxFederatedDepth) << depth;
    }
    close(bus.sfd);
}

TEST(BridgeFederated, TakesTheOriginalHeaderFields)
{
    std::string why;
    auto f =
        parse_federated(std::string(R"({"site":"b","header":{"version":"0.4","source":")") + kAddr +
                            R"(","targets":[],"devType":"sensor.temp","msgType":"notify",)"
                            R"("action":"alive","cipher":"none","signature":"",)"
                            R"("timestamp":1700000000},"body":{"timeout":60},)"
                            R"("sender":{"address":"10.0.0.1","port":7477}})",
                        &why);
    ASSERT_TRUE(f) << why;
    EXPECT_EQ(f->site, "b");
    EXPECT_EQ(f->source, kAddr);
    EXPECT_EQ(f->devType, "sensor.temp");
    EXPECT_EQ(f->message.msgType, "notify");
    EXPECT_EQ(f->message.action, "alive");
    EXPECT_EQ(f->timestamp, 1700000000);
    EXPECT_EQ(f->message.body.dump(), R"({"timeout":60})");
    // In turn: no site, a source that isn't an address, no header, and a payload that isn't an
    // object.
    for (const char *bad :
         {R"({"header":{}})",
          R"({"site":"b","header":{"source":"short","devType":"a.b","msgType":"n","action":"a"}})",
          R"({"site":"b"})", "[]"})
        EXPECT_FALSE(parse_federated(bad, &why)) << bad;
}

// The topic's levels are %-encoded; the payload carries the message type
// and action as they are, beside the header, for a filter on the real name.
TEST(BridgeMessagePayload, CarriesTheTypeAndActionAsTheyAre)
{
    const std::string header = std::string(R"({"version":"0.4","source":")") + kAddr +
                               R"(","targets":[],"devType":"lamp.dim","msgType":"notify",)"
                               R"("action":"set.level \"q\" é","cipher":"none","signature":""})";
    zorv::Json jmsg = zorv::Json::adopt(
        json_tokener_parse((R"({"header":)" + header + R"(,"body":{"level":3}})").c_str()));
    ASSERT_TRUE(jmsg.get() != nullptr);
    std::string why;
    auto parsed = parse_bounded(message_payload(jmsg.get(), {"10.0.0.1", 7477}, "s1"),
                                kMaxFederatedPayload, kMaxFederatedDepth, &why);
    ASSERT_TRUE(parsed) << why;
    json_object *out = parsed->get();
    auto text = [&](json_object *obj, const char *key) {
        json_object *v = nullptr;
        return json_object_object_get_ex(obj, key, &v) ? std::string(json_object_get_string(v))
                                                       : std::string("(absent)");
    };
    EXPECT_EQ(text(out, "action"), "set.level \"q\" é");
    EXPECT_EQ(text(out, "msgType"), "notify");
    EXPECT_EQ(text(out, "site"), "s1");
    json_object *h = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(out, "header", &h));
    EXPECT_EQ(text(h, "action"), "set.level \"q\" é");
    // And the federating bridges still take it.
    auto f = parse_federated(json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN), &why);
    ASSERT_TRUE(f) << why;
    EXPECT_EQ(f->message.action, "set.level \"q\" é");
}

// Whether text is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing beyond U+10FFFF).
bool is_utf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80                 ? 1
                        : c >= 0xc2 && c <= 0xdf ? 2
                        : c >= 0xe0 && c <= 0xef ? 3
                        : c >= 0xf0 && c <= 0xf4 ? 4
                                                 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        uint32_t cp = n == 1 ? c : c & (0xff >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        i += n;
    }
    return true;
}

// Bytes that are not UTF-8, in every place that the wire fills: each
// payload the bridge writes of them is still RFC 8259 JSON (UTF-8, and
// json-c's strict parser takes it), the bad bytes as U+FFFD.
TEST(BridgeJson, BytesThatAreNotUtf8NeverReachAPayload)
{
    const std::string bad[] = {"\xff",      "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "ok\xe2\x82"};
    for (const std::string &b : bad) {
        std::string source = std::string(kAddr).substr(0, 36 - b.size()) + b;
        zorv::Json msg = *zorv::Json::parse(R"({"header":{"source":"x","devType":"t"},"body":{}})");
        json_object *header = nullptr;
        json_object_object_get_ex(msg.get(), "header", &header);
        json_object_object_add(
            header, "source",
            json_object_new_string_len(source.data(), static_cast<int>(source.size())));
        json_object *body = nullptr;
        json_object_object_get_ex(msg.get(), "body", &body);
        json_object_object_add(body, ("k" + b).c_str(),
                               json_object_new_string_len(b.data(), static_cast<int>(b.size())));
        zorvtool::DeviceState d;
        d.address = source;
        d.type = "t" + b;
        d.description = zorv::Json::share(body);
        zorvtool::Topics topics("zorv/a");
        zorvtool::HomeAssistant ha("homeassistant", kAddr, "a", topics);
        std::vector<std::string> payloads = {message_payload(msg.get(), {"10.0.0.1", 7477}, "a"),
                                             zorvtool::device_object(d)};
        for (const zorvtool::HaConfig &c : ha.device(d))
            payloads.push_back(c.second);
        for (const std::string &p : payloads) {
            EXPECT_TRUE(is_utf8(p)) << p;
            std::string why;
            EXPECT_TRUE(parse_bounded(p, 1 << 20, 32, &why)) << why << ": " << p;
            EXPECT_NE(p.find("\\ufffd"), std::string::npos) << p;
        }
    }
}

// A description of any size puts at most 64 bytes into each of the name,
// model, manufacturer and version of Home Assistant's device entry, cut
// between characters.
TEST(BridgeJson, DescriptionsAreCappedInHomeAssistantEntries)
{
    std::string euro;
    for (int i = 0; i < 10000; ++i)
        euro += "\xe2\x82\xac";
    zorv::Json desc = zorv::Json::object();
    for (const char *key : {"productId", "vendorId", "version"})
        json_object_object_add(desc.get(), key, zorv::Json::string(euro).release());
    zorvtool::DeviceState d;
    d.address = kAddr;
    d.type = "sensor.temp";
    d.description = std::move(desc);
    zorvtool::Topics topics("zorv/a");
    zorvtool::HomeAssistant ha("homeassistant", kAddr, "a", topics);
    for (const zorvtool::HaConfig &c : ha.device(d)) {
        EXPECT_LT(c.second.size(), 2048u) << c.first;
        EXPECT_TRUE(is_utf8(c.second));
        zorv::Json o = *zorv::Json::parse(c.second);
        json_object *dev = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(o.get(), "device", &dev));
        for (const char *key : {"model", "manufacturer", "sw_version"}) {
            json_object *v = nullptr;
            ASSERT_TRUE(json_object_object_get_ex(dev, key, &v)) << key;
            EXPECT_EQ(json_object_get_string_len(v), 63) << key; // 21 whole euro signs
        }
        json_object *name = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(dev, "name", &name));
        EXPECT_EQ(std::string(json_object_get_string(name)).substr(63), " 00000001 (a)");
    }
}

// A signed federated payload verifies under its key only, whole: any byte
// changed, cut or added, or another key, and it does not; what verifies is
// the JSON text that parse_federated reads, with its signed time.
TEST(BridgeFederation, ASignatureCoversEveryByteOfThePayload)
{
    zorv::Key key{};
    key.fill(7);
    zorv::Key other = key;
    other[31] = 8;
    std::string payload = std::string(R"({"site":"b","header":{"version":"0.4","source":")") +
                          kAddr +
                          R"(","targets":[],"devType":"sensor.temp","msgType":"notify",)"
                          R"("action":"alive","cipher":"none","signature":"","timestamp":1},)"
                          R"("body":{"timeout":60},"sender":{"address":"10.0.0.1","port":7477}})";
    std::string signed_text = zorvtool::sign_federated(payload, key, 1700000000, 42);
    std::string why;
    auto v = zorvtool::verify_federated(signed_text, key, &why);
    ASSERT_TRUE(v) << why;
    auto f = parse_federated(v->text, &why);
    ASSERT_TRUE(f) << why;
    EXPECT_EQ(f->federated_at, 1700000000);
    EXPECT_EQ(f->message.action, "alive");
    EXPECT_FALSE(zorvtool::verify_federated(signed_text, other, &why));
    EXPECT_FALSE(zorvtool::verify_federated(payload, key, &why)); // unsigned
    for (std::size_t i = 0; i < signed_text.size(); ++i) {
        std::string edited = signed_text;
        edited[i] = static_cast<char>(edited[i] ^ 0x01);
        EXPECT_FALSE(zorvtool::verify_federated(edited, key, &why)) << i;
    }
    for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{70}})
        EXPECT_FALSE(
            zorvtool::verify_federated(signed_text.substr(0, signed_text.size() - cut), key, &why))
            << cut;
    EXPECT_FALSE(zorvtool::verify_federated(signed_text + " ", key, &why));
    EXPECT_FALSE(zorvtool::verify_federated("", key, &why));
    // Two alike messages signed apart are two payloads.
    EXPECT_NE(zorvtool::sign_federated(payload, key, 1700000000, 43), signed_text);
}

// The replay guard: a signature once within the window, forgotten once
// its signed time left the window, and a full guard refuses rather than
// forgets.
TEST(BridgeFederation, TheReplayGuardRefusesASecondTimeAndHoldsItsBound)
{
    using R = zorvtool::FederationReplay::Result;
    zorvtool::FederationReplay guard(3);
    auto mac = [](unsigned char n) {
        std::array<unsigned char, 32> m{};
        m.fill(n);
        return m;
    };
    EXPECT_EQ(guard.check(mac(1), 1000, 1000, 60), R::kFresh);
    EXPECT_EQ(guard.check(mac(1), 1000, 1030, 60), R::kReplayed);
    EXPECT_EQ(guard.check(mac(2), 1010, 1030, 60), R::kFresh);
    EXPECT_EQ(guard.check(mac(3), 1020, 1030, 60), R::kFresh);
    EXPECT_EQ(guard.check(mac(4), 1030, 1030, 60), R::kFull);
    EXPECT_EQ(guard.check(mac(1), 1000, 1059, 60), R::kReplayed);
    // At 1061 the first left the window (its age refuses it from then on).
    EXPECT_EQ(guard.check(mac(4), 1030, 1061, 60), R::kFresh);
    EXPECT_EQ(guard.size(), 3u);
}

TEST(BridgeHostile, NoFileOfTheJsonTestSuiteIsASendOrAFederatedMessage)
{
    std::size_t files = 0;
    for (const char *sub : {"/test_parsing", "/test_transform"}) {
        std::string dir = std::string(ZORV_CORPUS_DIR) + sub;
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        while (dirent *e = readdir(d)) {
            // Skips "." and "..", which `readdir` also returns.
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            // Fresh for every file, so the check that it isn't empty proves that this call to
            // `parse_send` gave a reason.
            std::string why;
            EXPECT_FALSE(parse_send(s.str(), &why)) << e->d_name;
            EXPECT_FALSE(why.empty()) << e->d_name;
            EXPECT_FALSE(parse_federated(s.str(), &why)) << e->d_name;
            ++files;
        }
        closedir(d);
    }
    // Without a minimum, an empty or incomplete corpus would pass with nothing tested.
    EXPECT_GT(files, 300u);
}

// What a federating bridge's bus carried lately: each case a sequence of
// messages read on the bus from a sender (the bridge's own sends read back
// from "own") or taken from the broker with the sender that the other
// site's bridge read them from, at a time, and what each is.
constexpr const char *kOwnSocket = "10.0.0.1:40001";
constexpr const char *kDevice = "10.0.0.5:7000";
constexpr const char *kOtherBridge = "10.0.0.9:40002";
struct EchoStep {
    bool from_broker;
    const char *sender;
    double at;
    bool echo; // read: an echo; from the broker: carried here already
    int message = 0;
};
struct EchoCase {
    const char *name;
    std::vector<EchoStep> steps;
};

class Echoes : public testing::TestWithParam<EchoCase> {};

TEST_P(Echoes, AMessageGoesRoundOnceAndItsRepeatsPass)
{
    BusEchoes echoes(5.0, 1000);
    zorv::Json body = *zorv::Json::parse(R"({"level": 7, "unit": "%"})");
    zorv::Json other = *zorv::Json::parse(R"({"level": 8, "unit": "%"})");
    for (const EchoStep &s : GetParam().steps) {
        uint64_t key = BusEchoes::key("0000d000-0000-4000-8000-000000000001", "notify", "level", {},
                                      s.message == 0 ? body.get() : other.get());
        bool got =
            s.from_broker ? echoes.carried(key, s.sender, s.at) : echoes.heard(key, s.sender, s.at);
        EXPECT_EQ(got, s.echo) << s.sender << " at " << s.at;
    }
}

INSTANTIATE_TEST_SUITE_P(Bridge, Echoes,
                         testing::Values(
                             // The device, then the other site's copy of it from the broker:
                             // not sent again.
                             EchoCase{"read_then_from_the_broker",
                                      {{false, kDevice, 0, false}, {true, kDevice, 0.01, true}}},
                             // The other site's copy first: sent; the other bridge's copy of
                             // the same comes back, an echo; so is the device's own, late.
                             EchoCase{"sent_then_relayed",
                                      {{true, kDevice, 0, false},
                                       {false, kOwnSocket, 0.001, false},
                                       {false, kOtherBridge, 0.01, true},
                                       {false, kDevice, 0.02, true}}},
                             // Another bridge's copy of what the device said: an echo, and so
                             // are its later copies.
                             EchoCase{"relayed_by_another_bridge",
                                      {{false, kDevice, 0, false},
                                       {false, kOtherBridge, 0.01, true},
                                       {false, kOtherBridge, 0.02, true}}},
                             // A device that says the same again is heard again, and another
                             // message is another.
                             EchoCase{"repeats_and_other_messages_pass",
                                      {{false, kDevice, 0, false},
                                       {false, kDevice, 1, false},
                                       {false, kOtherBridge, 1.5, false, 1},
                                       {true, kDevice, 2, true}}},
                             // A site that repeats a message (a discovery's rounds): each time
                             // sent here, though this bridge sent it before.
                             EchoCase{"another_sites_repeats_pass",
                                      {{true, "10.9.0.7:7000", 0, false},
                                       {false, kOwnSocket, 0.001, false},
                                       {true, "10.9.0.7:7000", 1, false},
                                       {false, kOwnSocket, 1.001, false}}},
                             // Past the window, the same message is new again.
                             EchoCase{"forgotten_after_the_window",
                                      {{false, kDevice, 0, false},
                                       {true, kDevice, 5.5, false},
                                       {false, kOtherBridge, 11, false}}}),
                         zorv_test::case_name);

TEST(Echoes, KeepAtMostTheirCapacityAndTellTargetsApart)
{
    BusEchoes echoes(60.0, 100);
    for (int i = 0; i < 1000; ++i)
        echoes.heard(BusEchoes::key(std::to_string(i), "notify", "alive", {}, nullptr), "a", 0);
    EXPECT_EQ(echoes.size(), 100u);
    uint64_t one = BusEchoes::key("s", "request", "setLevel", {"t1"}, nullptr);
    uint64_t two = BusEchoes::key("s", "request", "setLevel", {"t2"}, nullptr);
    EXPECT_NE(one, two);
    EXPECT_FALSE(echoes.heard(one, kDevice, 1));
    EXPECT_FALSE(echoes.heard(two, kDevice, 1));
    EXPECT_TRUE(echoes.carried(one, kDevice, 1));
    EXPECT_FALSE(echoes.carried(one, kOtherBridge, 1));
}

} // namespace
