// SPDX-License-Identifier: MIT
// json_text.hpp - what json-c itself writes for a value, as a string, for
// the tests that compare the library's serializer with it.
#pragma once

#include <cstddef>
#include <string>

#include <json-c/json_object.h>

namespace zorv_test {

inline std::string json_c_text(json_object *v, int flags)
{
    std::size_t len = 0;
    const char *text = json_object_to_json_string_length(v, flags, &len);
    return std::string(text, len);
}

} // namespace zorv_test
