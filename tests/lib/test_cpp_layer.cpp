// SPDX-License-Identifier: MIT
// The C++ layer: handles released exactly once, moves, the bus closing its
// socket, and messages that go round the bus through it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "private_bus.hpp"
#include "zorv.hpp"

using namespace zorv_test;

namespace {

// Checked while compiling, so a handle that became copyable breaks the build instead of a test. A
// copy would leave two owners of one reference or socket, each releasing it. The nothrow moves
// matter to containers such as std::vector, which moves its elements when it grows only if that
// cannot throw or they cannot be copied.
static_assert(!std::is_copy_constructible_v<zorv::Json>);
static_assert(!std::is_copy_assignable_v<zorv::Json>);
static_assert(std::is_nothrow_move_constructible_v<zorv::Json>);
static_assert(!std::is_copy_constructible_v<zorv::Bus>);
static_assert(std::is_nothrow_move_constructible_v<zorv::Bus>);
static_assert(!std::is_copy_constructible_v<zorv::Device>);
// A forward range can be walked more than once, which a caller building a vector from begin() and
// end() relies on.
static_assert(std::ranges::forward_range<zorv::Targets>);
static_assert(!std::is_copy_constructible_v<zorv::Message>);
static_assert(std::is_nothrow_move_constructible_v<zorv::Message>);
static_assert(!std::is_copy_constructible_v<zorv::ReplayGuard>);

// F_GETFD asks about the descriptor without changing it, and EBADF is the one error that means
// closed. The kernel hands out freed numbers again, so a test must ask before anything else opens
// a file.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A value with two extra references, so that the handle's single release
// can be counted: after it exactly two puts remain, the second one freeing.
struct Counted {
    // A new object has one reference and the constructor takes two more, so the count starts at 3:
    // one for the handle under test, two for released_once to count down.
    json_object *obj = json_object_new_object();
    Counted()
    {
        json_object_get(obj);
        json_object_get(obj);
    }
    // True when exactly one reference went: the first put keeps the value,
    // the second frees it.
    bool released_once() { return json_object_put(obj) == 0 && json_object_put(obj) == 1; }
};

TEST(Json, ReleasesItsReferenceOnceThroughMoves)
{
    Counted c;
    {
        // adopt takes over the reference it is given and adds none: the count stays at 3.
        zorv::Json a = zorv::Json::adopt(c.obj);
        zorv::Json b = std::move(a);
        EXPECT_FALSE(a); // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_EQ(b.get(), c.obj);
        zorv::Json d;
        d = std::move(b);
        zorv::Json &alias = d; // self-assignment keeps the value
        // A move assignment that dropped its old value before looking at the source would release
        // the very reference it is about to take.
        d = std::move(alias);
        EXPECT_EQ(d.get(), c.obj);
    }
    // Asked after the scope, when a, b and d are all destroyed: only d still held the value, so
    // the count went from 3 to 2.
    EXPECT_TRUE(c.released_once());
}

TEST(Json, MoveAssignmentReleasesTheValueItReplaces)
{
    Counted c;
    zorv::Json held = zorv::Json::adopt(c.obj);
    // held is still alive when the references are counted, so the one that went can only have gone
    // in this assignment, not in a destructor.
    held = zorv::Json::object();
    EXPECT_TRUE(c.released_once());
}

TEST(Json, ReleaseHandsTheReferenceBack)
{
    Counted c;
    json_object *back = nullptr;
    {
        zorv::Json a = zorv::Json::adopt(c.obj);
        back = a.release();
        EXPECT_FALSE(a);
    }
    EXPECT_EQ(back, c.obj);
    // The count is still 3 here. This put gives up the reference handed back, 3 to 2, which is
    // where released_once starts counting.
    EXPECT_EQ(json_object_put(c.obj), 0); // the handle dropped nothing
    EXPECT_TRUE(c.released_once());
}

TEST(Json, ShareTakesAReferenceOfItsOwn)
{
    Counted c;
    json_object_put(c.obj); // back to two: ours and one spare
    {
        // The count goes from 2 to 3 and back to 2 at the end of the scope. A share that took no
        // reference would leave 1, and released_once would fail at its first put.
        zorv::Json shared = zorv::Json::share(c.obj);
    }
    EXPECT_TRUE(c.released_once());
}

struct ParseCase {
    const char *text;
    bool ok;
    std::size_t offset; // of the error
};

// Offsets count from 0 and point at the first byte that cannot be taken: in {"a": 1,} that is the
// closing brace at 8, and in {} x the x at 3. Text that merely stops early fails at its own
// length, as {"a": 1 does at 7.
TEST(Json, ParseReportsWhereTheTextFails)
{
    const ParseCase cases[] = {
        {"{\"a\": [1, 2]}", true, 0}, {"  {\"a\": 1}\n", true, 0}, {"{\"a\": 1,}", false, 8},
        {"{\"a\" 1}", false, 5},      {"{\"a\": 1", false, 7},     {"", false, 0},
        {"{} x", false, 3},
    };
    for (const ParseCase &c : cases) {
        zorv::ParseError error;
        auto value = zorv::Json::parse(c.text, &error);
        EXPECT_EQ(value.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(error.offset, c.offset) << c.text << ": " << error.reason;
            EXPECT_FALSE(error.reason.empty()) << c.text;
        }
    }
    auto value = zorv::Json::parse("{\"a\":[1,2]}");
    ASSERT_TRUE(value);
    // dump adds no spaces, so text written without them comes back unchanged.
    EXPECT_EQ(value->dump(), "{\"a\":[1,2]}");
}

struct NonAsciiCase {
    std::string text;
    const char *dump;   // of the value taken; nullptr for a refusal
    std::size_t offset; // of the error
};

// The parse's verdict as Json::parse gives it, from a tokener that
// parse_strict has left: the value, or where the text fails.
std::optional<std::string> verdict(json_tokener *tok, json_object *value, std::string_view text,
                                   std::size_t *offset)
{
    // Owned from here on, so the value is released on the early returns too, also when a complete
    // value is refused for what follows it.
    zorv::Json held = zorv::Json::adopt(value);
    // json_tokener_continue means the text ran out inside a value, so the failure is placed at its
    // end: the last row of the table, an object never closed, is 10 bytes long and fails at 10.
    // Other errors use the place where the tokener stopped.
    json_tokener_error err = json_tokener_get_error(tok);
    std::size_t end = json_tokener_get_parse_end(tok);
    *offset = err == json_tokener_continue ? text.size() : end;
    if (err != json_tokener_success)
        return std::nullopt;
    // A value can end before its text does. Spaces, tabs and line ends after it are passed over;
    // in the row with a quoted string and then x, the string ends at 4, the space is skipped and
    // the x refuses the text at 5.
    for (std::size_t i = end; i < text.size(); ++i)
        if (std::strchr(" \t\r\n", text[i]) == nullptr) {
            *offset = i;
            return std::nullopt;
        }
    return held.dump();
}

// Text past ASCII (UTF-8 in keys and strings, and a byte that is not
// UTF-8, kept as it came) is taken as json-c's strict parse takes it
// where that parse is sound, and what is not strict JSON is refused at
// the same place. json-c 0.18 refuses every byte past 0x7f in strict mode
// where char is signed; the way around that is proven here on every
// json-c, and the direct parse where it is sound.
TEST(Json, ParseTakesTextThatIsNotAscii)
{
    // A literal is split where a hex digit follows an escape: the c of che would otherwise be read
    // as part of \xbc. Offsets count bytes, not characters, so a two-byte key moves the closing
    // brace of the trailing-comma row to 9, where the one-letter key of the ASCII table has it at
    // 8.
    const NonAsciiCase cases[] = {
        {"\"\xc3\xa9\"", "\"\xc3\xa9\"", 0},
        {"{\"K\xc3\xbc"
         "che\": \"20 \xc2\xb0"
         "C\", \"\xe2\x82\xac\": [\"\xf0\x9d\x84\x9e\"]}",
         "{\"K\xc3\xbc"
         "che\":\"20 \xc2\xb0"
         "C\",\"\xe2\x82\xac\":[\"\xf0\x9d\x84\x9e\"]}",
         0},
        {"\"\xff\"", "\"\xff\"", 0},
        {" [\"\xc3\xa9\", \"\\u00e9\"]\n", "[\"\xc3\xa9\",\"\xc3\xa9\"]", 0},
        {"{\"\xc3\xa9\": 1,}", nullptr, 9},
        {"[\"\xc3\xa9\" 1]", nullptr, 6},
        {"[1, \"\xc3\xa9\",]", nullptr, 9},
        {"\"\xc3\xa9\" x", nullptr, 5},
        {"\xc3\xa9", nullptr, 0},
        {"[\xc3\xa9]", nullptr, 1},
        {"\"\\\xc3\xa9\"", nullptr, 2},
        {"\"\\u00\xc3\xa9\"", nullptr, 5},
        {"'\xc3\xa9'", nullptr, 0},
        {"{\"a\": \"\xc3\xa9\"", nullptr, 10},
    };
    for (const NonAsciiCase &c : cases) {
        zorv::ParseError error;
        auto value = zorv::Json::parse(c.text, &error);
        // Fatal on a mismatch, because the lines below read either the value or the error and need
        // to know which one is there.
        ASSERT_EQ(value.has_value(), c.dump != nullptr) << c.text << ": " << error.reason;
        if (value)
            EXPECT_EQ(value->dump(), c.dump) << c.text;
        else
            EXPECT_EQ(error.offset, c.offset) << c.text << ": " << error.reason;
        // Each row also goes through parse_strict directly, without and with the way around, so
        // that both have to agree with the table and not just the one Json::parse picks.
        for (bool work_around : {false, true}) {
            if (!work_around && zorv::detail::strict_parse_refuses_non_ascii())
                continue; // json-c's own fault, which Json::parse goes around
            // A new tokener for each pass, since verdict reads the error and end position left in
            // it. The unique_ptr frees it when a failed ASSERT returns early as well.
            std::unique_ptr<json_tokener, void (*)(json_tokener *)> tok(json_tokener_new(),
                                                                        json_tokener_free);
            ASSERT_TRUE(tok);
            std::size_t offset = 0;
            // The parse runs as an argument of verdict, so it is finished before verdict's body
            // asks the tokener how it went.
            auto dump =
                verdict(tok.get(), zorv::detail::parse_strict(tok.get(), c.text, work_around),
                        c.text, &offset);
            ASSERT_EQ(dump.has_value(), c.dump != nullptr) << c.text << " " << work_around;
            if (dump)
                EXPECT_EQ(*dump, c.dump) << c.text << " " << work_around;
            else
                EXPECT_EQ(offset, c.offset) << c.text << " " << work_around;
        }
    }
}

TEST(LogCapture, TakesTheLibrarysLinesAndPutsTheSinkBack)
{
    // The last line expects nullptr again, which proves the sink was put back only if it was
    // nullptr to begin with.
    ASSERT_EQ(Zorv_error_log, nullptr);
    Zorv_businfo_t bus{};
    {
        zorv::LogCapture outer;
        FILE *outer_sink = Zorv_error_log;
        ASSERT_NE(outer_sink, nullptr);
        {
            zorv::LogCapture inner;
            // A service name that cannot be resolved makes the join fail with a line in the log
            // before any group is joined, so this test needs no private bus.
            EXPECT_FALSE(Zorv_join_bus(kGroup4, "no-such-service-zorv", 1, 1, &bus));
            // rfind from position 0 can match only at the start, so this asks whether the text
            // begins with the prefix.
            EXPECT_EQ(inner.text().rfind("getaddrinfo: ", 0), 0u) << inner.text();
            inner.clear();
            EXPECT_EQ(inner.text(), "");
            EXPECT_FALSE(Zorv_join_bus(kGroup4, "no-such-service-zorv", 1, 1, &bus));
            // Kept in one string, so that begin and end belong to the same object. One newline
            // means that only the second join's line is there.
            std::string again = inner.text();
            EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 1)
                << "clear() keeps capturing: " << again;
        }
        EXPECT_EQ(Zorv_error_log, outer_sink) << "the inner capture put the outer sink back";
        EXPECT_EQ(outer.text(), "") << "the inner capture's lines went to it alone";
    }
    EXPECT_EQ(Zorv_error_log, nullptr);
}

