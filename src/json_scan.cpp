// SPDX-License-Identifier: MIT
// json_scan.cpp - standard JSON checked in place, for the view path.
//
// The scan accepts a strict subset of what json-c's tokener takes (json-c
// takes every standard text, and more), so that a text the scan accepts
// needs no second opinion; anything it does not accept goes to the tree,
// which decides as the readers always have. Strings are checked eight
// bytes at a time and so are runs of digits: float arrays are most of a
// large message.
#include "json_scan.hpp"
#include "shared/saturating.hpp"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zorv::detail {

namespace {

using Kind = HeaderScan::Kind;
using Field = HeaderScan::Field;

// Containers nested deeper than this are left to the tree (json-c's limit
// counts a scalar inside as a level of its own).
constexpr int kMaxScanDepth = kMaxNesting - 2;

// Integers longer than this are left to the tree where their value
// matters: json-c saturates them, in two ways.
constexpr int kMaxIntDigits = 18;

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

constexpr uint64_t has_zero_byte(uint64_t w) noexcept { return (w - kOnes) & ~w & kHighs; }

// The bytes of w (little-endian) that end or leave a run of plain string
// bytes, as their high bits: a quote, a backslash, a control character or
// a byte outside ASCII. Exact for the lowest such byte, which is all that
// is read of it (the borrows of the subtractions only run upwards).
constexpr uint64_t special_bytes(uint64_t w) noexcept
{
    uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return (w & kHighs) | below_space | has_zero_byte(w ^ (kOnes * '"')) |
           has_zero_byte(w ^ (kOnes * '\\'));
}

// All eight bytes are ASCII digits.
constexpr bool digit_word(uint64_t w) noexcept
{
    return (w & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL &&
           ((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL;
}

bool is_hex(char c) noexcept
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One UTF-8 sequence at p that starts with a byte outside ASCII: its
// length, or 0 when it is not a well-formed sequence of a scalar value.
std::size_t utf8_length(const unsigned char *p, const unsigned char *end) noexcept
{
    auto avail = static_cast<std::size_t>(end - p);
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < avail && p[i] >= lo && p[i] <= hi;
    };
    unsigned c = p[0];
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned hi = c == 0xED ? 0x9F : 0xBF; // no surrogates
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned hi = c == 0xF4 ? 0x8F : 0xBF; // up to U+10FFFF
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// A number's shape, as the scan notes it.
struct Number {
    bool integer = false; // no fraction, no exponent
    int digits = 0;       // of the integer part
    int64_t value = 0;    // of an integer of at most kMaxIntDigits digits
};

// The checking scan. Each reader returns false for a text outside the
// accepted subset, at the first byte that shows it.
class Scanner {
public:
    Scanner(const char *text, std::size_t len, int max_depth, bool strict_utf8)
        : p_(text), end_(text + len), max_depth_(max_depth), strict_utf8_(strict_utf8)
    {
    }

    // Whether a string held a byte that is not UTF-8 (never, when strict).
    bool not_utf8() const noexcept { return not_utf8_; }

    // A whole message: the root and only white space after it.
    bool message(MessageScan &out)
    {
        skip_spaces();
        if (p_ == end_ || (*p_ != '{' && *p_ != '['))
            return false;
        if (*p_ == '[') {
            if (!value())
                return false;
        } else if (!root(out)) {
            return false;
        }
        skip_spaces();
        return p_ == end_;
    }

    // One value of any kind with white space around it; the deepest
    // nesting met is noted, beyond the limit too.
    bool standalone()
    {
        skip_spaces();
        if (!value())
            return false;
        skip_spaces();
        return p_ == end_;
    }

    int deepest() const noexcept { return deepest_; }

private:
    const char *p_;
    const char *end_;
    int max_depth_;
    bool strict_utf8_;
    bool not_utf8_ = false;
    int depth_ = 0;
    int deepest_ = 0;

    void skip_spaces() noexcept
    {
        const char *p = p_;
        while (p != end_ && is_space(*p))
            ++p;
        p_ = p;
    }

    bool at(char c) const noexcept { return p_ != end_ && *p_ == c; }

    bool enter() noexcept
    {
        if (++depth_ > deepest_)
            deepest_ = depth_;
        return depth_ <= max_depth_;
    }

    // The members of the object at p_ ('{'), one level deeper: for each,
    // its key (between the quotes) and whether the key holds an escape,
    // then on_member reads the value at p_.
    template <typename OnMember>
    bool members(OnMember on_member)
    {
        if (!enter())
            return false;
        ++p_; // '{'
        skip_spaces();
        if (at('}')) {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            if (!at('"'))
                return false;
            const char *start = p_ + 1;
            bool escaped = false;
            if (!string(escaped))
                return false;
            std::string_view key(start, static_cast<std::size_t>(p_ - 1 - start));
            skip_spaces();
            if (!at(':'))
                return false;
            ++p_;
            skip_spaces();
            if (!on_member(key, escaped))
                return false;
            skip_spaces();
            if (at('}')) {
                ++p_;
                --depth_;
                return true;
            }
            if (!at(','))
                return false;
            ++p_;
            skip_spaces();
        }
    }

    // The elements of the array at p_ ('['), one level deeper, each read
    // by on_element at p_.
    template <typename OnElement>
    bool elements(OnElement on_element)
    {
        if (!enter())
            return false;
        ++p_; // '['
        skip_spaces();
        if (at(']')) {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            if (!on_element())
                return false;
            skip_spaces();
            if (at(']')) {
                ++p_;
                --depth_;
                return true;
            }
            if (!at(','))
                return false;
            ++p_;
            skip_spaces();
        }
    }

    // The root object: its "header" and "body" noted. A key with an escape
    // is left to the tree, which decodes it.
    bool root(MessageScan &out)
    {
        return members([&](std::string_view key, bool escaped) {
            if (escaped)
                return false;
            const char *start = p_;
            if (key == "header") {
                out.header = HeaderScan{};
                out.header.present = true;
                out.targets = {};
                out.targets_count = 0;
                if (at('{')) {
                    out.header.object = true;
                    if (!header(out))
                        return false;
                } else if (!value()) {
                    return false;
                }
            } else if (!value()) {
                return false;
            }
            if (key == "body") {
                out.has_body = true;
                out.body = std::string_view(start, static_cast<std::size_t>(p_ - start));
            }
            return true;
        });
    }

    Field *field(HeaderScan &h, std::string_view key) noexcept
    {
        struct Named {
            std::string_view name;
            Field HeaderScan::*field;
        };
        static constexpr Named kFields[] = {
            {"version", &HeaderScan::version},    {"source", &HeaderScan::source},
            {"targets", &HeaderScan::targets},    {"devType", &HeaderScan::devType},
            {"msgType", &HeaderScan::msgType},    {"action", &HeaderScan::action},
            {"cipher", &HeaderScan::cipher},      {"signature", &HeaderScan::signature},
            {"timestamp", &HeaderScan::timestamp}};
        for (const Named &n : kFields)
            if (key == n.name)
                return &(h.*n.field);
        return nullptr;
    }

    // The header object, each field noted with the kind of its last value.
    bool header(MessageScan &out)
    {
        return members([&](std::string_view key, bool escaped) {
            if (escaped)
                return false;
            Field *f = field(out.header, key);
            if (f == nullptr)
                return value();
            return header_value(out, *f, f == &out.header.targets);
        });
    }

    bool header_value(MessageScan &out, Field &f, bool is_targets)
    {
        const char *start = p_;
        if (p_ == end_)
            return false;
        if (is_targets) {
            // A repeated key replaces the value: only the last counts.
            out.targets = {};
            out.targets_count = 0;
        }
        switch (*p_) {
        case '"': {
            bool escaped = false;
            if (!string(escaped) || escaped)
                return false;
            f = Field{Kind::String, start + 1, static_cast<std::size_t>(p_ - 1 - (start + 1))};
            return true;
        }
        case '[':
            if (is_targets) {
                std::size_t count = 0;
                if (!targets(count))
                    return false;
                out.targets = std::string_view(start, static_cast<std::size_t>(p_ - start));
                out.targets_count = count;
            } else if (!value()) {
                return false;
            }
            f = Field{Kind::Array};
            return true;
        case '{':
            if (!value())
                return false;
            f = Field{Kind::Object};
            return true;
        case 't':
        case 'f':
            if (!value())
                return false;
            f = Field{Kind::Bool};
            return true;
        case 'n':
            if (!value())
                return false;
            f = Field{Kind::Null};
            return true;
        default: {
            Number n;
            if (!number(n, true))
                return false;
            if (!n.integer) {
                f = Field{Kind::Double};
                return true;
            }
            if (n.digits > kMaxIntDigits)
                return false;
            f = Field{Kind::Int, start, static_cast<std::size_t>(p_ - start), n.value};
            return true;
        }
        }
    }

    // The targets array: elements counted, no string element escaped.
    bool targets(std::size_t &count)
    {
        return elements([&] {
            ++count;
            if (!at('"'))
                return value();
            bool escaped = false;
            return string(escaped) && !escaped;
        });
    }

    bool value()
    {
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '{':
            return object();
        case '[':
            return array();
        case '"': {
            bool escaped = false;
            return string(escaped);
        }
        case 't':
            return literal("true", 4);
        case 'f':
            return literal("false", 5);
        case 'n':
            return literal("null", 4);
        default: {
            Number n;
            return number(n);
        }
        }
    }

    bool object()
    {
        return members([this](std::string_view, bool) { return value(); });
    }

    bool array()
    {
        return elements([this] { return value(); });
    }

    // A string at its opening quote; p_ after its closing one.
    bool string(bool &escaped)
    {
        // In a local: a store to p_ through this could alias every byte
        // read, and the loop would wait on it.
        const char *p = p_ + 1;
        const char *const end = end_;
        for (;;) {
            // Eight bytes at a time, straight to the first that is not
            // plain; the machine is little-endian, or the scalar steps
            // below take every byte.
            while (end - p >= 8) {
                uint64_t w = 0;
                std::memcpy(&w, p, sizeof w);
                uint64_t special = special_bytes(w);
                if (special == 0) {
                    p += 8;
                    continue;
                }
                if constexpr (std::endian::native == std::endian::little)
                    p += std::countr_zero(special) / 8;
                break;
            }
            if (p == end)
                return false;
            auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                p_ = p + 1;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                p_ = p;
                if (!escape())
                    return false;
                p = p_;
            } else if (c < 0x20) {
                return false;
            } else if (c >= 0x80) {
                std::size_t n = utf8_length(reinterpret_cast<const unsigned char *>(p),
                                            reinterpret_cast<const unsigned char *>(end));
                if (n == 0) {
                    // json-c keeps such a byte as it is: a message may hold
                    // it, a body to send may not.
                    if (strict_utf8_)
                        return false;
                    not_utf8_ = true;
                    n = 1;
                }
                p += n;
            } else {
                ++p;
            }
        }
    }

    bool escape()
    {
        if (end_ - p_ < 2)
            return false;
        switch (p_[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            p_ += 2;
            return true;
        case 'u':
            if (end_ - p_ < 6 || !is_hex(p_[2]) || !is_hex(p_[3]) || !is_hex(p_[4]) ||
                !is_hex(p_[5]))
                return false;
            p_ += 6;
            return true;
        default:
            return false;
        }
    }

    bool literal(const char *word, std::size_t len)
    {
        if (static_cast<std::size_t>(end_ - p_) < len || std::memcmp(p_, word, len) != 0)
            return false;
        p_ += len;
        return true;
    }

    // A run of digits: how many.
    std::size_t digits() noexcept
    {
        const char *p = p_;
        const char *const start = p;
        const char *const end = end_;
        // Most numbers are short: a few digits one by one, eight at a time
        // only for a long run.
        for (int i = 0; i < 4 && p != end && is_digit(*p); ++i)
            ++p;
        if (p - start == 4) {
            while (end - p >= 8) {
                uint64_t w = 0;
                std::memcpy(&w, p, sizeof w);
                if (!digit_word(w))
                    break;
                p += 8;
            }
            while (p != end && is_digit(*p))
                ++p;
        }
        p_ = p;
        return static_cast<std::size_t>(p - start);
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; the value of an
    // integer only when wanted (a header's time stamp).
    bool number(Number &n, bool want_value = false)
    {
        bool negative = at('-');
        if (negative)
            ++p_;
        const char *int_start = p_;
        std::size_t int_digits = digits();
        if (int_digits == 0 || (*int_start == '0' && int_digits > 1))
            return false;
        n.integer = true;
        n.digits = static_cast<int>(std::min<std::size_t>(int_digits, 1000));
        if (at('.')) {
            ++p_;
            if (digits() == 0)
                return false;
            n.integer = false;
        }
        if (at('e') || at('E')) {
            ++p_;
            if (at('+') || at('-'))
                ++p_;
            if (digits() == 0)
                return false;
            n.integer = false;
        }
        if (want_value && n.integer && int_digits <= kMaxIntDigits) {
            int64_t v = 0;
            for (const char *d = int_start; d != int_start + int_digits; ++d)
                v = v * 10 + (*d - '0');
            n.value = negative ? -v : v;
        }
        return true;
    }
};

} // namespace

std::optional<MessageScan> scan_message(const char *text, std::size_t len)
{
    MessageScan out;
    Scanner scan(text, len, kMaxScanDepth, false);
    if (!scan.message(out))
        return std::nullopt;
    out.not_utf8 = scan.not_utf8();
    return out;
}

BodyText check_body_text(const char *text, std::size_t len)
{
    // Deep enough to tell the texts that no reader takes; not so deep that
    // a hostile text could exhaust the stack.
    constexpr int kLimit = kMaxNesting + 1;
    Scanner scan(text, len, kLimit, true);
    if (!scan.standalone())
        return BodyText::Invalid;
    return scan.deepest() <= kCertainBodyDepth ? BodyText::Valid : BodyText::Deep;
}

bool has_bad_utf8(std::string_view text) noexcept
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p != end) {
        std::size_t n = *p < 0x80 ? 1 : utf8_length(p, end);
        if (n == 0)
            return true;
        p += n;
    }
    return false;
}

bool replace_bad_utf8(std::string &text)
{
    const auto *begin = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = begin + text.size();
    const auto *p = begin;
    while (p != end && (*p < 0x80 || utf8_length(p, end) != 0))
        p += *p < 0x80 ? 1 : utf8_length(p, end);
    if (p == end)
        return false;
    std::string out(text.data(), static_cast<std::size_t>(p - begin));
    while (p != end) {
        std::size_t n = *p < 0x80 ? 1 : utf8_length(p, end);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++p;
        } else {
            out.append(reinterpret_cast<const char *>(p), n);
            p += n;
        }
    }
    text = std::move(out);
    return true;
}

