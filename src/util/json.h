#pragma once
// The project's JSON type. nlohmann::json keeps object keys in ascending order, which is also the key
// order the collector protocol expects.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace util {
using Json = nlohmann::json;

// The deepest nesting of arrays and objects that JSON from outside may have. nlohmann's copies,
// comparisons and dumps recurse once per level, so a text nested many thousand levels deep would
// overflow the stack long after the parse itself succeeded.
inline constexpr std::size_t kJsonMaxDepth = 512;

// How deeply the arrays and objects of a JSON text nest: a scan of the text that counts "[" and "{"
// outside strings, without parsing it. Stops counting once `limit` is passed (and returns limit + 1),
// so a caller that only needs to refuse deep texts need not scan them to their end.
inline std::size_t JsonNestingDepth(std::string_view text,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max() - 1) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) return deepest;
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

// Refuses a JSON text nested deeper than max_depth before it is parsed into a tree; the error names
// the limit. Every decoder of JSON from outside the program calls it first.
inline Status CheckJsonDepth(std::string_view text, std::size_t max_depth = kJsonMaxDepth) {
    if (JsonNestingDepth(text, max_depth) <= max_depth) return {};
    return Fail("JSON nested too deeply: more than " + std::to_string(max_depth) + " levels of arrays and objects");
}

}  // namespace util
