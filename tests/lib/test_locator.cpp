// SPDX-License-Identifier: MIT
// The signature locator is a direct scan; here the POSIX extended regular
// expressions that define it serve as the oracle. Both must find the same
// span, or both none, over hand-picked texts, generated texts and the fuzz
// corpus.
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex.h>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signature.hpp"
#include "internal.hpp"

#ifndef ZORV_LOCATOR_CORPUS
#error "ZORV_LOCATOR_CORPUS must name the fuzz corpus directory"
#endif

namespace {

using zorv::detail::Locate;
using zorv::detail::Span;

// Checks zorv::detail::locate_signature against two POSIX regular expressions, one for each Locate
// mode. The tests over generated and corpus texts pass each text to a Tally, which has
// disagreement run the scan and the shared oracle in both modes and compare offset and length. The
// test of known texts holds both finders to written spans instead. The oracle is built on first
// use, so SetUp makes sure that its patterns compiled before a test body runs. The tests that use
// a Tally also check how many texts matched, since two finders that find nothing would agree as
// well.
constexpr const char *kSignPattern = "\"signature\"[[:space:]]*:[[:space:]]*\"(0*)\"";
// The group captures the value without its quotes. No REG_NEWLINE is given to regcomp, so the
// value may run over line ends, and a backslash is a byte like the others. A text that matches the
// sign pattern matches this one too, so the sign count of a Tally cannot exceed its check count.
constexpr const char *kCheckPattern = "\"signature\"[[:space:]]*:[[:space:]]*\"([^\"]*)\"";

// The two patterns, compiled once in the C locale.
class Oracle {
public:
    // The locale is set before regcomp so that [[:space:]] means the six ASCII spaces and a byte
    // such as 0x80 counts as one character. The setting holds for the whole process.
    Oracle()
    {
        std::setlocale(LC_ALL, "C");
        // The second pattern is compiled only if the first one was, so find may be called only
        // when ok() is true.
        ok_ = regcomp(&sign_, kSignPattern, REG_EXTENDED) == 0 &&
              regcomp(&check_, kCheckPattern, REG_EXTENDED) == 0;
    }
    // A regex_t owns memory that regcomp allocated, and a copy would share it.
    Oracle(const Oracle &) = delete;
    Oracle &operator=(const Oracle &) = delete;

    bool ok() const { return ok_; }