TEST(Keys, DeriveKeyGivesTheBusKeysComputedApart)
{
    // PBKDF2-HMAC-SHA256 with the salt "zorv" and 4096 rounds, computed
    // apart from this library.
    const std::pair<const char *, const char *> known[] = {
        {"correct horse battery staple",
         "956bc0a0fc9098192f7ae6da04b5e4b1b7b6417b57901181f1b3628f3aa46c6f"},
        {"", "8d74d74e4df59637c22f02fd043a6b4b6bb6ad024d9ec60a7511b328a6a66ef4"},
    };
    for (const auto &[phrase, want] : known) {
        auto key = zorv::derive_key(phrase);
        ASSERT_TRUE(key);
        std::string got;
        // Each byte becomes two lowercase digits with the leading zero kept, so 4 gives 04, and
        // the third char holds the terminator.
        for (unsigned char b : *key) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            got += two;
        }
        EXPECT_EQ(got, want) << '"' << phrase << '"';
    }
}

TEST(Ciphers, NamesAndCodesAreTheWireNames)
{
    EXPECT_STREQ(zorv::cipher_name(Zorv_CIPHER_NONE), "none");
    EXPECT_STREQ(zorv::cipher_name(Zorv_CIPHER_HMAC_SHA256), "hmac-sha256");
    EXPECT_EQ(zorv::cipher_code("none"), Zorv_CIPHER_NONE);
    EXPECT_EQ(zorv::cipher_code("hmac-sha256"), Zorv_CIPHER_HMAC_SHA256);
    // A code without a name gives nullptr, so the result has to be checked before it is printed.
    EXPECT_EQ(zorv::cipher_name(4), nullptr);
    // Names are matched by case: the capitals are not the wire name.
    EXPECT_FALSE(zorv::cipher_code("HMAC-SHA256"));
}

