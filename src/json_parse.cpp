// SPDX-License-Identifier: MIT
// json_parse.cpp - a direct parser for the plain JSON of messages, falling
// back to json-c's tokener for the rest.
//
// The tokener walks a state machine one character at a time, copies every
// string and number into a buffer of its own and switches the locale for
// each parse. Messages are plain JSON, so most of that work is not needed:
// this parser reads the text in place and calls the same json-c
// constructors that the tokener calls, in the same order, so that the tree
// is the same. It gives up, and the tokener parses the whole text, at the
// first thing it does not handle itself; which texts a parse accepts and
// refuses is therefore always the tokener's decision.
#include "json_parse.hpp"
#include "json_numbers.hpp"

#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

namespace zorv::detail {

namespace {

// Containers nested deeper than this are left to the tokener, which then
// applies its limit: a scalar inside takes one more level, so the plain
// parser stays below kMaxNesting.
constexpr int kMaxPlainDepth = kMaxNesting - 2;

// Keys and number texts are copied to the stack to be terminated; longer
// ones are left to the tokener.
constexpr std::size_t kMaxToken = 128;

// At most 18 digits: no int64_t overflow, no big integer.
constexpr int kMaxIntDigits = 18;

struct TokenerFree {
    void operator()(json_tokener *tok) const noexcept { json_tokener_free(tok); }
};

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

constexpr uint64_t has_zero_byte(uint64_t w) noexcept { return (w - kOnes) & ~w & kHighs; }

// Whether none of the eight bytes of w ends or leaves a plain string: a
// quote, a backslash, a control character or a byte outside ASCII.
constexpr bool plain_word(uint64_t w) noexcept
{
    uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return ((w & kHighs) | below_space | has_zero_byte(w ^ (kOnes * '"')) |
            has_zero_byte(w ^ (kOnes * '\\'))) == 0;
}

// What may follow a scalar inside a container.
bool is_delimiter(char c) noexcept { return c == ',' || c == ']' || c == '}' || is_space(c); }

// The keys of the protocol's headers and standard bodies. A member with one
// of them takes this static copy as its key, which json-c then neither
// copies nor frees: a received message costs an allocation less per key
// that every message repeats. The tree is otherwise the same.
constexpr std::string_view kProtocolKeys[] = {"header",
                                              "body",
                                              "version",
                                              "source",
                                              "targets",
                                              "devType",
                                              "msgType",
                                              "action",
                                              "cipher",
                                              "signature",
                                              "timestamp",
                                              "timeout",
                                              "devTypes",
                                              "vendorId",
                                              "productId",
                                              "parent",
                                              "url",
                                              "unsupportedMethods",
                                              "unsupportedNotifications",
                                              "supportedCiphers",
                                              "enabledCiphers",
                                              "ciphers",
                                              "busAddr",
                                              "busPort",
                                              "hops"};

// The static copy of a protocol key, or nullptr for any other key.
const char *protocol_key(const char *key, std::size_t len) noexcept
{
    for (std::string_view k : kProtocolKeys)
        if (k.size() == len && std::memcmp(k.data(), key, len) == 0)
            return k.data();
    return nullptr;
}

// With kBuild, the parser makes the tree; without, it makes nothing and
// only notes the header's fields, on the very same path, so that both
// accept exactly the same texts and see the same values.
template <bool kBuild>
class PlainParser {
public:
    PlainParser(const char *text, std::size_t len) : p_(text), end_(text + len) {}

    // The root, or nullopt for a text outside the plain subset. A scan
    // (kBuild false) gives an empty pointer for a root that it accepted.
    std::optional<JsonPtr> document()
    {
        skip_spaces();
        if (p_ == end_ || (*p_ != '{' && *p_ != '['))
            return std::nullopt;
        root_object_ = *p_ == '{';
        json_object *root = nullptr;
        if (!container(root))
            return std::nullopt;
        JsonPtr value(root);
        skip_spaces();
        if (p_ != end_)
            return std::nullopt;
        return value;
    }

    // After a scan that accepted the text: the header as the tree holds it.
    const HeaderScan &header() const noexcept { return header_; }

private:
    using Kind = HeaderScan::Kind;
    using Field = HeaderScan::Field;

    const char *p_;
    const char *end_;
    int depth_ = 0;
    bool root_object_ = false;
    // What a scan notes: the kind and text of the value just read, and
    // whether the value being read is the root's "header".
    Field last_;
    bool header_next_ = false;
    HeaderScan header_;