const char *json_skip_spaces(const char *p, const char *end) noexcept
{
    while (p != end && is_space(*p))
        ++p;
    return p;
}

namespace {

// The text just after the string whose opening quote is at p: its closing
// quote is the first one not escaped, that is, after an even run of
// backslashes.
const char *skip_string(const char *p, const char *end) noexcept
{
    const char *q = p + 1;
    while (q < end) {
        const auto *quote =
            static_cast<const char *>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
        if (quote == nullptr)
            return end;
        std::size_t backslashes = 0;
        for (const char *b = quote; b > p + 1 && b[-1] == '\\'; --b)
            ++backslashes;
        if (backslashes % 2 == 0)
            return quote + 1;
        q = quote + 1;
    }
    return end;
}

} // namespace

const char *json_skip_value(const char *p, const char *end) noexcept
{
    if (p == end)
        return p;
    if (*p == '"')
        return skip_string(p, end);
    if (*p == '{' || *p == '[') {
        int depth = 0;
        while (p != end) {
            char c = *p;
            if (c == '"') {
                p = json_skip_value(p, end);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return p + 1;
            ++p;
        }
        return p;
    }
    while (p != end && *p != ',' && *p != '}' && *p != ']' && !is_space(*p))
        ++p;
    return p;
}

namespace {

unsigned hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

unsigned hex4(const char *p) noexcept
{
    return (hex_value(p[0]) << 12) | (hex_value(p[1]) << 8) | (hex_value(p[2]) << 4) |
           hex_value(p[3]);
}

void put_utf8(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr unsigned kReplacement = 0xFFFD;

} // namespace

std::string json_text_decode(std::string_view value)
{
    std::string out;
    if (value.size() < 2 || value.front() != '"')
        return out;
    const char *p = value.data() + 1;
    const char *end = value.data() + value.size() - 1; // the closing quote
    out.reserve(static_cast<std::size_t>(end - p));
    while (p < end) {
        if (*p != '\\') {
            out += *p++;
            continue;
        }
        char e = p[1];
        p += 2;
        switch (e) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            unsigned cp = hex4(p);
            p += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A high surrogate pairs with a low one that follows at
                // once; alone, it is the replacement character, and what
                // follows is read on its own.
                if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                    unsigned low = hex4(p + 2);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        p += 6;
                        put_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                        break;
                    }
                }
                put_utf8(out, kReplacement);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                put_utf8(out, kReplacement);
            } else {
                put_utf8(out, cp);
            }
            break;
        }
        default: // '"', '\\', '/'
            out += e;
            break;
        }
    }
    return out;
}