TEST(Device, KeepsItsStringsAndRefusesAnOverlongAddress)
{
    zorv::DeviceConfig config;
    config.addr = std::string(36, 'a');
    config.devType = "sensor.temp";
    config.vendorId = "acme";
    config.unsupportedMethods = std::vector<std::string>{"reboot", "flash"};
    auto made = zorv::Device::create(config);
    ASSERT_TRUE(made);
    // Checked after a move on purpose: a string as short as acme usually sits inside its
    // std::string, so moving the device can change its address, and info() must still point at
    // live text.
    zorv::Device device = std::move(*made);
    EXPECT_EQ(device.addr(), config.addr);
    EXPECT_STREQ(device.info()->vendorId, "acme");
    EXPECT_EQ(device.info()->productId, nullptr);
    ASSERT_NE(device.info()->unsupportedMethods, nullptr);
    EXPECT_STREQ(device.info()->unsupportedMethods[1], "flash");
    // The C side gets the list as an array ended by nullptr: two entries, then the end at index 2.
    // A list or string never set is nullptr itself, not an empty one.
    EXPECT_EQ(device.info()->unsupportedMethods[2], nullptr);
    EXPECT_EQ(device.info()->unsupportedNotifications, nullptr);

    // 36 characters, the length of a UUID in text, were accepted above; the 37th makes create
    // refuse the address instead of cutting it.
    config.addr += "b";
    EXPECT_FALSE(zorv::Device::create(config));
}

