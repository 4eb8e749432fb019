// SPDX-License-Identifier: MIT
// Hostile input on the bus: every text of a public JSON conformance corpus
// as a datagram and as the body of a signed message, and a table of the
// datagrams that parsers and verifiers most often get wrong. Nothing may
// crash, leak (the sanitizer and valgrind runs see to that), or be accepted
// unless it is a well-formed message with a genuine signature.
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <json-c/json_tokener.h>

#include "json_reference.hpp"
#include "message_support.hpp"
#include "time_limits.hpp"

#ifndef ZORV_CORPUS_DIR
#error "ZORV_CORPUS_DIR must name the JSON conformance corpus"
#endif

using namespace zorv_test;
using zorv::detail::JsonPtr;

namespace {

// Largest UDP payloads: over IPv4 and over IPv6 (without jumbograms).
constexpr std::size_t kMaxPayload4 = 65507;
constexpr std::size_t kMaxPayload6 = 65527;

const std::string kHeaderless[] = {
    "Invalid Zorv header\n",
    "Invalid 'version' in Zorv header\n",
    "Invalid 'source' in Zorv header\n",
    "Invalid 'targets' in Zorv header\n",
    "Invalid 'devType' in Zorv header\n",
    "Invalid 'msgType' in Zorv header\n",
    "Invalid 'action' in Zorv header\n",
    "Invalid 'cipher' in Zorv header\n",
    "Invalid 'signature' in Zorv header\n",
};

std::string json_error_line(json_tokener_error err)
{
    return std::string("JSON error: ") + json_tokener_error_desc(err) + "\n";
}

// What the parser that the bus uses makes of exactly these bytes, with the
// bus's nesting limit: the expectation the library must meet.
struct Parse {
    json_tokener_error err;
    JsonPtr value;
};

Parse parse_alone(const std::string &bytes)
{
    json_tokener *tok = json_tokener_new_ex(32);
    JsonPtr value(json_tokener_parse_ex(tok, bytes.data(), static_cast<int>(bytes.size())));
    json_tokener_error err = json_tokener_get_error(tok);
    json_tokener_free(tok);
    return {err, err == json_tokener_success ? std::move(value) : nullptr};
}

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

// A header for cipher hmac-sha256 with the placeholder, stamped now.
Fields signed_fields(int64_t timestamp = now())
{
    return with(
        with(with(good_fields(), "cipher", "\"hmac-sha256\""), "signature", quoted(kZeros64)),
        "timestamp", std::to_string(timestamp));
}

// Signs bytes as a sender would: the HMAC of all of them while the first
// signature value holds the 64 '0', written over those '0'.
std::string sign(std::string bytes, const unsigned char *key = kKeyA)
{
    std::size_t at = bytes.find("\"signature\":\"" + kZeros64);
    EXPECT_NE(at, std::string::npos);
    at += 13;
    bytes.replace(at, 64, hmac_hex(key, bytes));
    return bytes;
}

std::vector<std::filesystem::path> corpus_files()
{
    std::vector<std::filesystem::path> files;
    for (const char *sub : {"test_parsing", "test_transform"})
        for (const auto &entry :
             std::filesystem::directory_iterator(std::filesystem::path(ZORV_CORPUS_DIR) / sub))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Hostile : public BusTest {};

TEST_F(Hostile, EveryCorpusTextAsADatagram)
{
    Node node(kGroup4, kKeyA);
    auto files = corpus_files();
    ASSERT_GT(files.size(), 300u) << "the corpus is missing";
    std::size_t parsed = 0;
    for (const auto &file : files) {
        SCOPED_TRACE(file.filename().string());
        std::string bytes = read_file(file);
        // Texts longer than any datagram travel cut to the largest one.
        if (bytes.size() > kMaxPayload4)
            bytes.resize(kMaxPayload4);
        Parse expected = parse_alone(bytes);

        LogCapture log;
        raw_send(node.bus, bytes);
        Received r;
        read_arrived(node.bus, r);
        EXPECT_FALSE(r.ok) << "no corpus text is a message";
        if (expected.err == json_tokener_success) {
            ++parsed;
            EXPECT_EQ(lines_of(log.text()),
                      std::vector<std::string>(std::begin(kHeaderless), std::end(kHeaderless)));
        } else {
            EXPECT_EQ(lines_of(log.text()),
                      std::vector<std::string>{json_error_line(expected.err)});
        }
    }
    EXPECT_GT(parsed, 100u) << "the texts that parse reach the header checks";
}

TEST_F(Hostile, EveryCorpusTextAsTheBodyOfASignedMessage)
{
    Node node(kGroup4, kKeyA);
    std::size_t accepted = 0;
    for (const auto &file : corpus_files()) {
        SCOPED_TRACE(file.filename().string());
        std::string body = read_file(file);
        std::string datagram = sign(message_text(signed_fields(), body.empty() ? " " : body));
        if (datagram.size() > kMaxPayload4)
            continue; // the two texts longer than a datagram; sent whole above
        Parse expected = parse_alone(datagram);

        LogCapture log;
        raw_send(node.bus, datagram);
        Received r;
        read_arrived(node.bus, r);
        bool must_parse = file.filename().string().starts_with("y_");
        if (must_parse) {
            EXPECT_EQ(expected.err, json_tokener_success) << "a valid JSON body";
        }
        if (expected.err == json_tokener_success) {
            ++accepted;
            ASSERT_TRUE(r.ok) << "a genuine message with a well-formed body";
            EXPECT_EQ(log.text(), "");
            json_object *got = nullptr, *want = nullptr;
            ASSERT_TRUE(json_object_object_get_ex(r.jmsg, "body", &got));
            ASSERT_TRUE(json_object_object_get_ex(expected.value.get(), "body", &want));
            // Compared as text: NaN is not equal to itself. The library
            // writes numbers that JSON has no text for as standard JSON.
            Zorv_json_standardize(want);
            std::string got_text = json_object_to_json_string_ext(got, JSON_C_TO_STRING_PLAIN);
            EXPECT_EQ(got_text, json_object_to_json_string_ext(want, JSON_C_TO_STRING_PLAIN))
                << "the body arrives as sent";
            EXPECT_TRUE(zorv_fuzz::is_strict_json(got_text)) << got_text;
            EXPECT_EQ(r.cipher_flag, Zorv_CIPHER_HMAC_SHA256);
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(lines_of(log.text()),
                      std::vector<std::string>{json_error_line(expected.err)});
        }
    }
    EXPECT_GT(accepted, 150u);
}

// One hostile datagram and what the bus must make of it.
struct HostileCase {
    std::string name;
    std::string datagram;
    bool accepted;
    std::vector<std::string> lines;
    // More checks on an accepted message; may be empty.
    std::function<void(const Received &)> check;
    bool ipv6 = false;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

std::string unsigned_msg(const std::string &action, const std::string &body = "")
{
    return message_text(with(good_fields(), "action", quoted(action)), body);
}

std::string signed_msg(const std::string &body = "", int64_t timestamp = now())
{
    return sign(message_text(signed_fields(timestamp), body));
}

// The signed message with the given time stamp text in its header.
std::string stamped(const std::string &timestamp_text)
{
    Fields f = with(signed_fields(), "timestamp", timestamp_text);
    return sign(message_text(f));
}

// A device that takes messages up to a minute old.
bool accepted_by_device(const Received &r)
{
    Zorv_devinfo_t dev = make_device();
    dev.timestampAge = 60;
    return Zorv_accept_msg(&dev, r.jtargets, r.cipher_flag, r.timestamp);
}

std::function<void(const Received &)> expect_time(int64_t want, bool taken)
{
    return [want, taken](const Received &r) {
        EXPECT_EQ(r.timestamp, as_time(want)) << "read in full 64 bits, clamped to the time type";
        EXPECT_EQ(accepted_by_device(r), taken) << "age test without overflow";
    };
}

// A signed message of exactly size bytes: padding in a body string.
std::string signed_of_size(std::size_t size)
{
    std::string shell = message_text(signed_fields(), "{\"pad\":\"\"}");
    return sign(message_text(signed_fields(),
                             "{\"pad\":\"" + std::string(size - shell.size(), 'x') + "\"}"));
}

std::string nested(int levels, const std::string &inner = "")
{
    return std::string(static_cast<std::size_t>(levels), '[') + inner +
           std::string(static_cast<std::size_t>(levels), ']');
}

std::vector<HostileCase> hostile_cases()
{
    const std::string eof = json_error_line(json_tokener_error_parse_eof);
    std::vector<HostileCase> cases;

    // A duplicate "signature": the parser keeps the last value, the
    // verifier zeroes the first span. A sender that signs such a text
    // honestly still cannot get it through, nor can a copy of a genuine
    // signature added afterwards.
    {
        Fields f = signed_fields();
        f.emplace_back("signature", quoted(kZeros64));
        cases.push_back({"DuplicateSignatureSignedWhole", sign(message_text(f)), false, {}, {}});
        std::string genuine = signed_msg();
        std::size_t at = genuine.find("\"signature\":\"") + 13;
        std::string copy = genuine;
        copy.insert(at + 65, ",\"signature\":\"" + genuine.substr(at, 64) + "\"");
        cases.push_back({"DuplicateSignatureCopiedAfter", copy, false, {}, {}});
        std::string junk_first = genuine;
        junk_first.insert(junk_first.find("\"signature\""), "\"signature\":\"junk\",");
        cases.push_back({"DuplicateSignatureJunkFirst", junk_first, false, {}, {}});
    }

    // Two JSON texts in one datagram: the parser stops after the first, the
    // signature covers every byte received.
    cases.push_back({"TwoTextsUnsigned",
                     unsigned_msg("first") + unsigned_msg("second"),
                     true,
                     {},
                     [](const Received &r) { EXPECT_STREQ(r.action, "first"); }});
    cases.push_back({"TwoTextsEachSigned", signed_msg() + signed_msg(), false, {}, {}});
    cases.push_back({"TwoTextsSignedTogether",
                     sign(message_text(signed_fields()) + unsigned_msg("second")),
                     true,
                     {},
                     {}});

    // NUL bytes: the parser takes one as the end of the text.
    cases.push_back({"NulBefore", std::string(1, '\0') + unsigned_msg("ping"), false, {eof}, {}});
    {
        std::string inside = unsigned_msg("ping");
        inside.insert(inside.find("sensor") + 3, 1, '\0');
        cases.push_back({"NulInsideAString", inside, false, {eof}, {}});
        std::string between = unsigned_msg("ping");
        between.insert(between.find(",\"source\""), 1, '\0');
        cases.push_back({"NulBetweenTokens", between, false, {eof}, {}});
    }
    cases.push_back(
        {"NulAfterUnsigned", unsigned_msg("ping") + std::string(1, '\0'), true, {}, {}});
    cases.push_back({"NulAfterSigned", signed_msg() + std::string(1, '\0'), false, {}, {}});
    cases.push_back({"NulAfterSignedWithIt",
                     sign(message_text(signed_fields()) + std::string(1, '\0')),
                     true,
                     {},
                     {}});
    cases.push_back({"EscapedNulInDevType",
                     sign(message_text(with(signed_fields(), "devType", "\"a\\u0000b.c\""))),
                     true,
                     {},
                     [](const Received &r) { EXPECT_STREQ(r.devType, "a"); }});

    // Bytes that are not UTF-8 inside strings travel as they are.
    cases.push_back({"InvalidUtf8InDevType",
                     sign(message_text(with(signed_fields(), "devType", "\"\xff\xfe.\xc0\xaf\""))),
                     true,
                     {},
                     [](const Received &r) { EXPECT_STREQ(r.devType, "\xff\xfe.\xc0\xaf"); }});
    cases.push_back({"InvalidUtf8InBody",
                     signed_msg("{\"s\":\"\x80\xbf\xf8\x88\x80\x80\x80\"}"),
                     true,
                     {},
                     {}});
    cases.push_back(
        {"LoneSurrogateInBody", signed_msg("{\"s\":\"\\ud800\\udfff\\udc00\"}"), true, {}, {}});

    // Time stamps at the 32- and 64-bit edges; larger ones are the parser's
    // own limit. Nothing is cut to 32 bits and the age test cannot wrap;
    // where time_t has 32 bits the stamps beyond it read as its ends.
    const int64_t n = now();
    struct Stamp {
        const char *name, *text;
        int64_t want;
        bool taken;
    };
    const Stamp stamps[] = {
        {"Int32Max", "2147483647", INT32_MAX, true},
        {"Int32MaxPlus1", "2147483648", 2147483648LL, true},
        {"Int32Min", "-2147483648", INT32_MIN, false},
        {"Int32MinMinus1", "-2147483649", -2147483649LL, false},
        {"Uint32MaxPlus1", "4294967296", 4294967296LL, true},
        {"Int64Max", "9223372036854775807", INT64_MAX, true},
        {"Int64MaxPlus1", "9223372036854775808", INT64_MAX, true},
        {"Uint64MaxPlus1", "18446744073709551616", INT64_MAX, true},
        {"Int64Min", "-9223372036854775808", INT64_MIN, false},
        {"Int64MinMinus1", "-9223372036854775809", INT64_MIN, false},
    };
    for (const Stamp &s : stamps)
        cases.push_back({std::string("Timestamp") + s.name,
                         stamped(s.text),
                         true,
                         {},
                         expect_time(s.want, s.taken)});
    cases.push_back({"TimestampNow", stamped(std::to_string(n)), true, {}, expect_time(n, true)});
    cases.push_back({"TimestampAsFloat",
                     stamped("2147483648.0"),
                     false,
                     {"Invalid 'timestamp' in Zorv header\n"},
                     {}});
    cases.push_back({"TimestampWithExponent",
                     stamped("1e9"),
                     false,
                     {"Invalid 'timestamp' in Zorv header\n"},
                     {}});

    // Alive timeouts at the edges: the moment of leaving saturates instead
    // of wrapping around.
    auto alive_check = [](int64_t (*want)(int64_t now_s)) {
        return [want](const Received &r) {
            int64_t before = now();
            int64_t got = static_cast<int64_t>(Zorv_read_aliveTimeout(r.jmsg));
            int64_t after = now();
            EXPECT_TRUE(got == as_time(want(before)) || got == as_time(want(after))) << got;
        };
    };
    cases.push_back({"AliveTimeoutInt64Max",
                     signed_msg("{\"timeout\":9223372036854775807}"),
                     true,
                     {},
                     alive_check([](int64_t) { return INT64_MAX; })});
    cases.push_back({"AliveTimeoutBeyondInt64",
                     signed_msg("{\"timeout\":1e300}"),
                     true,
                     {},
                     alive_check([](int64_t) { return INT64_MAX; })});
    cases.push_back({"AliveTimeoutInt64Min",
                     signed_msg("{\"timeout\":-9223372036854775808}"),
                     true,
                     {},
                     alive_check([](int64_t t) { return INT64_MIN + t; })});
    cases.push_back({"AliveTimeoutNegativeBeyondInt64",
                     signed_msg("{\"timeout\":-1e300}"),
                     true,
                     {},
                     alive_check([](int64_t t) { return INT64_MIN + t; })});

    // Nesting: the message object and 31 levels in the body make the 32
    // that the parser allows. A value inside the innermost container takes
    // a level of its own, a scalar as much as a container: 30 arrays around
    // a number or a string are 32 levels, 31 are 33.
    cases.push_back({"Nesting32", signed_msg(nested(31)), true, {}, {}});
    cases.push_back({"Nesting33",
                     signed_msg(nested(32)),
                     false,
                     {json_error_line(json_tokener_error_depth)},
                     {}});
    for (const char *scalar : {"1", "\"s\"", "null", "{}"}) {
        cases.push_back({std::string("Nesting32WithAValueInside") + (scalar[0] == '"'   ? "String"
                                                                     : scalar[0] == '{' ? "Object"
                                                                     : scalar[0] == '1' ? "Number"
                                                                                        : "Null"),
                         signed_msg(nested(30, scalar)),
                         true,
                         {},
                         {}});
        cases.push_back({std::string("Nesting33WithAValueInside") + (scalar[0] == '"'   ? "String"
                                                                     : scalar[0] == '{' ? "Object"
                                                                     : scalar[0] == '1' ? "Number"
                                                                                        : "Null"),
                         signed_msg(nested(31, scalar)),
                         false,
                         {json_error_line(json_tokener_error_depth)},
                         {}});
    }

    // A 128-bit signature: 32 genuine digits of the right HMAC.
    {
        std::string genuine = signed_msg();
        std::size_t at = genuine.find("\"signature\":\"") + 13;
        std::string short_sig = genuine;
        short_sig.erase(at + 32, 32);
        cases.push_back({"Signature128Bit", short_sig, false, {}, {}});
    }

    // The largest datagrams that UDP carries.
    std::size_t pad4 = kMaxPayload4 - message_text(signed_fields(), "{\"pad\":\"\"}").size();
    cases.push_back({"LargestDatagramIPv4",
                     signed_of_size(kMaxPayload4),
                     true,
                     {},
                     [pad4](const Received &r) {
                         json_object *body = json_object_object_get(r.jmsg, "body");
                         EXPECT_EQ(json_object_get_string_len(json_object_object_get(body, "pad")),
                                   static_cast<int>(pad4));
                     },
                     false});
    cases.push_back({"LargestDatagramIPv6", signed_of_size(kMaxPayload6), true, {}, {}, true});
    return cases;
}

class HostileDatagram : public BusTestWithParam<HostileCase> {};

TEST_P(HostileDatagram, IsTreatedAsItDeserves)
{
    const HostileCase &c = GetParam();
    Node node(c.ipv6 ? kGroup6 : kGroup4, kKeyA);
    LogCapture log;
    raw_send(node.bus, c.datagram);
    Received r;
    read_arrived(node.bus, r);
    EXPECT_EQ(r.ok, c.accepted);
    EXPECT_EQ(lines_of(log.text()), c.lines);
    if (r.ok && c.check)
        c.check(r);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileDatagram, testing::ValuesIn(hostile_cases()), case_name);

TEST_F(Hostile, AMessageOneByteOverTheLargestIsRefusedBySending)
{
    Node node(kGroup4, kKeyA);
    Zorv_devinfo_t dev = make_device();
    dev.sendCipher = Zorv_CIPHER_HMAC_SHA256;
    // Measure the text that an empty pad gives, then pad it to one byte more
    // than a datagram holds.
    json_object *probe = json_object_new_object();
    json_object_object_add(probe, "pad", json_object_new_string(""));
    ASSERT_TRUE(Zorv_write_busl(&node.bus, &dev, "get", "ping", probe, nullptr));
    Received first;
    read_arrived(node.bus, first);
    ASSERT_TRUE(first.ok);
    std::size_t shell =
        std::strlen(json_object_to_json_string_ext(first.jmsg, JSON_C_TO_STRING_PLAIN));

    for (std::size_t size : {kMaxPayload4, kMaxPayload4 + 1}) {
        SCOPED_TRACE(size);
        LogCapture log;
        json_object *body = json_object_new_object();
        json_object_object_add(body, "pad",
                               json_object_new_string(std::string(size - shell, 'x').c_str()));
        bool sent = Zorv_write_busl(&node.bus, &dev, "get", "ping", body, nullptr);
        if (size == kMaxPayload4) {
            EXPECT_TRUE(sent);
            EXPECT_EQ(log.text(), "");
            Received r;
            read_arrived(node.bus, r);
            EXPECT_TRUE(r.ok);
        } else {
            EXPECT_FALSE(sent);
            EXPECT_EQ(log.text(), std::string("Error while sending message: ") +
                                      std::strerror(EMSGSIZE) + "\n");
            EXPECT_FALSE(wait_readable(node.bus.sfd, 200)) << "nothing was sent";
        }
    }
}

} // namespace
