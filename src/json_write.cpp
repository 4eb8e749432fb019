// SPDX-License-Identifier: MIT
// json_write.cpp - json-c's compact text, written directly.
//
// json-c's serializer escapes strings one character at a time, formats
// every number with snprintf and appends through its print buffer. The
// text it writes is fixed by rules that are simple to follow: this writer
// follows them, and hands back to json-c whatever it cannot be sure of.
#include "json_write.hpp"
#include "json_numbers.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include <json-c/linkhash.h>
#include <json-c/printbuf.h>

namespace zorv::detail {

namespace {

using SerializerFn = json_object_to_json_string_fn;

// The head that every json-c value starts with: its type, its reference
// count and its serializer. json-c does not export it, so the layout is
// checked against json-c's own calls before it is trusted (known_layout).
struct ValueHead {
    json_type type;
    uint32_t ref_count;
    SerializerFn *serializer;
};

template <typename T>
T read_at(const json_object *value, std::size_t offset)
{
    T field;
    std::memcpy(&field, reinterpret_cast<const char *>(value) + offset, sizeof field);
    return field;
}

SerializerFn *serializer_of(const json_object *value)
{
    return read_at<SerializerFn *>(value, offsetof(ValueHead, serializer));
}

int marker_serializer(json_object *, printbuf *, int, int) { return 0; }

// The default serializer of each type, when the layout holds.
struct Defaults {
    bool known = false;
    SerializerFn *of[json_type_string + 1] = {};
    // json-c's serializer of a double that keeps its parsed text (its own
    // address inside json-c, which need not be the exported one).
    SerializerFn *kept_text = nullptr;
};

JsonPtr new_of_type(json_type type)
{
    switch (type) {
    case json_type_boolean:
        return JsonPtr(json_object_new_boolean(1));
    case json_type_double:
        return JsonPtr(json_object_new_double(0.5));
    case json_type_int:
        return JsonPtr(json_object_new_int64(1));
    case json_type_object:
        return JsonPtr(json_object_new_object());
    case json_type_array:
        return JsonPtr(json_object_new_array());
    case json_type_string:
        return JsonPtr(json_object_new_string("x"));
    case json_type_null:
        break;
    }
    return nullptr;
}

// Reads the head of fresh values of every type and checks it against what
// json-c says of them: the type, the count as references come and go, and
// the serializer as one is set and reset.
Defaults known_layout()
{
    Defaults d;
    for (json_type type : {json_type_boolean, json_type_double, json_type_int, json_type_object,
                           json_type_array, json_type_string}) {
        JsonPtr v = new_of_type(type);
        if (!v || read_at<json_type>(v.get(), offsetof(ValueHead, type)) != type ||
            read_at<uint32_t>(v.get(), offsetof(ValueHead, ref_count)) != 1)
            return {};
        json_object_get(v.get());
        bool counted = read_at<uint32_t>(v.get(), offsetof(ValueHead, ref_count)) == 2;
        json_object_put(v.get());
        d.of[type] = serializer_of(v.get());
        if (!counted || d.of[type] == nullptr)
            return {};
    }
    JsonPtr s = new_of_type(json_type_string);
    json_object_set_serializer(s.get(), marker_serializer, nullptr, nullptr);
    if (serializer_of(s.get()) != marker_serializer)
        return {};
    json_object_set_serializer(s.get(), nullptr, nullptr, nullptr);
    if (serializer_of(s.get()) != d.of[json_type_string])
        return {};
    JsonPtr kept(json_object_new_double_s(0.5, "0.50"));
    d.kept_text = kept ? serializer_of(kept.get()) : nullptr;
    if (d.kept_text == nullptr || d.kept_text == d.of[json_type_double] ||
        json_object_get_userdata(kept.get()) == nullptr ||
        std::strcmp(static_cast<const char *>(json_object_get_userdata(kept.get())), "0.50") != 0)
        return {};
    d.known = true;
    return d;
}

const Defaults &defaults()
{
    static const Defaults d = known_layout();
    return d;
}

// Bytes that a string may not hold as they are: control characters, the
// quote, the backslash and the slash (json-c escapes it).
constexpr bool needs_escape(unsigned char c) noexcept
{
    return c < 0x20 || c == '"' || c == '\\' || c == '/';
}

// Whether any of the eight bytes of w needs an escape: the usual tests of a
// byte below a bound and of a byte equal to a value, on all bytes at once.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

constexpr uint64_t has_zero(uint64_t w) noexcept { return (w - kOnes) & ~w & kHighs; }

constexpr bool word_needs_escape(uint64_t w) noexcept
{
    uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
            has_zero(w ^ (kOnes * '/'))) != 0;
}

void append_escaped(std::string &out, const char *s, std::size_t len)
{
    constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < len) {
        std::size_t run = i;
        while (run + 8 <= len) {
            uint64_t w = 0;
            std::memcpy(&w, s + run, sizeof w);
            if (word_needs_escape(w))
                break;
            run += 8;
        }
        while (run < len && !needs_escape(static_cast<unsigned char>(s[run])))
            ++run;
        out.append(s + i, run - i);
        if (run == len)
            return;
        auto c = static_cast<unsigned char>(s[run]);
        switch (c) {
        case '\b':
            out += "\\b";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\f':
            out += "\\f";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        default: {
            const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(u, sizeof u);
            break;
        }
        }
        i = run + 1;
    }
}