// Builds the devices of the bus tests. Both ciphers are enabled for receiving tests, while send
// picks the one a device sends with; a code no cipher has, such as 4, passes here and is refused
// at the send. The result of create is used unchecked, so addr must be one it accepts, 36
// characters at most.
zorv::Device make(const char *addr, const char *type, uint32_t send = Zorv_CIPHER_NONE)
{
    zorv::DeviceConfig config;
    config.addr = addr;
    config.devType = type;
    config.vendorId = "acme";
    config.alivemax = 45;
    config.enabledCiphers = Zorv_CIPHER_NONE | Zorv_CIPHER_HMAC_SHA256;
    config.sendCipher = send;
    return std::move(*zorv::Device::create(config));
}

constexpr const char *kA = "00000000-0000-4000-8000-0000000000aa";
constexpr const char *kB = "00000000-0000-4000-8000-0000000000bb";

// Gives nothing both when no datagram comes within two seconds and when one is refused; a test
// that needs the reason uses next_msg.
std::optional<zorv::Message> next(const zorv::Bus &bus)
{
    if (!wait_readable(bus.fd(), 2000))
        return std::nullopt;
    return bus.read();
}

// The message of read_msg: refused or not, with its sender.
zorv::Message next_msg(const zorv::Bus &bus)
{
    // EXPECT rather than ASSERT, since a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(wait_readable(bus.fd(), 2000));
    return bus.read_msg();
}

TEST(Bus, ClosesItsSocketOnceWhenItGoes)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    // Kept outside the scope, to ask about the descriptor after both Bus objects are gone.
    int fd = -1;
    {
        auto joined = zorv::Bus::join(kGroup4, kPort, 1, true);
        ASSERT_TRUE(joined);
        fd = joined->fd();
        ASSERT_TRUE(fd_open(fd));
        zorv::Bus moved = std::move(*joined);
        // The optional still holds a Bus after the move, one with no socket; the reset below
        // destroys it.
        EXPECT_EQ(joined->fd(), -1);
        EXPECT_EQ(moved.fd(), fd);
        EXPECT_TRUE(fd_open(fd));
        joined.reset(); // the moved-from bus closes nothing
        EXPECT_TRUE(fd_open(fd));
    }
    EXPECT_FALSE(fd_open(fd));
}

