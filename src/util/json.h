#pragma once
// The project's JSON type. nlohmann::json keeps object keys in ascending order, which is also the key
// order the collector protocol expects.

#include <nlohmann/json.hpp>

namespace util {
using Json = nlohmann::json;
}  // namespace util
