// SPDX-License-Identifier: MIT
// The alive notification and the standard replies, as a second node on the
// bus reads them back: header, targets and the body's keys, order, types and
// values.
#include <cstring>
#include <string>
#include <vector>

#include <json-c/json.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "internal.hpp"
#include "message_support.hpp"

using namespace zorv_test;

namespace {

// The three ids are macros so that the compiler can join them to neighbouring literals, as in
// "[\"" ASKER "\"]" or PARENT "5"; a const char pointer could not stand there. PARENT has 36
// characters, and the two parent-length rows in kReplies sit one below and one above that.
#define DEVICE "3f0c8a52-5d1e-4c7b-9a0e-6b1d2c3e4f50"
#define ASKER "00000000-0000-4000-8000-0000000000aa"
#define PARENT "11111111-2222-4333-8444-555555555555"

// Compact text of a received value; slashes stay as they are.
std::string text_of(const json_object *value)
{
    // json-c keeps the printed text inside the value and takes a non-const pointer for it, hence
    // the cast. Returning std::string copies the text, so the result outlives the message. Without
    // the no-slash-escape flag the url would read http:\/\/ and miss the expected body.
    return json_object_to_json_string_ext(const_cast<json_object *>(value),
                                          JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// "key:type" for each key of an object, in order.
std::string shape_of(const json_object *body)
{
    // For {"url":"u"} this builds "url:string". An object without keys gives an empty text, and a
    // JSON null would show as type "null".
    std::string out;
    // The macro declares key and value itself and walks the keys in the order they were inserted,
    // which for a parsed message is the order on the wire. That is why the comparison also catches
    // reordered keys.
    json_object_object_foreach(const_cast<json_object *>(body), key, value)
    {
        // The separator goes before every key but the first, so there is no trailing space to
        // allow for in the tables.
        if (!out.empty())
            out += ' ';
        out += key;
        out += ':';
        out += json_type_to_name(json_object_get_type(value));
    }
    return out;
}

using Send = bool (*)(const Zorv_businfo_t *, const Zorv_devinfo_t *, const char *target);
using Setup = void (*)(Zorv_devinfo_t &, Zorv_businfo_t &);

// Adapts the alive notification to the Send signature by dropping the target. That lets one table
// and one list of senders drive it along with the replies; its rows therefore expect "[]" as
// targets.
bool notify(const Zorv_businfo_t *bus, const Zorv_devinfo_t *dev, const char *)
{
    return Zorv_notify_alive(bus, dev);
}

// These lists end at a null pointer, not at a count. kNothing holds only that terminator, which is
// different from a null list: the empty list is expected as "[]" in the body, while a null list
// leaves its key out.
const char *const kTwoMethods[] = {"setCiphers", "setBusConfig", nullptr};
const char *const kOneNotification[] = {"alive", nullptr};
const char *const kNothing[] = {nullptr};

// Fills the seven fields that the description reply can carry, so the rows using it fix the order
// of all the keys. A field added to that reply needs a value here and an entry in the expected
// shape and body of both rows.
void full_description(Zorv_devinfo_t &d, Zorv_businfo_t &)
{
    d.vendorId = "acme";
    d.productId = "t-1000";
    d.version = "1.2.3";
    d.parent = PARENT;
    d.url = "http://acme.example/t-1000";
    d.unsupportedMethods = kTwoMethods;
    d.unsupportedNotifications = kOneNotification;
}

// Makes the device sign what it sends and also claim the HMAC cipher as supported and enabled. The
// cipher replies are still expected to list only "none", so these rows tell an answer built from
// the device's fields from the fixed one.
void hmac_sender(Zorv_devinfo_t &d, Zorv_businfo_t &)
{
    d.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    d.supportedCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    d.enabledCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
}

// One row of the table: which function to call, how to prepare the records, and what the observer
// must then read.
struct ReplyCase {
    const char *name;
    const char *group;
    Send send;
    // Runs after the device has joined its group, so changing hops here alters only the record
    // that the replies report, not the join already made.
    Setup setup;
    // A null target is expected to arrive as an empty "targets" array, a device id as an array of
    // that one id.
    const char *target;
    const char *msgType;
    const char *action;
    const char *targets; // the received "targets", as compact text
    const char *shape;   // the body's keys and types, in order
    const char *body;    // the body, as compact text
};

// GoogleTest finds this through the argument's namespace and prints the row's name in failures;
// otherwise it would dump the bytes of the struct. It has to stay in the same namespace as
// ReplyCase.
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

// The alive rows trace the doubling: 60 gives 120, 0xFFFFFFFF gives 8589934590 where 32 bits would
// give 4294967294, and 0x80000000 gives 4294967296 where 32 bits would give 0. Rows that do not
// set a field, such as the signed alive one with its 120, depend on the defaults of make_device.
const ReplyCase kReplies[] = {
    {"AliveAnnouncesTwiceAlivemax", kGroup4, notify,
     [](Zorv_devinfo_t &d, Zorv_businfo_t &) { d.alivemax = 60; }, nullptr, "notify", "alive", "[]",
     "timeout:int", "{\"timeout\":120}"},
    {"AliveWithAlivemaxZero", kGroup4, notify,
     [](Zorv_devinfo_t &d, Zorv_businfo_t &) { d.alivemax = 0; }, nullptr, "notify", "alive", "[]",
     "timeout:int", "{\"timeout\":0}"},
    // Twice alivemax is computed in 64 bits: it never wraps.
    {"AliveDoublesTheLargestAlivemax", kGroup4, notify,
     [](Zorv_devinfo_t &d, Zorv_businfo_t &) { d.alivemax = 0xFFFFFFFFu; }, nullptr, "notify",
     "alive", "[]", "timeout:int", "{\"timeout\":8589934590}"},
    {"AliveDoublingPast32BitsDoesNotWrap", kGroup4, notify,
     [](Zorv_devinfo_t &d, Zorv_businfo_t &) { d.alivemax = 0x80000000u; }, nullptr, "notify",
     "alive", "[]", "timeout:int", "{\"timeout\":4294967296}"},
    {"AliveSigned", kGroup6, notify, hmac_sender, nullptr, "notify", "alive", "[]", "timeout:int",
     "{\"timeout\":120}"},

    {"DescriptionWithEveryField", kGroup4, Zorv_reply_getDescription, full_description, ASKER,
     "reply", "getDescription", "[\"" ASKER "\"]",
     "vendorId:string productId:string version:string parent:string url:string "
     "unsupportedMethods:array unsupportedNotifications:array",
     "{\"vendorId\":\"acme\",\"productId\":\"t-1000\",\"version\":\"1.2.3\",\"parent\":\"" PARENT
     "\",\"url\":\"http://acme.example/t-1000\",\"unsupportedMethods\":[\"setCiphers\","
     "\"setBusConfig\"],\"unsupportedNotifications\":[\"alive\"]}"},
    {"DescriptionWithEveryFieldNull", kGroup4, Zorv_reply_getDescription,
     [](Zorv_devinfo_t &, Zorv_businfo_t &) {}, ASKER, "reply", "getDescription", "[\"" ASKER "\"]",
     "", "{}"},
    {"DescriptionParentOf35BytesLeftOut", kGroup4, Zorv_reply_getDescription,
     [](Zorv_devinfo_t &d, Zorv_businfo_t &) {
         // One digit is missing from the last group, 35 characters in all. The vendorId shows that
         // the reply still goes out with its other fields and only the parent is left out.
         d.vendorId = "acme";
         d.parent = "11111111-2222-4333-8444-55555555555";
     },
     ASKER, "reply", "getDescription", "[\"" ASKER "\"]", "vendorId:string",
     "{\"vendorId\":\"acme\"}"},
    {"DescriptionParentOf37BytesLeftOut", kGroup4, Zorv_reply_getDescription,
     [](Zorv_devinfo_t &d, Zorv_businfo_t &) {
         // Appending one digit makes 37 characters. The url comes after the parent in the body, so
         // its presence shows that skipping the parent does not cut off the fields behind it.
         d.parent = PARENT "5";
         d.url = "u";
     },
     ASKER, "reply", "getDescription", "[\"" ASKER "\"]", "url:string", "{\"url\":\"u\"}"},
    {"DescriptionEmptyListGivesEmptyArray", kGroup4, Zorv_reply_getDescription,
     [](Zorv_devinfo_t &d, Zorv_businfo_t &) { d.unsupportedMethods = kNothing; }, ASKER, "reply",
     "getDescription", "[\"" ASKER "\"]", "unsupportedMethods:array",
     "{\"unsupportedMethods\":[]}"},
    {"DescriptionNotificationsOnly", kGroup4, Zorv_reply_getDescription,
     [](Zorv_devinfo_t &d, Zorv_businfo_t &) { d.unsupportedNotifications = kTwoMethods; }, ASKER,
     "reply", "getDescription", "[\"" ASKER "\"]", "unsupportedNotifications:array",
     "{\"unsupportedNotifications\":[\"setCiphers\",\"setBusConfig\"]}"},
    {"DescriptionEmptyStringsAreValues", kGroup4, Zorv_reply_getDescription,
     [](Zorv_devinfo_t &d, Zorv_businfo_t &) {
         d.vendorId = "";
         d.version = "";
     },
     ASKER, "reply", "getDescription", "[\"" ASKER "\"]", "vendorId:string version:string",
     "{\"vendorId\":\"\",\"version\":\"\"}"},
    {"DescriptionToEveryDevice", kGroup4, Zorv_reply_getDescription, full_description, nullptr,
     "reply", "getDescription", "[]",
     "vendorId:string productId:string version:string parent:string url:string "
     "unsupportedMethods:array unsupportedNotifications:array",
     "{\"vendorId\":\"acme\",\"productId\":\"t-1000\",\"version\":\"1.2.3\",\"parent\":\"" PARENT
     "\",\"url\":\"http://acme.example/t-1000\",\"unsupportedMethods\":[\"setCiphers\","
     "\"setBusConfig\"],\"unsupportedNotifications\":[\"alive\"]}"},

    {"CiphersListOnlyNone", kGroup4, Zorv_reply_getCiphers,
     [](Zorv_devinfo_t &, Zorv_businfo_t &) {}, ASKER, "reply", "getCiphers", "[\"" ASKER "\"]",
     "supportedCiphers:array enabledCiphers:array",
     "{\"supportedCiphers\":[\"none\"],\"enabledCiphers\":[\"none\"]}"},
    {"CiphersOfASignedDeviceListOnlyNone", kGroup4, Zorv_reply_getCiphers, hmac_sender, ASKER,
     "reply", "getCiphers", "[\"" ASKER "\"]", "supportedCiphers:array enabledCiphers:array",
     "{\"supportedCiphers\":[\"none\"],\"enabledCiphers\":[\"none\"]}"},
    {"CiphersIgnoreSupportedAndEnabled", kGroup4, Zorv_reply_getCiphers,
     [](Zorv_devinfo_t &d, Zorv_businfo_t &) {
         // The two fields disagree on purpose: an enabled list taken from the device would show
         // the HMAC cipher here. A supported list taken from the device would show in the signed
         // row above.
         d.supportedCiphers = Zorv_CIPHER_NONE;
         d.enabledCiphers = Zorv_CIPHER_HMAC_SHA256;
     },
     ASKER, "reply", "getCiphers", "[\"" ASKER "\"]", "supportedCiphers:array enabledCiphers:array",
     "{\"supportedCiphers\":[\"none\"],\"enabledCiphers\":[\"none\"]}"},
    {"SetCiphersAnswersNone", kGroup4, Zorv_reply_setCiphers,
     [](Zorv_devinfo_t &, Zorv_businfo_t &) {}, ASKER, "reply", "setCiphers", "[\"" ASKER "\"]",
     "ciphers:array", "{\"ciphers\":[\"none\"]}"},
    {"SetCiphersOfASignedDevice", kGroup6, Zorv_reply_setCiphers, hmac_sender, nullptr, "reply",
     "setCiphers", "[]", "ciphers:array", "{\"ciphers\":[\"none\"]}"},
    {"SetCiphersIgnoreSupportedAndEnabled", kGroup4, Zorv_reply_setCiphers,
     [](Zorv_devinfo_t &d, Zorv_businfo_t &) {
         // The reverse of the getCiphers row: an answer built from supportedCiphers would differ
         // here, and one built from enabledCiphers would differ in the signed row above.
         d.supportedCiphers = Zorv_CIPHER_HMAC_SHA256;
         d.enabledCiphers = Zorv_CIPHER_NONE;
     },
     ASKER, "reply", "setCiphers", "[\"" ASKER "\"]", "ciphers:array", "{\"ciphers\":[\"none\"]}"},

    // The join took hops 1; the replies report the record's field.
    {"BusConfigIPv4", kGroup4, Zorv_reply_getBusConfig,
     [](Zorv_devinfo_t &, Zorv_businfo_t &b) { b.hops = 9; }, ASKER, "reply", "getBusConfig",
     "[\"" ASKER "\"]", "busAddr:string busPort:int hops:int",
     "{\"busAddr\":\"239.255.12.34\",\"busPort\":7411,\"hops\":9}"},
    {"BusConfigIPv6", kGroup6, Zorv_reply_getBusConfig,
     [](Zorv_devinfo_t &, Zorv_businfo_t &b) { b.hops = 4; }, ASKER, "reply", "getBusConfig",
     "[\"" ASKER "\"]", "busAddr:string busPort:int hops:int",
     "{\"busAddr\":\"ff15::1234\",\"busPort\":7411,\"hops\":4}"},
    {"BusConfigNegativeHopsKeepTheirSign", kGroup6, Zorv_reply_getBusConfig,
     [](Zorv_devinfo_t &, Zorv_businfo_t &b) { b.hops = -2; }, nullptr, "reply", "getBusConfig",
     "[]", "busAddr:string busPort:int hops:int",
     "{\"busAddr\":\"ff15::1234\",\"busPort\":7411,\"hops\":-2}"},
    {"BusConfigSigned", kGroup4, Zorv_reply_getBusConfig, hmac_sender, ASKER, "reply",
     "getBusConfig", "[\"" ASKER "\"]", "busAddr:string busPort:int hops:int",
     "{\"busAddr\":\"239.255.12.34\",\"busPort\":7411,\"hops\":1}"},
    {"SetBusConfigIPv4", kGroup4, Zorv_reply_setBusConfig,
     [](Zorv_devinfo_t &, Zorv_businfo_t &b) { b.hops = 32; }, ASKER, "reply", "setBusConfig",
     "[\"" ASKER "\"]", "busAddr:string busPort:int hops:int",
     "{\"busAddr\":\"239.255.12.34\",\"busPort\":7411,\"hops\":32}"},
    {"SetBusConfigIPv6", kGroup6, Zorv_reply_setBusConfig,
     [](Zorv_devinfo_t &, Zorv_businfo_t &b) { b.hops = 0; }, ASKER, "reply", "setBusConfig",
     "[\"" ASKER "\"]", "busAddr:string busPort:int hops:int",
     "{\"busAddr\":\"ff15::1234\",\"busPort\":7411,\"hops\":0}"},
};

class Replies : public BusTestWithParam<ReplyCase> {};

// Sends one row's message from one node and checks what a second node reads, first the header and
// then the body. The sending node's bus record must come out of the call unchanged.
TEST_P(Replies, ReadBackByASecondNode)
{
    const ReplyCase &c = GetParam();
    // Both nodes must have joined before the send, because multicast does not keep a datagram for
    // a late member. They share a key so that the signed rows verify at the observer.
    Node device(c.group, kKeyA);
    Node observer(c.group, kKeyA);
    ASSERT_GE(device.bus.sfd, 0);
    ASSERT_GE(observer.bus.sfd, 0);
    Zorv_devinfo_t dev = make_device(DEVICE, "sensor.temp");
    c.setup(dev, device.bus);
    // Taken after setup, since some rows change hops; an earlier copy would make the comparison
    // below fail for those rows.
    Zorv_businfo_t bus_before = device.bus;

    LogCapture log;
    ASSERT_TRUE(c.send(&device.bus, &dev, c.target));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(device.bus.hops, bus_before.hops);
    // The length is asserted first because it bounds the memcmp below. Only the bytes in use are
    // compared, not the rest of the address storage.
    ASSERT_EQ(device.bus.addrlen, bus_before.addrlen);
    EXPECT_EQ(std::memcmp(&device.bus.addr, &bus_before.addr, bus_before.addrlen), 0);

    Received r;
    read_message(observer.bus, r);
    ASSERT_TRUE(r.ok) << "the observer reads a verified message";
    EXPECT_STREQ(r.msgType, c.msgType);
    EXPECT_STREQ(r.action, c.action);
    EXPECT_STREQ(r.source, DEVICE);
    EXPECT_STREQ(r.devType, "sensor.temp");
    // Compared with the device's own setting, so a signed row fails if its message went out
    // unsigned, even though the content would match.
    EXPECT_EQ(r.cipher_flag, dev.sendCipher);
    EXPECT_EQ(text_of(r.jtargets), c.targets);

    // json_object_object_get_ex lends the pointer without taking a reference: body belongs to
    // r.jmsg, must not be released here and is valid only as long as the message is.
    json_object *body = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(r.jmsg, "body", &body));
    // Has to stop the test on failure, because the key loop in shape_of works only on an object.
    ASSERT_TRUE(json_object_is_type(body, json_type_object));
    EXPECT_EQ(shape_of(body), c.shape);
    EXPECT_EQ(text_of(body), c.body);
}

// The generator gives each row its test name. GoogleTest requires those to be unique and made of
// letters, digits and underscores, which binds the names chosen for new rows.
INSTANTIATE_TEST_SUITE_P(Table, Replies, testing::ValuesIn(kReplies), case_name);

// A group address that the reverse lookup cannot render: a line, a false
// result, and nothing sent (a send would log its own failure and the
// observer would see it).
struct BrokenAddr {
    const char *name;
    sa_family_t family;
    socklen_t addrlen;
    Send send;
};

void PrintTo(const BrokenAddr &c, std::ostream *os) { *os << c.name; }

// Two kinds of failure are covered: a family that the lookup does not know, even with ample
// length, and a known family whose length is too short, such as an IPv6 address given the size of
// an IPv4 one. Both are expected to end in EAI_FAMILY.
const BrokenAddr kBroken[] = {
    {"UnspecifiedFamily", AF_UNSPEC, sizeof(sockaddr_storage), Zorv_reply_getBusConfig},
    {"ShortIPv4", AF_INET, sizeof(sockaddr_in) - 1, Zorv_reply_getBusConfig},
    {"ShortIPv6", AF_INET6, sizeof(sockaddr_in), Zorv_reply_setBusConfig},
    {"ZeroLength", AF_INET, 0, Zorv_reply_setBusConfig},
    {"UnspecifiedFamilySet", AF_UNSPEC, sizeof(sockaddr_in), Zorv_reply_setBusConfig},
};

class BusConfigLookupFails : public BusTestWithParam<BrokenAddr> {};

TEST_P(BusConfigLookupFails, LogsAndSendsNothing)
{
    const BrokenAddr &c = GetParam();
    Node device(kGroup4, kKeyA);
    Node observer(kGroup4, kKeyA);
    ASSERT_GE(device.bus.sfd, 0);
    ASSERT_GE(observer.bus.sfd, 0);
    Zorv_devinfo_t dev = make_device(DEVICE, "sensor.temp");

    // Only the copy is damaged, so device.bus can still send properly at the end of the test.
    Zorv_businfo_t broken = device.bus;
    broken.addr.ss_family = c.family;
    broken.addrlen = c.addrlen;
    {
        // The inner block ends the capture, so that the second call below runs with no log sink
        // set.
        LogCapture log;
        EXPECT_FALSE(c.send(&broken, &dev, ASKER));
        // The error text is asked of the C library at run time, not written out, as its wording
        // differs between libraries. Comparing the whole list of lines also proves that no second
        // line, such as one from a failed send, follows.
        std::vector<std::string> want = {std::string("getnameinfo: ") + gai_strerror(EAI_FAMILY) +
                                         "\n"};
        EXPECT_EQ(lines_of(log.text()), want);
    }
    // Without this check the next call could run with a sink still in place and would not test the
    // case it is meant for.
    ASSERT_EQ(Zorv_error_log, nullptr);
    EXPECT_FALSE(c.send(&broken, &dev, ASKER)) << "the same without a log sink";
    // Placed after both calls so that it covers both. A pass means the wait ran its full time; the
    // good send below then shows that the observer was able to hear.
    EXPECT_FALSE(wait_readable(observer.bus.sfd, 200)) << "nothing reached the bus";

    // The observer does hear the device once its record is whole again.
    ASSERT_TRUE(c.send(&device.bus, &dev, ASKER));
    Received r;
    read_message(observer.bus, r);
    ASSERT_TRUE(r.ok);
    EXPECT_STREQ(r.msgType, "reply");
}

INSTANTIATE_TEST_SUITE_P(Table, BusConfigLookupFails, testing::ValuesIn(kBroken), case_name);

// A failing send comes back as the reply's result, with the send's line.
TEST(RepliesFailingSend, PassTheSendResultThrough)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    Node device(kGroup4, kKeyA);
    ASSERT_GE(device.bus.sfd, 0);
    Zorv_devinfo_t dev = make_device(DEVICE, "sensor.temp");
    // The copy gets an invalid descriptor while its address stays intact, so the bus configuration
    // replies pass their address lookup and fail only in the send. The open socket in device.bus
    // is needed again for the second loop.
    Zorv_businfo_t closed = device.bus;
    closed.sfd = -1;
    const Send sends[] = {notify,
                          Zorv_reply_getDescription,
                          Zorv_reply_getCiphers,
                          Zorv_reply_setCiphers,
                          Zorv_reply_getBusConfig,
                          Zorv_reply_setBusConfig};
    for (Send send : sends) {
        // A new capture for each call keeps the expected text to exactly one line from that one
        // function.
        LogCapture log;
        EXPECT_FALSE(send(&closed, &dev, ASKER));
        EXPECT_EQ(log.text(),
                  std::string("Error while sending message: ") + std::strerror(EBADF) + "\n");
    }
    // A signed device without a key for its cipher fails before sending,
    // without a line.
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    // No keys are left while the cipher demands one. The socket is still open here, so the false
    // results cannot come from a bad descriptor as in the first loop.
    device.bus.securities_nb = 0;
    for (Send send : sends) {
        LogCapture log;
        EXPECT_FALSE(send(&device.bus, &dev, ASKER));
        EXPECT_EQ(log.text(), "");
    }
}

} // namespace