    // regexec reads the text up to its first NUL, as the scan does.
    std::optional<Span> find(const std::string &text, Locate mode) const
    {
        // m[0] is the whole match from the key on, m[1] the value alone.
        regmatch_t m[2];
        if (regexec(mode == Locate::Sign ? &sign_ : &check_, text.c_str(), 2, m, 0) != 0)
            return std::nullopt;
        // The group takes part in every match, so its offsets are not -1. An empty value has rm_so
        // equal to rm_eo: {"signature":""} gives offset 14 and length 0.
        return Span{static_cast<std::size_t>(m[1].rm_so),
                    static_cast<std::size_t>(m[1].rm_eo - m[1].rm_so)};
    }

private:
    regex_t sign_{};
    regex_t check_{};
    bool ok_ = false;
};

// Built at the first call and shared by all tests, so the patterns are compiled once for the
// process.
const Oracle &oracle()
{
    static const Oracle o;
    return o;
}

// Makes a failing text readable on one line. The backslash is escaped too, as \x5c, so that a \x80
// in the output stands for a byte and not for four characters of the text.
std::string printable(const std::string &text)
{
    std::string out;
    // Unsigned, so that a high byte prints as two digits and not sign-extended.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Spans are turned into text so that a failed comparison prints both sides, "none" included.
std::string describe(const std::optional<Span> &span)
{
    if (!span)
        return "none";
    return "{" + std::to_string(span->offset) + ", " + std::to_string(span->length) + "}";
}

// Empty when the scan and the oracle agree on text; otherwise what differs.
std::string disagreement(const std::string &text, Locate mode)
{
    // Both finders get the text through c_str(), so bytes after a NUL are hidden from both, though
    // printable still shows them.
    auto scan = zorv::detail::locate_signature(text.c_str(), mode);
    auto expected = oracle().find(text, mode);
    // Presence is compared first. The spans are read only when both are there, so neither optional
    // is dereferenced empty.
    bool same = scan.has_value() == expected.has_value() &&
                (!scan || (scan->offset == expected->offset && scan->length == expected->length));
    if (same)
        return {};
    return std::string(mode == Locate::Sign ? "sign" : "check") + ": scan " + describe(scan) +
           ", regex " + describe(expected) + " in \"" + printable(text) + "\"";
}

// Counts, over the texts compared, those where a span was found, so that a
// generator that never produces a match shows up.
struct Tally {
    std::size_t texts = 0;
    // Index 0 counts matches in Sign mode, index 1 in Check mode.
    std::size_t found[2] = {0, 0};
    // Counts a text once for each mode that disagrees, so it can exceed texts.
    std::size_t failures = 0;

    void compare(const std::string &text)
    {
        ++texts;
        for (Locate mode : {Locate::Sign, Locate::Check}) {
            std::string why = disagreement(text, mode);
            // Each disagreement is counted, but only the first 20 are printed, so that a broken
            // scan does not flood the log. The tests check the full count at the end.
            if (!why.empty() && ++failures <= 20)
                ADD_FAILURE() << why;
            // Counted from the oracle and not from the scan, so a scan that misses matches cannot
            // lower the count.
            if (oracle().find(text, mode))
                ++found[mode == Locate::Sign ? 0 : 1];
        }
    }
};

class LocatorTest : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so find is not called on patterns
    // that failed to compile.
    void SetUp() override { ASSERT_TRUE(oracle().ok()) << "the patterns do not compile"; }
};

struct Case {
    const char *name;
    // A std::string and not a C string, so that a case can hold bytes after a NUL.
    std::string text;
    std::optional<Span> sign;
    std::optional<Span> check;
};

// Cases whose answer is known, so that the oracle is held to it as well.
TEST_F(LocatorTest, KnownTextsGiveTheirSpans)
{
    const std::string zeros(64, '0');
    // Offsets count bytes from 0. In {"signature":" the brace is byte 0, the key bytes 1 to 11,
    // the colon 12 and the opening quote 13, so the value starts at 14. In the overlapping case
    // the quote at byte 10 closes the first word and also opens the key that matches, which puts
    // the value at 23. Texts with a NUL give their length, as the constructor would otherwise stop
    // there.
    const std::vector<Case> cases = {
        {"compact placeholder", R"({"signature":")" + zeros + R"("})", Span{14, 64}, Span{14, 64}},
        {"empty value", R"({"signature":""})", Span{14, 0}, Span{14, 0}},
        {"hex value is not a placeholder", R"({"signature":"0a"})", std::nullopt, Span{14, 2}},
        {"all six spaces around the colon", "{\"signature\" \t\n\v\f\r: \t\n\v\f\r\"00\"}",
         Span{26, 2}, Span{26, 2}},
        {"no colon", R"({"signature" "00"})", std::nullopt, std::nullopt},
        {"unquoted value", R"({"signature":00})", std::nullopt, std::nullopt},
        {"unterminated value", R"({"signature":"00)", std::nullopt, std::nullopt},
        {"array value passed over", R"({"signature":["x"],"signature":"ab"})", std::nullopt,
         Span{32, 2}},
        {"earlier string value wins", R"({"signature":"ab","signature":"00"})", Span{31, 2},
         Span{14, 2}},
        {"key without its opening quote", R"({signature":"00"})", std::nullopt, std::nullopt},
        {"longer key", R"({"signatures":"00"})", std::nullopt, std::nullopt},
        {"escaped quote ends the value", R"({"signature":"a\"b"})", std::nullopt, Span{14, 2}},
        {"newline and high bytes in a value", "{\"signature\":\"a\n\x80\xff\"}", std::nullopt,
         Span{14, 4}},
        {"NUL ends the text", std::string("{\"signature\":\"0\0\"}", 18), std::nullopt,
         std::nullopt},
        {"key after a NUL is unseen", std::string("{\0\"signature\":\"\"}", 17), std::nullopt,
         std::nullopt},
        {"overlapping keys", R"("signature"signature":"0")", Span{23, 1}, Span{23, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(oracle().find(c.text, Locate::Sign)), describe(c.sign));
        EXPECT_EQ(describe(oracle().find(c.text, Locate::Check)), describe(c.check));
        EXPECT_EQ(describe(zorv::detail::locate_signature(c.text.c_str(), Locate::Sign)),
                  describe(c.sign));
        EXPECT_EQ(describe(zorv::detail::locate_signature(c.text.c_str(), Locate::Check)),
                  describe(c.check));
    }
}