TEST(Bus, MoveAssignmentClosesTheSocketItReplaces)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    auto first = zorv::Bus::join(kGroup4, kPort, 1, true);
    auto second = zorv::Bus::join(kGroup6, kPort, 1, true);
    ASSERT_TRUE(first && second);
    int old_fd = first->fd();
    int kept_fd = second->fd();
    *first = std::move(*second);
    // second is still alive here, so its destructor cannot have closed the old socket, and an
    // assignment that merely swapped the two would leave it open.
    EXPECT_FALSE(fd_open(old_fd));
    EXPECT_EQ(first->fd(), kept_fd);
    EXPECT_TRUE(fd_open(kept_fd));
}

TEST(Bus, MessageRoundTrip)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    // The bus receives its own datagrams, so one Bus plays both sender and receiver.
    auto bus = zorv::Bus::join(kGroup4, kPort, 1, true);
    ASSERT_TRUE(bus);
    zorv::Device a = make(kA, "sensor.temp");

    zorv::Json body = *zorv::Json::parse(R"({"level": 3, "name": "x"})");
    std::vector<std::string> targets{kB, "someone-else"};
    ASSERT_TRUE(bus->send(a, "request", "doThing", std::move(body), targets));
    EXPECT_FALSE(body); // NOLINT(bugprone-use-after-move): the body went into the message

    auto m = next(*bus);
    ASSERT_TRUE(m);
    zorv::Message msg = std::move(*m); // the views stay valid through a move
    // Destroys the message moved from, so views still pointing into it would no longer be valid
    // when read below.
    m.reset();
    EXPECT_EQ(msg.version(), "0.4");
    EXPECT_EQ(msg.source(), kA);
    EXPECT_EQ(msg.devType(), "sensor.temp");
    EXPECT_EQ(msg.msgType(), "request");
    EXPECT_EQ(msg.action(), "doThing");
    EXPECT_EQ(msg.cipher(), "none");
    EXPECT_EQ(msg.cipher_flag(), Zorv_CIPHER_NONE);
    EXPECT_NE(msg.timestamp(), 0);
    std::vector<std::string> got;
    for (std::string_view t : msg.targets())
        got.emplace_back(t);
    EXPECT_EQ(got, targets);
    ASSERT_NE(msg.body(), nullptr);
    EXPECT_STREQ(json_object_to_json_string_ext(msg.body(), JSON_C_TO_STRING_PLAIN),
                 R"({"level":3,"name":"x"})");
    // targets_match looks for the given address in the list, while accept asks for the device
    // itself: kB is listed, a is not.
    EXPECT_TRUE(msg.targets_match(kB));
    EXPECT_FALSE(a.accept(msg)); // addressed to others

    // An empty target list addresses everyone. a accepts the message although it sent it, so
    // accept does not sort out a device's own messages, and an empty Json travels as no body at
    // all.
    ASSERT_TRUE(bus->send(a, "notify", "ping", zorv::Json(), {}));
    auto broadcast = next(*bus);
    ASSERT_TRUE(broadcast);
    EXPECT_TRUE(broadcast->targets().empty());
    EXPECT_EQ(broadcast->body(), nullptr);
    EXPECT_TRUE(a.accept(*broadcast));
}

TEST(Bus, SignedMessagesNeedTheKey)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    // Which key takes which message is among the signature verdicts of
    // test_signature.cpp; here the layer's own side of it.
    auto key = zorv::derive_key("the bus key");
    // Both buses join the same group and port, so each datagram is delivered to both sockets and
    // the two can be compared on one message.
    auto keyed = zorv::Bus::join(kGroup4, kPort, 1, true, key);
    auto keyless = zorv::Bus::join(kGroup4, kPort, 1, true);
    ASSERT_TRUE(keyed && keyless);
    EXPECT_TRUE(keyed->has_key());
    EXPECT_FALSE(keyless->has_key());
    zorv::Device a = make(kA, "sensor.temp", Zorv_CIPHER_HMAC_SHA256);

    // The device sends signed and this bus has no key to sign with, so the send itself fails.
    EXPECT_FALSE(keyless->send(a, "notify", "x", zorv::Json::object()));
    ASSERT_TRUE(keyed->send(a, "notify", "x", zorv::Json::object(), {kB}));
    auto ok = next(*keyed);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cipher(), "hmac-sha256");
    // HMAC-SHA256 gives 32 bytes, written as 64 hex digits.
    EXPECT_EQ(ok->signature().size(), 64u);
    EXPECT_FALSE(next(*keyless)) << "read() gives nothing for a refused message";
}