bool json_text_equals(std::string_view value, std::string_view text)
{
    if (value.size() < 2 || value.front() != '"')
        return false;
    std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find('\\') == std::string_view::npos)
        return inner == text;
    return json_text_decode(value) == text;
}

HeaderScan::Kind json_kind(std::string_view value) noexcept
{
    if (value.empty())
        return Kind::Absent;
    switch (value.front()) {
    case '"':
        return Kind::String;
    case '{':
        return Kind::Object;
    case '[':
        return Kind::Array;
    case 't':
    case 'f':
        return Kind::Bool;
    case 'n':
        return Kind::Null;
    default:
        return value.find_first_of(".eE") == std::string_view::npos ? Kind::Int : Kind::Double;
    }
}

namespace {

// Whether the key's text names key as json-c's tree has it: a key there is
// a C string, so an escaped NUL ends it ("devTypes\u0000" is "devTypes").
bool json_key_equals(std::string_view k, std::string_view key)
{
    std::string_view inner = k.size() >= 2 ? k.substr(1, k.size() - 2) : std::string_view();
    if (inner.find('\\') == std::string_view::npos)
        return json_text_equals(k, key);
    std::string decoded = json_text_decode(k);
    return std::string_view(decoded).substr(0, decoded.find('\0')) == key;
}

} // namespace