// Pieces that the locator reacts to, and some that it must not.
const std::vector<std::string> &pieces()
{
    // Repeated entries raise their odds: the full key has 3 chances in 39 on its own. The last two
    // entries open a value and leave its closing quote to a later piece. The NUL is built by
    // count, because the literal "\0" would convert to an empty string.
    static const std::vector<std::string> p = {"\"signature\"",
                                               "\"signature\"",
                                               "\"signature\"",
                                               "\"signature",
                                               "signature\"",
                                               "\"signatur",
                                               "\"",
                                               "\"",
                                               "\"",
                                               ":",
                                               ":",
                                               " ",
                                               "\t",
                                               "\n",
                                               "\v",
                                               "\f",
                                               "\r",
                                               "0",
                                               "0",
                                               "00",
                                               std::string(64, '0'),
                                               std::string(1, '\0'),
                                               "a",
                                               "F",
                                               "9",
                                               "\\",
                                               "\\\"",
                                               "{",
                                               "}",
                                               "[",
                                               "]",
                                               ",",
                                               "\x80",
                                               "\xff",
                                               "\xc3\xa9",
                                               "\x01",
                                               "\"x\"",
                                               "\"signature\":\"",
                                               "\"signature\" : \"0"};
    return p;
}

// Random mixes of the pieces, and of single random bytes.
TEST_F(LocatorTest, AgreesWithThePatternsOnRandomMixes)
{
    // A fixed seed gives the same engine output on each run. Another standard library may draw
    // other values from it through the distributions, so the match counts below are bounds and not
    // exact numbers.
    std::mt19937 rng(20240611);
    const auto &p = pieces();
    std::uniform_int_distribution<std::size_t> pick(0, p.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> percent(0, 99);
    Tally tally;
    for (int i = 0; i < 60000; ++i) {
        std::string text;
        // The length counts pieces, not bytes: 0 gives the empty text, and 24 pieces can reach
        // 1536 bytes if each is the run of 64 zeros.
        for (int n = length(rng); n > 0; --n) {
            // One draw in ten is a raw byte, which brings in values that the pieces lack.
            if (percent(rng) < 10)
                text += static_cast<char>(byte(rng));
            else
                text += p[pick(rng)];
        }
        tally.compare(text);
    }
    EXPECT_EQ(tally.failures, 0u);
    // The generator has to reach both outcomes in both modes.
    EXPECT_GT(tally.found[0], 1000u);
    EXPECT_GT(tally.found[1], 5000u);
    // More than 5000 texts must have no match in Check mode. They have none in Sign mode either,
    // so this bound covers the misses of both.
    EXPECT_LT(tally.found[1], tally.texts - 5000u);
}

// Message-shaped texts: a header whose signature is written in many ways,
// with decoys before it in a body, and spaces of every kind around the colon.
TEST_F(LocatorTest, AgreesWithThePatternsOnMessageShapes)
{
    std::mt19937 rng(7411);
    const std::string spaces = " \t\n\v\f\r";
    std::uniform_int_distribution<std::size_t> space(0, spaces.size() - 1);
    std::uniform_int_distribution<int> run(0, 3);
    std::uniform_int_distribution<int> percent(0, 99);
    auto blanks = [&] {
        std::string s;
        for (int n = run(rng); n > 0; --n)
            s += spaces[space(rng)];
        return s;
    };
    auto value = [&]() -> std::string {
        switch (percent(rng) % 8) {
        case 0:
            return "\"" + std::string(64, '0') + "\"";
        case 1:
            return "\"" + std::string(static_cast<std::size_t>(run(rng)), '0') + "\"";
        case 2:
            return "\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF\"";
        case 3:
            return "\"00\\\"00\"";
        case 4:
            return "[\"" + std::string(64, '0') + "\"]";
        case 5:
            return "\"000";
        case 6:
            return "0";
        default:
            return "\"\xe2\x82\xac\x80\"";
        }
    };
    // About two keys in three are spelled right. The others differ in case or lack the closing
    // quote.
    auto key = [&]() -> std::string {
        switch (percent(rng) % 6) {
        case 0:
            return "\"Signature\"";
        case 1:
            return "\"signature";
        default:
            return "\"signature\"";
        }
    };
    auto colon = [&]() -> std::string { return percent(rng) < 90 ? ":" : ""; };
    Tally tally;
    for (int i = 0; i < 20000; ++i) {
        // The compiler may evaluate the operands in another order, so the same seed can give other
        // texts elsewhere.
        std::string member = key() + blanks() + colon() + blanks() + value();
        std::string decoy = key() + blanks() + colon() + blanks() + value();
        std::string header = "{\"version\":\"0.4\",\"cipher\":\"hmac-sha256\"," + member +
                             ",\"timestamp\":1767225600}";
        std::string text;
        switch (percent(rng) % 4) {
        case 0:
            text = "{\"header\":" + header + "}";
            break;
        case 1:
            // The decoy stands first here, so a decoy with a string value is the span to find, not
            // the header's.
            text = "{\"body\":{" + decoy + "},\"header\":" + header + "}";
            break;
        case 2:
            text = "{\"header\":" + header + ",\"body\":{" + decoy + "}}";
            break;
        default:
            text = "{\"header\":" + header + "}";
            // The modulo keeps the position inside the text, which can be shorter than 100 bytes.
            // The signature key starts at byte 50, so a NUL put at 50 or before hides it, and a
            // later one may cut the key or the value.
            text.insert(static_cast<std::size_t>(percent(rng)) % text.size(), 1, '\0');
            break;
        }
        tally.compare(text);
    }
    EXPECT_EQ(tally.failures, 0u);
    EXPECT_GT(tally.found[0], 2000u);
    EXPECT_GT(tally.found[1], 5000u);
}

std::string read_file(const std::filesystem::path &path)
{
    // Binary mode and stream buffer iterators keep each byte, with NULs, carriage returns and
    // spaces. A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every corpus text as it is, and with a signature member spliced in at a
// few places, so that the corpus's own bytes surround it.
TEST_F(LocatorTest, AgreesWithThePatternsOnTheFuzzCorpus)
{
    const std::filesystem::path root(ZORV_LOCATOR_CORPUS);
    // Fatal, because the iterator below would throw on a missing directory.
    ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
    std::mt19937 rng(1234);
    // Some members are complete. Others need the file's own bytes: "ab lacks its closing quote,
    // the bare key lacks a colon and value, and :"0" needs a key before it.
    const std::vector<std::string> members = {"\"signature\":\"" + std::string(64, '0') + "\"",
                                              "\"signature\" :\t\"\"",
                                              "\"signature\":\"ab",
                                              "\"signature\"",
                                              ":\"0\"",
                                              "\"signature\"\r\n:"};
    std::uniform_int_distribution<std::size_t> member(0, members.size() - 1);
    Tally tally;
    std::size_t files = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        const std::string text = read_file(entry.path());
        tally.compare(text);
        // Each round starts from the file's own text, so splices do not pile up. A file gives nine
        // texts in all.
        for (int k = 0; k < 8; ++k) {
            std::string spliced = text;
            // The position runs from 0 to the size itself, so a member can also go at the very
            // end: three bytes give 0 to 3.
            std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
            spliced.insert(at, members[member(rng)]);
            tally.compare(spliced);
        }
    }
    // Guards against an empty or partly copied corpus, with which the comparison would pass on too
    // few texts.
    EXPECT_GT(files, 300u) << "the corpus is missing from " << root;
    EXPECT_EQ(tally.failures, 0u);
    EXPECT_GT(tally.found[0], 100u);
    EXPECT_GT(tally.found[1], 100u);
}

} // namespace