TEST(Device, AnswersRequestsAndAnnouncesItself)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    auto bus = zorv::Bus::join(kGroup6, kPort, 3, true);
    ASSERT_TRUE(bus);
    zorv::Device a = make(kA, "sensor.temp");
    zorv::Device b = make(kB, "light.dimmer");

    // Both devices share one socket, whose queue is read in order. Every datagram sent has to be
    // read before the next step, or a leftover would be taken for the following answer.
    ASSERT_TRUE(bus->send(a, "request", "getDescription", zorv::Json(), {kB}));
    zorv::Message request = next_msg(*bus);
    ASSERT_TRUE(request);
    EXPECT_TRUE(b.accept(request));
    EXPECT_TRUE(b.reply_standard(*bus, request));
    auto reply = next(*bus);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->source(), kB);
    EXPECT_EQ(reply->action(), "getDescription");
    EXPECT_TRUE(a.accept(*reply));
    // vendorId is the one descriptive field make sets; those left unset are absent from the reply.
    EXPECT_STREQ(json_object_to_json_string_ext(reply->body(), JSON_C_TO_STRING_PLAIN),
                 R"({"vendorId":"acme"})");

    ASSERT_TRUE(bus->send(a, "request", "reboot", zorv::Json(), {kB}));
    zorv::Message other = next_msg(*bus);
    ASSERT_TRUE(other);
    EXPECT_FALSE(b.reply_standard(*bus, other)) << "no standard reply to reboot";
    // This wait lasts its full 300 ms whenever the test passes, while the 2000 ms ones end as soon
    // as a datagram arrives.
    EXPECT_FALSE(wait_readable(bus->fd(), 300)) << "nothing was sent";

    ASSERT_TRUE(
        bus->send(a, "request", "isAlive", *zorv::Json::parse(R"({"devTypes": ["light.any"]})")));
    auto query = next(*bus);
    ASSERT_TRUE(query);
    // light.any covers light.dimmer but not sensor.temp: any stands for the part after the dot.
    EXPECT_TRUE(b.alive_devtype_match(*query));
    EXPECT_FALSE(a.alive_devtype_match(*query));

    time_t before = std::time(nullptr);
    ASSERT_TRUE(b.notify_alive(*bus));
    auto alive = next(*bus);
    ASSERT_TRUE(alive);
    // The timeout is a point in time, 90 seconds ahead: twice the alivemax of 45 that make sets.
    // Reading the clock before the send and again after the read brackets it, so a second ticking
    // over in between does no harm.
    EXPECT_GE(alive->alive_timeout(), before + 90);
    EXPECT_LE(alive->alive_timeout(), std::time(nullptr) + 90);
}

// ---- 0.2 --------------------------------------------------------------

TEST(Version, IsTheLibrarys) { EXPECT_EQ(zorv::version(), Zorv_version()); }

TEST(Bus, ReadMsgCarriesTheRefusalAndTheSender)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    auto keyed = zorv::Bus::join(kGroup4, kPort, 1, true, zorv::derive_key("k"));
    auto keyless = zorv::Bus::join(kGroup4, kPort, 1, true);
    ASSERT_TRUE(keyed && keyless);
    zorv::Device a = make(kA, "sensor.temp", Zorv_CIPHER_HMAC_SHA256);
    ASSERT_TRUE(keyed->send(a, "notify", "x", zorv::Json::object()));

    // One datagram was sent and each socket has its own copy: this one is read with the key, the
    // next without.
    zorv::Message good = next_msg(*keyed);
    EXPECT_TRUE(good);
    EXPECT_EQ(good.refusal(), Zorv_REFUSED_NOTHING);
    EXPECT_EQ(good.source(), kA);
    EXPECT_EQ(good.sender().ss_family, AF_INET);
    EXPECT_GT(good.sender_length(), 0u);
    EXPECT_GT(good.length(), 0u);

    // read_msg returns a message even for a refusal, and its truth value says which it is. The
    // header and JSON stay empty, but the sender's address is kept, so a refused datagram can
    // still be traced to its socket.
    zorv::Message bad = next_msg(*keyless);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.refusal(), Zorv_REFUSED_NO_KEY);
    EXPECT_STREQ(bad.refusal_text(), "no key for the cipher");
    EXPECT_EQ(bad.source(), "") << "a refused datagram has no header";
    EXPECT_EQ(bad.json(), nullptr);
    EXPECT_EQ(bad.sender_length(), good.sender_length());
    zorv::Message moved = std::move(bad);
    EXPECT_EQ(moved.refusal(), Zorv_REFUSED_NO_KEY);
}