void json_members(std::string_view object, const std::string_view *keys,
                  std::optional<std::string_view> *values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        values[i].reset();
    const char *p = object.data();
    const char *end = p + object.size();
    if (p == end || *p != '{')
        return;
    p = json_skip_spaces(p + 1, end);
    while (p != end && *p == '"') {
        const char *key_end = skip_string(p, end);
        std::string_view k(p, static_cast<std::size_t>(key_end - p));
        p = json_skip_spaces(key_end, end);
        if (p != end && *p == ':')
            p = json_skip_spaces(p + 1, end);
        const char *value_end = json_skip_value(p, end);
        // A repeated key replaces the value, as in json-c's tree.
        for (std::size_t i = 0; i < count; ++i)
            if (json_key_equals(k, keys[i]))
                values[i] = std::string_view(p, static_cast<std::size_t>(value_end - p));
        p = json_skip_spaces(value_end, end);
        if (p != end && *p == ',')
            p = json_skip_spaces(p + 1, end);
    }
}

std::optional<std::string_view> json_member(std::string_view object, std::string_view key)
{
    const char *p = object.data();
    const char *end = p + object.size();
    if (p == end || *p != '{')
        return std::nullopt;
    std::optional<std::string_view> found;
    p = json_skip_spaces(p + 1, end);
    while (p != end && *p == '"') {
        const char *key_end = json_skip_value(p, end);
        std::string_view k(p, static_cast<std::size_t>(key_end - p));
        p = json_skip_spaces(key_end, end);
        if (p != end && *p == ':')
            p = json_skip_spaces(p + 1, end);
        const char *value_end = json_skip_value(p, end);
        // A repeated key replaces the value, as in json-c's tree.
        if (json_key_equals(k, key))
            found = std::string_view(p, static_cast<std::size_t>(value_end - p));
        p = json_skip_spaces(value_end, end);
        if (p != end && *p == ',')
            p = json_skip_spaces(p + 1, end);
    }
    return found;
}

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Decimal digits as json-c takes an integer: saturated.
int64_t saturated_integer(std::string_view text)
{
    bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    uint64_t v = 0;
    for (char c : text) {
        auto d = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10)
            return negative ? kMin : kMax;
        v = v * 10 + d;
    }
    if (negative)
        return v > uint64_t{1} << 63 ? kMin : static_cast<int64_t>(0 - v);
    return v > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(v);
}

