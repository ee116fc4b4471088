#pragma once
// The project's JSON type. nlohmann::json keeps object keys in ascending order, which is also the key
// order the collector protocol expects.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Whether a JSON text nests no deeper than max_depth. JSON from outside the program is checked with it
// before a tree is built of it, and refused with JsonTooDeepMessage() when it fails. (It answers a
// plain bool, not util::Status: X11 headers, included before this one in some sources, define Status
// as a macro.)
inline bool CheckJsonDepth(std::string_view text, std::size_t max_depth = kJsonMaxDepth) {
    return JsonNestingDepth(text, max_depth) <= max_depth;
}

// The text of that refusal.
inline std::string JsonTooDeepMessage(std::size_t max_depth = kJsonMaxDepth) {
    return "JSON nested too deeply: more than " + std::to_string(max_depth) + " levels of arrays and objects";
}

}  // namespace util