TEST(Bus, JoinsWithKeysInOrderAndAnInterface)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    zorv::Key old_key = *zorv::derive_key("old"), new_key = *zorv::derive_key("new");
    // The order of the keys counts: the first one signs, and both are taken when reading. Listing
    // the new key before the old lets a bus change keys while others still sign with the old one.
    auto changing = zorv::Bus::join({kGroup4, kPort, 1, true, "zorv0", {new_key, old_key}});
    auto old_only = zorv::Bus::join({kGroup4, kPort, 1, true, "", {old_key}});
    ASSERT_TRUE(changing && old_only);
    EXPECT_EQ(changing->info()->securities_nb, 2u);
    zorv::Device a = make(kA, "sensor.temp", Zorv_CIPHER_HMAC_SHA256);

    ASSERT_TRUE(old_only->send(a, "notify", "old", zorv::Json()));
    EXPECT_TRUE(next_msg(*changing)) << "the old key is still taken";
    // Takes old_only's own copy off its queue; left there, it would be read in place of the
    // message signed with the new key.
    EXPECT_TRUE(next_msg(*old_only));
    ASSERT_TRUE(changing->send(a, "notify", "new", zorv::Json()));
    EXPECT_TRUE(next_msg(*changing));
    EXPECT_EQ(next_msg(*old_only).refusal(), Zorv_REFUSED_SIGNATURE) << "signed with the new key";
}

// The send that throws carries the library's code and names the mistake in
// what(). (The joins that fail, thrown and not, are rows of the join codes'
// table in test_error_codes.cpp.)
TEST(Bus, OpenAndPublishTalkAndAFailedPublishThrowsTheCode)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    // open gives the Bus itself where join gives an optional, so there is no result to test here.
    zorv::Bus bus = zorv::Bus::open({kGroup4, kPort, 1, true, "", {*zorv::derive_key("k")}});
    zorv::Device a = make(kA, "sensor.temp", Zorv_CIPHER_HMAC_SHA256);
    bus.publish(a, "notify", "tick", *zorv::Json::parse(R"({"n":1})"), {kB});
    zorv::Message m = bus.read_msg();
    EXPECT_TRUE(m.accepted());
    EXPECT_EQ(m.action(), "tick");

    std::vector<std::string> everyone;
    zorv::Json big = zorv::Json::object();
    // json_object_object_add takes over the reference it is given, so release() hands it on; a
    // Json that kept it would put it a second time. 70000 characters exceed the 65507 bytes a UDP
    // datagram can carry over IPv4.
    json_object_object_add(big.get(), "s", zorv::Json::string(std::string(70000, 'x')).release());
    try {
        bus.publish(a, "notify", "big", std::move(big), everyone);
        ADD_FAILURE() << "a message over one datagram went";
    } catch (const zorv::SendError &e) {
        EXPECT_EQ(e.code(), Zorv_ERR_TOO_LARGE);
        EXPECT_EQ(e.sys_errno(), EMSGSIZE);
        // what() joins the text of the library's code and that of errno with a colon.
        EXPECT_STREQ(e.what(), "message too large for one datagram: Message too long");
    }
    zorv::Device unknown = make(kA, "sensor.temp", 4);
    // Two checks in one: the inner catch takes the base class to look at the code, and the bare
    // throw passes the same exception on, still a SendError, for EXPECT_THROW to see. Throwing e
    // instead would copy it as a plain Error.
    EXPECT_THROW(
        {
            try {
                bus.publish(unknown, "notify", "tick", zorv::Json());
            } catch (const zorv::Error &e) {
                EXPECT_EQ(e.code(), Zorv_ERR_UNKNOWN_CIPHER);
                // Refused before any system call failed, so there is no errno to report.
                EXPECT_EQ(e.sys_errno(), 0);
                throw;
            }
        },
        zorv::SendError);
    EXPECT_FALSE(bus.send(unknown, "notify", "tick", zorv::Json())) << "the bool form";
    zorv::Error error;
    EXPECT_FALSE(bus.send(unknown, "notify", "tick", zorv::Json(), {}, &error));
    EXPECT_EQ(error.code(), Zorv_ERR_UNKNOWN_CIPHER) << "keeps the code";
    EXPECT_EQ(error.sys_errno(), 0);
}