void append_string(std::string &out, const char *s, std::size_t len)
{
    out += '"';
    append_escaped(out, s, len);
    out += '"';
}

// An integer as json-c writes it: signed, or unsigned for a value above the
// range of int64_t (which json-c reads back as INT64_MAX).
void append_int(std::string &out, json_object *value)
{
    char buf[24];
    int64_t v = json_object_get_int64(value);
    std::to_chars_result r{};
    if (v == std::numeric_limits<int64_t>::max())
        r = std::to_chars(buf, buf + sizeof buf, json_object_get_uint64(value));
    else
        r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

bool is_plain_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The no-zero rule on the number text of size bytes at buf: the trailing
// zeros of the fraction dropped but one, the exponent, if any, kept whole
// after it. json-c's own flag runs on into the exponent and turns 1.5e-10
// into 1.5e-1, so the library never hands a double to json-c with it.
// The new size.
std::size_t drop_trailing_zeros(char *buf, std::size_t size) noexcept
{
    const char *point = static_cast<const char *>(std::memchr(buf, '.', size));
    if (point == nullptr)
        return size;
    std::size_t mantissa_end = size;
    for (std::size_t q = static_cast<std::size_t>(point - buf); q < size; ++q)
        if (buf[q] == 'e' || buf[q] == 'E') {
            mantissa_end = q;
            break;
        }
    // The last digit after the point that is not a zero, or the first.
    std::size_t last = static_cast<std::size_t>(point - buf) + 1;
    for (std::size_t q = last; q < mantissa_end; ++q)
        if (buf[q] != '0')
            last = q;
    if (last + 1 >= mantissa_end)
        return size;
    std::memmove(buf + last + 1, buf + mantissa_end, size - mantissa_end);
    return size - (mantissa_end - (last + 1));
}

// A double as json-c writes it with its standard format: "%.17g" (which
// std::to_chars with that precision yields, in every locale), ".0" after a
// number that shows no point and no exponent, and with the no-zero flag
// drop_trailing_zeros. NaN and the infinities, which JSON has no number
// for, are null.
void append_double(std::string &out, double d, int flags)
{
    if (has_no_json_number(d)) {
        out += "null";
        return;
    }
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf - 3, d, std::chars_format::general, 17);
    std::size_t size = static_cast<std::size_t>(r.ptr - buf);
    bool looks_numeric =
        is_plain_digit(buf[0]) || (size > 1 && buf[0] == '-' && is_plain_digit(buf[1]));
    if (looks_numeric && std::memchr(buf, '.', size) == nullptr &&
        std::memchr(buf, 'e', size) == nullptr) {
        buf[size++] = '.';
        buf[size++] = '0';
    }
    if ((flags & JSON_C_TO_STRING_NOZERO) != 0)
        size = drop_trailing_zeros(buf, size);
    out.append(buf, size);
}

struct PrintbufFree {
    void operator()(printbuf *pb) const noexcept { printbuf_free(pb); }
};

// A double under a number format that the caller set for the process or
// the thread (json_c_set_serialization_double_format): json-c's text of it
// in that format, with the no-zero rule applied here. A format may give
// text that is no JSON number (hexadecimal, words): the value is then
// written in the standard format.
void append_formatted(std::string &out, json_object *value, int flags)
{
    double d = json_object_get_double(value);
    if (has_no_json_number(d)) {
        out += "null";
        return;
    }
    thread_local std::unique_ptr<printbuf, PrintbufFree> pb(printbuf_new());
    if (pb) {
        printbuf_reset(pb.get());
        if (json_object_double_to_json_string(value, pb.get(), 0, JSON_C_TO_STRING_PLAIN) >= 0) {
            auto size = static_cast<std::size_t>(pb->bpos);
            if ((flags & JSON_C_TO_STRING_NOZERO) != 0)
                size = drop_trailing_zeros(pb->buf, size);
            if (is_json_number(std::string_view(pb->buf, size))) {
                out.append(pb->buf, size);
                return;
            }
        }
    }
    append_double(out, d, flags);
}

// A double that keeps the text it was parsed from: the text where it is a
// JSON number (with the no-zero rule too), else the value.
void append_kept(std::string &out, json_object *value, int flags)
{
    const auto *text = static_cast<const char *>(json_object_get_userdata(value));
    if (text == nullptr || !is_json_number(text)) {
        append_double(out, json_object_get_double(value), flags);
        return;
    }
    std::size_t at = out.size();
    out += text;
    if ((flags & JSON_C_TO_STRING_NOZERO) != 0)
        out.resize(at + drop_trailing_zeros(out.data() + at, out.size() - at));
}