// json-c's reading of a string as an integer (strtoll, base 10; 0 when no
// digit is read).
int64_t string_integer(std::string_view value)
{
    std::string s = json_text_decode(value);
    const char *c = s.c_str(); // up to the first NUL, as json-c reads it
    char *stop = nullptr;
    errno = 0;
    long long v = std::strtoll(c, &stop, 10);
    if (stop == c || (v == 0 && errno != 0))
        return 0;
    return v;
}

} // namespace

std::optional<int64_t> json_text_integer(std::string_view value)
{
    if (json_kind(value) != Kind::Int)
        return std::nullopt;
    return saturated_integer(value);
}

int64_t json_text_seconds(std::string_view value)
{
    switch (json_kind(value)) {
    case Kind::Int:
        return saturated_integer(value);
    case Kind::Double: {
        double d = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
        (void)ptr;
        if (ec == std::errc::result_out_of_range) {
            // Beyond the range of a double: an infinity when the exponent
            // is positive (strtod's HUGE_VAL), else zero.
            std::size_t e = value.find_first_of("eE");
            bool tiny = e != std::string_view::npos && e + 1 < value.size() && value[e + 1] == '-';
            if (tiny)
                return 0;
            return value.front() == '-' ? kMin : kMax;
        }
        return shared::whole_seconds(d);
    }
    case Kind::String:
        return string_integer(value);
    case Kind::Bool:
        return value.front() == 't' ? 1 : 0;
    default:
        return 0;
    }
}

} // namespace zorv::detail