// One device sends signed or not as each call says, from the same address,
// and its own cipher is left as it was.
TEST(Bus, PublishTakesACipherForOneMessage)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    zorv::Bus bus = zorv::Bus::open({kGroup4, kPort, 1, true, "", {*zorv::derive_key("k")}});
    zorv::Device a = make(kA, "sensor.temp", Zorv_CIPHER_HMAC_SHA256);
    struct Sent {
        uint32_t cipher;
        const char *name;
    };
    // The unsigned message comes again after the signed one, so a cipher that stuck from one call
    // to the next would show in the third round.
    for (Sent c : {Sent{Zorv_CIPHER_NONE, "none"}, Sent{Zorv_CIPHER_HMAC_SHA256, "hmac-sha256"},
                   Sent{Zorv_CIPHER_NONE, "none"}}) {
        bus.publish(a, c.cipher, "notify", "tick", zorv::Json(), {kB});
        zorv::Message m = bus.read_msg();
        ASSERT_TRUE(m.accepted()) << c.name << ": " << m.refusal_text();
        EXPECT_EQ(m.cipher(), c.name);
        EXPECT_EQ(m.source(), kA);
        std::vector<std::string> targets(m.targets().begin(), m.targets().end());
        EXPECT_EQ(targets, std::vector<std::string>{kB});
    }
    // The device still says hmac-sha256, though the last message went unsigned: the cipher of a
    // call is not written back.
    EXPECT_EQ(a.info()->sendCipher, Zorv_CIPHER_HMAC_SHA256);
    std::vector<std::string> everyone;
    bus.publish(a, Zorv_CIPHER_NONE, "notify", "all", zorv::Json(), everyone);
    // The message is a temporary that lives until the end of this whole expression, so what
    // cipher() returns is still valid while it is compared.
    EXPECT_EQ(bus.read_msg().cipher(), "none");
    try {
        bus.publish(a, 4, "notify", "tick", zorv::Json());
        ADD_FAILURE() << "an unknown cipher went";
    } catch (const zorv::SendError &e) {
        EXPECT_EQ(e.code(), Zorv_ERR_UNKNOWN_CIPHER);
    }
}

TEST(ReplayGuard, RefusesARecordedCopy)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    auto bus = zorv::Bus::join(kGroup4, kPort, 1, true, zorv::derive_key("k"));
    ASSERT_TRUE(bus);
    zorv::Device a = make(kA, "sensor.temp", Zorv_CIPHER_HMAC_SHA256);
    zorv::ReplayGuard guard;
    ASSERT_TRUE(bus->send(a, "notify", "x", zorv::Json()));
    zorv::Message first = next_msg(*bus);
    ASSERT_TRUE(first);
    // The first check of a message passes and records it, which is why the guard then holds one
    // entry.
    EXPECT_TRUE(a.replay_check(guard, first));
    EXPECT_EQ(guard.size(), 1u);

    // The same datagram again, as a recorder would send it.
    std::string text = json_object_to_json_string_ext(first.json(), JSON_C_TO_STRING_PLAIN);
    // The copy keeps its signature and timestamp, so the read accepts it as genuine; only the
    // guard's memory of the first one can tell them apart.
    raw_send(*bus->info(), text);
    zorv::Message copy = next_msg(*bus);
    ASSERT_TRUE(copy) << copy.refusal_text();
    // The check also marks the message itself as refused, so its truth value changes from true to
    // false here. It belongs after the read and before the message is acted on.
    EXPECT_FALSE(a.replay_check(guard, copy));
    EXPECT_FALSE(copy);
    EXPECT_EQ(copy.refusal(), Zorv_REFUSED_REPLAY);
    guard.clear();
    EXPECT_EQ(guard.size(), 0u);
}

TEST(Device, ReplyStandardAnswersWhatConcernsIt)
{
    ZORV_REQUIRE_PRIVATE_BUS();
    auto bus = zorv::Bus::join(kGroup6, kPort, 1, true);
    ASSERT_TRUE(bus);
    zorv::Device a = make(kA, "sensor.temp");
    zorv::Device b = make(kB, "light.dimmer");
    ASSERT_TRUE(bus->send(a, "request", "getCiphers", zorv::Json(), {kB}));
    zorv::Message request = next_msg(*bus);
    ASSERT_TRUE(request);
    // Asked of a first: had it answered, its reply would come out of the queue before b's and the
    // source below would be kA.
    EXPECT_FALSE(a.reply_standard(*bus, request)) << "not addressed to a";
    EXPECT_TRUE(b.reply_standard(*bus, request));
    zorv::Message reply = next_msg(*bus);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply.source(), kB);
    EXPECT_EQ(reply.action(), "getCiphers");
    // b reads its own reply on this bus; a device that answered replies could go on answering
    // itself.
    EXPECT_FALSE(b.reply_standard(*bus, reply)) << "a reply is no request";
}

} // namespace
