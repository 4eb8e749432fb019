// SPDX-License-Identifier: MIT
// json_reference.cpp - the checks and the reference of the serializer tests.
#include "json_reference.hpp"

#include <cctype>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "zorv.h"

namespace zorv_fuzz {

namespace {

// Judges JSON text and builds the expected serializer output from json-c's own. The
// recursive-descent Grammar moves one position through a borrowed view and accepts only if it ends
// at the last byte. reference_text standardizes the tree, takes json-c's plain text and passes it
// to corrected, which copies strings untouched and sends number tokens to corrected_number. Beside
// that, lax_doubles uses the same grammar to pick doubles out of a tree, and give_standard_texts
// fixes the text of those it found; the entries point into the tree, so it must outlive them.
class Grammar {
public:
    explicit Grammar(std::string_view text) : t_(text) {}

    bool document()
    {
        spaces();
        if (!value(0))
            return false;
        spaces();
        return p_ == t_.size();
    }

private:
    std::string_view t_;
    std::size_t p_ = 0;

    bool more() const { return p_ < t_.size(); }
    char peek() const { return more() ? t_[p_] : '\0'; }
    // At the end of the text peek gives a NUL, which a real NUL byte in the text gives too; more()
    // tells the two apart.
    bool eat(char c)
    {
        if (peek() != c || !more())
            return false;
        ++p_;
        return true;
    }
    void spaces()
    {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++p_;
    }
    bool digits()
    {
        std::size_t start = p_;
        while (more() && std::isdigit(static_cast<unsigned char>(peek())) != 0)
            ++p_;
        return p_ > start;
    }
    bool word(std::string_view w)
    {
        if (t_.substr(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    bool value(int depth)
    {
        // Bounds the recursion. The outermost value has depth 0, so 1001 nested empty arrays pass
        // and 1002 fail.
        if (depth > 1000)
            return false;
        switch (peek()) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"':
            return string();
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return number();
        }
    }
    bool object(int depth)
    {
        eat('{');
        spaces();
        if (eat('}'))
            return true;
        // A comma leads back to a full member, so {"a":1,} fails when string() meets the closing
        // brace.
        do {
            spaces();
            if (!string())
                return false;
            spaces();
            if (!eat(':'))
                return false;
            spaces();
            if (!value(depth + 1))
                return false;
            spaces();
        } while (eat(','));
        return eat('}');
    }
    bool array(int depth)
    {
        eat('[');
        spaces();
        if (eat(']'))
            return true;
        do {
            spaces();
            if (!value(depth + 1))
                return false;
            spaces();
        } while (eat(','));
        return eat(']');
    }
    bool string()
    {
        if (!eat('"'))
            return false;
        while (more()) {
            // The unsigned cast keeps bytes from 0x80 on out of the control character test below;
            // as negative chars they would be refused.
            auto c = static_cast<unsigned char>(t_[p_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (!more())
                return false;
            char e = t_[p_++];
            // Four hex digits are enough here; surrogates need not come in pairs.
            if (e == 'u') {
                for (int i = 0; i < 4; ++i)
                    if (!more() || std::isxdigit(static_cast<unsigned char>(t_[p_++])) == 0)
                        return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    bool number()
    {
        eat('-');
        // A leading zero stands alone: for 01 this takes the 0 and returns true, and the caller
        // then fails on the 1 that is left.
        if (!eat('0') && !digits())
            return false;
        if (eat('.') && !digits())
            return false;
        if (eat('e') || eat('E')) {
            if (!eat('+'))
                eat('-');
            if (!digits())
                return false;
        }
        return true;
    }
};

bool is_number_char(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.' || c == 'e' || c == 'E' ||
           c == '+' || c == '-';
}

// A number token as the reference wants it: where json-c's text is no JSON
// number (a format of the caller's, with json-c's ".0" after an exponent in
// capitals), the value in "%.17g" with ".0" where it shows neither point
// nor exponent; with the no-zero rule, the fraction's trailing zeros
// dropped but one before any exponent.
std::string corrected_number(std::string token, bool nozero)
{
    // For "1E+20.0" the grammar stops before ".0", strtod reads 1E+20 and the token becomes
    // "1e+20". For "1.e5" it becomes "100000", then "100000.0".
    if (!Grammar(token).document()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", std::strtod(token.c_str(), nullptr));
        token = buf;
        if (token.find_first_of(".e") == std::string::npos)
            token += ".0";
    }
    std::size_t point = token.find('.');
    if (!nozero || point == std::string::npos)
        return token;
    std::size_t end = token.find_first_of("eE");
    if (end == std::string::npos)
        end = token.size();
    std::size_t keep = end;
    // Stops two places after the point, so one fraction digit stays. In "1.500e10" the point is at
    // 1 and end is 5; keep falls to 3, giving "1.5" and then "e10". "2.000" gives "2.0".
    while (keep > point + 2 && token[keep - 1] == '0')
        --keep;
    return token.substr(0, keep) + token.substr(end);
}

// Every number token outside strings of json-c's text, corrected.
std::string corrected(const std::string &text, bool nozero)
{
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (in_string) {
            out += c;
            // The escaped character is copied along with its backslash, so an escaped quote does
            // not end the string and digits inside strings are never taken for numbers.
            if (c == '\\' && i + 1 < text.size())
                out += text[++i];
            else if (c == '"')
                in_string = false;
            ++i;
            continue;
        }
        if (c == '"')
            in_string = true;
        // Only a minus or a digit starts a token. The e of true or false is a number character as
        // well, but is copied here as plain text.
        if (c != '-' && std::isdigit(static_cast<unsigned char>(c)) == 0) {
            out += c;
            ++i;
            continue;
        }
        // The character at i is itself a number character, so end moves at least one place and the
        // outer loop advances.
        std::size_t end = i;
        while (end < text.size() && is_number_char(text[end]))
            ++end;
        out += corrected_number(text.substr(i, end - i), nozero);
        i = end;
    }
    return out;
}

} // namespace

bool is_strict_json(std::string_view text) { return Grammar(text).document(); }

std::string reference_text(json_object *tree, int flags)
{
    // Must come before the text is taken, since json-c serializes the tree as this call leaves it.
    Zorv_json_standardize(tree);
    std::size_t len = 0;
    const char *text = json_object_to_json_string_length(tree, JSON_C_TO_STRING_PLAIN, &len);
    std::string plain = text != nullptr ? std::string(text, len) : "null";
    // The no-zero flag is not handed to json-c above; corrected does the trimming itself, so the
    // expected text does not depend on json-c's handling of it.
    return corrected(plain, (flags & JSON_C_TO_STRING_NOZERO) != 0);
}

std::vector<LaxDouble> lax_doubles(json_object *tree)
{
    std::vector<LaxDouble> found;
    // A lambda cannot name itself, so it receives itself as self to recurse. Null children match
    // none of the types and are passed over.
    auto visit = [&found](auto &self, json_object *v) -> void {
        if (json_object_is_type(v, json_type_double)) {
            const char *text = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
            // NaN and the infinities are caught here too, as their text is no JSON;
            // give_standard_texts skips them.
            if (text != nullptr && !is_strict_json(text))
                found.push_back({v, json_object_get_double(v)});
        } else if (json_object_is_type(v, json_type_object)) {
            json_object_object_foreach(v, key, child)
            {
                (void)key;
                self(self, child);
            }
        } else if (json_object_is_type(v, json_type_array)) {
            for (std::size_t i = 0; i < json_object_array_length(v); ++i)
                self(self, json_object_array_get_idx(v, i));
        }
    };
    visit(visit, tree);
    return found;
}

void give_standard_texts(const std::vector<LaxDouble> &lax)
{
    for (const LaxDouble &d : lax) {
        if (!std::isfinite(d.number))
            continue;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", d.number);
        std::string text = buf;
        if (text.find_first_of(".e") == std::string::npos)
            text += ".0";
        // The value takes over the strdup copy and frees it through json_object_free_userdata; buf
        // and text are gone after this round. The serializer writes that copy as it stands.
        json_object_set_serializer(d.value, json_object_userdata_to_json_string,
                                   strdup(text.c_str()), json_object_free_userdata);
    }
}

} // namespace zorv_fuzz