class Writer {
public:
    Writer(int flags, std::string &out, const Defaults &d) : flags_(flags), out_(out), d_(d) {}

    bool value(json_object *v)
    {
        if (v == nullptr) {
            out_ += "null";
            return true;
        }
        json_type type = json_object_get_type(v);
        if (type == json_type_double && serializer_of(v) == d_.kept_text) {
            append_kept(out_, v, flags_);
            return true;
        }
        if (serializer_of(v) != d_.of[type] || json_object_get_userdata(v) != nullptr)
            return by_json_c(v);
        switch (type) {
        case json_type_boolean:
            out_ += json_object_get_boolean(v) ? "true" : "false";
            return true;
        case json_type_int:
            append_int(out_, v);
            return true;
        case json_type_double:
            if (standard_doubles())
                append_double(out_, json_object_get_double(v), flags_);
            else
                append_formatted(out_, v, flags_);
            return true;
        case json_type_string:
            append_string(out_, json_object_get_string(v),
                          static_cast<std::size_t>(json_object_get_string_len(v)));
            return true;
        case json_type_object:
            return object(v);
        case json_type_array:
            return array(v);
        case json_type_null:
            break;
        }
        return by_json_c(v);
    }

private:
    int flags_;
    std::string &out_;
    const Defaults &d_;
    // Whether json-c writes doubles with its standard format in this call:
    // unknown until the first double.
    int standard_ = -1;

    bool object(json_object *v)
    {
        out_ += '{';
        bool first = true;
        for (lh_entry *e = json_object_get_object(v)->head; e != nullptr; e = e->next) {
            if (!first)
                out_ += ',';
            first = false;
            const auto *key = static_cast<const char *>(lh_entry_k(e));
            append_string(out_, key, std::strlen(key));
            out_ += ':';
            if (!value(static_cast<json_object *>(lh_entry_v(e))))
                return false;
        }
        out_ += '}';
        return true;
    }

    bool array(json_object *v)
    {
        out_ += '[';
        std::size_t n = json_object_array_length(v);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0)
                out_ += ',';
            if (!value(json_object_array_get_idx(v, i)))
                return false;
        }
        out_ += ']';
        return true;
    }

    // A value that serializes itself: json-c's text of it, in place.
    bool by_json_c(json_object *v)
    {
        std::size_t len = 0;
        const char *text = json_c_text(v, flags_, &len);
        if (text == nullptr)
            return false;
        out_.append(text, len);
        return true;
    }

    // The format of doubles can be changed for the process or a thread with
    // json_c_set_serialization_double_format, which has no getter: json-c
    // writes a few doubles that tell the formats apart, and where they come
    // out as this writer writes them the format is the standard one.
    bool standard_doubles()
    {
        if (standard_ < 0) {
            thread_local JsonPtr probe = [] {
                JsonPtr a(json_object_new_array());
                for (double d : {0.1, 1e21, 1234567.25, -2.5e-7, 100.0, 5e-324})
                    json_object_array_add(a.get(), json_object_new_double(d));
                return a;
            }();
            // Kept: the probe allocates nothing after the first time.
            thread_local std::string ours;
            std::size_t len = 0;
            const char *theirs =
                json_object_to_json_string_length(probe.get(), JSON_C_TO_STRING_PLAIN, &len);
            ours = "[";
            for (std::size_t i = 0; i < json_object_array_length(probe.get()); ++i) {
                if (i > 0)
                    ours += ',';
                append_double(ours,
                              json_object_get_double(json_object_array_get_idx(probe.get(), i)),
                              JSON_C_TO_STRING_PLAIN);
            }
            ours += ']';
            standard_ = theirs != nullptr && ours == std::string_view(theirs, len) ? 1 : 0;
        }
        return standard_ == 1;
    }
};

} // namespace

DoubleWriter double_writer(json_object *value)
{
    const Defaults &d = defaults();
    if (!d.known || json_object_get_type(value) != json_type_double)
        return DoubleWriter::Own;
    SerializerFn *serializer = serializer_of(value);
    if (serializer == d.kept_text)
        return DoubleWriter::KeptText;
    if (serializer == d.of[json_type_double] && json_object_get_userdata(value) == nullptr)
        return DoubleWriter::Standard;
    return DoubleWriter::Own;
}

const char *json_c_text(json_object *value, int flags, std::size_t *len)
{
    standardize_numbers(value, Origin::Any);
    return json_object_to_json_string_length(value, flags & ~JSON_C_TO_STRING_NOZERO, len);
}

bool write_json(json_object *value, int flags, std::string &out)
{
    out.clear();
    if ((flags & ~JSON_C_TO_STRING_NOZERO) != JSON_C_TO_STRING_PLAIN)
        return false;
    const Defaults &d = defaults();
    if (!d.known)
        return false;
    return Writer(flags, out, d).value(value);
}

void write_json_string(std::string &out, const char *s, std::size_t len)
{
    append_string(out, s, len);
}

} // namespace zorv::detail