    void skip_spaces() noexcept
    {
        while (p_ != end_ && is_space(*p_))
            ++p_;
    }

    bool at(char c) const noexcept { return p_ != end_ && *p_ == c; }

    // The header field that a key of the header names, or nullptr.
    Field *header_field(const char *key) noexcept
    {
        struct Named {
            const char *name;
            Field HeaderScan::*field;
        };
        static constexpr Named kFields[] = {
            {"version", &HeaderScan::version},    {"source", &HeaderScan::source},
            {"targets", &HeaderScan::targets},    {"devType", &HeaderScan::devType},
            {"msgType", &HeaderScan::msgType},    {"action", &HeaderScan::action},
            {"cipher", &HeaderScan::cipher},      {"signature", &HeaderScan::signature},
            {"timestamp", &HeaderScan::timestamp}};
        for (const Named &n : kFields)
            if (std::strcmp(key, n.name) == 0)
                return &(header_.*n.field);
        return nullptr;
    }

    // One value of any type into out (NULL for null), which the caller owns.
    bool value(json_object *&out)
    {
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '{':
        case '[':
            return container(out);
        case '"':
            return string(out);
        case 't':
            return literal("true", 4, out, kBuild ? json_object_new_boolean(1) : nullptr);
        case 'f':
            return literal("false", 5, out, kBuild ? json_object_new_boolean(0) : nullptr);
        case 'n':
            return literal("null", 4, out, nullptr);
        default:
            return number(out);
        }
    }

    bool container(json_object *&out)
    {
        if (++depth_ > kMaxPlainDepth)
            return false;
        const bool is_object = *p_ == '{';
        // The root's "header", when it is an object, is the header; what
        // is inside it is not.
        const bool is_header = header_next_ && is_object;
        header_next_ = false;
        bool ok = is_object ? object(out, is_header) : array(out);
        --depth_;
        last_ = Field{is_object ? Kind::Object : Kind::Array};
        return ok;
    }

    bool object(json_object *&out, bool is_header)
    {
        ++p_; // '{'
        JsonPtr obj(kBuild ? json_object_new_object() : nullptr);
        skip_spaces();
        if (at('}')) {
            ++p_;
            out = obj.release();
            return true;
        }
        char key[kMaxToken];
        for (;;) {
            const char *start = nullptr;
            std::size_t len = 0;
            if (!at('"') || !string_span(start, len) || len >= sizeof key)
                return false;
            std::memcpy(key, start, len);
            key[len] = '\0';
            skip_spaces();
            if (!at(':'))
                return false;
            ++p_;
            skip_spaces();
            json_object *member = nullptr;
            if constexpr (!kBuild) {
                // A repeated "header" replaces the one before, whole.
                if (depth_ == 1 && root_object_ && std::strcmp(key, "header") == 0) {
                    header_ = HeaderScan{};
                    header_.present = true;
                    header_next_ = true;
                }
            }
            if (!value(member))
                return false;
            header_next_ = false;
            if constexpr (kBuild) {
                // A repeated key replaces the value in its first place, as
                // in the tokener.
                if (const char *constant = protocol_key(key, len))
                    json_object_object_add_ex(obj.get(), constant, member,
                                              JSON_C_OBJECT_ADD_CONSTANT_KEY);
                else
                    json_object_object_add(obj.get(), key, member);
            } else {
                if (depth_ == 1 && root_object_ && std::strcmp(key, "header") == 0)
                    header_.object = last_.kind == Kind::Object;
                else if (is_header)
                    if (Field *f = header_field(key))
                        *f = last_;
            }
            skip_spaces();
            if (at('}')) {
                ++p_;
                out = obj.release();
                return true;
            }
            if (!at(','))
                return false;
            ++p_;
            skip_spaces();
        }
    }

    bool array(json_object *&out)
    {
        ++p_; // '['
        JsonPtr arr(kBuild ? json_object_new_array() : nullptr);
        skip_spaces();
        if (at(']')) {
            ++p_;
            out = arr.release();
            return true;
        }
        for (;;) {
            json_object *element = nullptr;
            if (!value(element))
                return false;
            if constexpr (kBuild)
                json_object_array_add(arr.get(), element);
            skip_spaces();
            if (at(']')) {
                ++p_;
                out = arr.release();
                return true;
            }
            if (!at(','))
                return false;
            ++p_;
            skip_spaces();
        }
    }

    // The bytes between the quotes of a string without escapes, control
    // characters or bytes outside ASCII.
    bool string_span(const char *&start, std::size_t &len) noexcept
    {
        start = ++p_;
        // Eight plain bytes at a time, then one by one from the first that
        // is not.
        while (end_ - p_ >= 8) {
            uint64_t w = 0;
            std::memcpy(&w, p_, sizeof w);
            if (!plain_word(w))
                break;
            p_ += 8;
        }
        while (p_ != end_) {
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                len = static_cast<std::size_t>(p_ - start);
                ++p_;
                return true;
            }
            if (c == '\\' || c < 0x20 || c >= 0x80)
                return false;
            ++p_;
        }
        return false;
    }

    bool string(json_object *&out)
    {
        const char *start = nullptr;
        std::size_t len = 0;
        if (!string_span(start, len))
            return false;
        if constexpr (kBuild)
            out = json_object_new_string_len(start, static_cast<int>(len));
        last_ = Field{Kind::String, start, len};
        return true;
    }

    // made is the value that the literal stands for; released when the text
    // turns out to be something else.
    bool literal(const char *word, std::size_t len, json_object *&out, json_object *made)
    {
        JsonPtr value(made);
        if (static_cast<std::size_t>(end_ - p_) <= len || std::memcmp(p_, word, len) != 0 ||
            !is_delimiter(p_[len]))
            return false;
        p_ += len;
        out = value.release();
        last_ = Field{word[0] == 'n' ? Kind::Null : Kind::Bool};
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?, then a delimiter. An integer becomes an
    // int64 value, a number with a fraction a double that keeps its text, as
    // the tokener makes them.
    bool number(json_object *&out)
    {
        const char *start = p_;
        const char *q = p_;
        bool negative = q != end_ && *q == '-';
        if (negative)
            ++q;
        const char *digits = q;
        while (q != end_ && is_digit(*q))
            ++q;
        std::ptrdiff_t int_digits = q - digits;
        if (int_digits == 0 || (digits[0] == '0' && int_digits > 1))
            return false;
        bool fraction = q != end_ && *q == '.';
        if (fraction) {
            const char *frac = ++q;
            while (q != end_ && is_digit(*q))
                ++q;
            if (q == frac)
                return false;
        }
        if (q == end_ || !is_delimiter(*q))
            return false;
        auto len = static_cast<std::size_t>(q - start);
        if (!fraction) {
            if (int_digits > kMaxIntDigits)
                return false;
            int64_t v = 0;
            for (const char *d = digits; d != q; ++d)
                v = v * 10 + (*d - '0');
            if constexpr (kBuild)
                out = json_object_new_int64(negative ? -v : v);
            last_ = Field{Kind::Int, start, len, negative ? -v : v};
        } else {
            if (len >= kMaxToken)
                return false;
            double v = 0;
            auto [ptr, ec] = std::from_chars(start, q, v);
            if (ec != std::errc() || ptr != q)
                return false;
            if constexpr (kBuild) {
                char text[kMaxToken];
                std::memcpy(text, start, len);
                text[len] = '\0';
                out = json_object_new_double_s(v, text);
            }
            last_ = Field{Kind::Double, start, len};
        }
        p_ = q;
        return true;
    }
};

} // namespace

std::optional<JsonPtr> parse_plain(const char *text, std::size_t len)
{
    return PlainParser<true>(text, len).document();
}

std::optional<HeaderScan> scan_plain_header(const char *text, std::size_t len)
{
    PlainParser<false> scan(text, len);
    if (!scan.document())
        return std::nullopt;
    return scan.header();
}

json_object *parse_json(const char *text, std::size_t len, json_tokener_error *error)
{
    if (auto plain = parse_plain(text, len)) {
        *error = json_tokener_success;
        return plain->release();
    }
    // One tokener per thread, reset per text. A failed parse can leave state
    // behind that json_tokener_reset does not clear (a pending surrogate of
    // a \u escape, which would change the next text's string), so after a
    // failure the tokener is replaced.
    thread_local std::unique_ptr<json_tokener, TokenerFree> tok;
    if (!tok)
        tok.reset(json_tokener_new_ex(kMaxNesting));
    if (!tok) {
        *error = json_tokener_error_parse_eof;
        return nullptr;
    }
    json_tokener_reset(tok.get());
    json_object *value = json_tokener_parse_ex(tok.get(), text, static_cast<int>(len));
    *error = json_tokener_get_error(tok.get());
    if (*error != json_tokener_success)
        tok.reset();
    else
        standardize_numbers(value, Origin::Parsed);
    return value;
}

} // namespace zorv::detail
