#pragma once
// A value bound to a statement parameter. Every value reaches SQL this way; no SQL text is ever
// assembled from data.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace dbutil {

class Value {
  public:
    enum class Kind { Null, Int, Float, Text };

    Value() = default;  // NULL
    Value(std::nullptr_t) {}
    Value(bool b) : kind_(Kind::Int), int_(b ? 1 : 0) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) Value(I i) : kind_(Kind::Int), int_(static_cast<int64_t>(i)) {}
    Value(double d) : kind_(Kind::Float), float_(d) {}
    Value(float d) : kind_(Kind::Float), float_(d) {}
    Value(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}
    Value(std::string_view s) : kind_(Kind::Text), text_(s) {}
    Value(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}
    // JSON: null, booleans (as 0/1), numbers and texts as themselves; lists and objects as their JSON text.
    Value(const util::Json& j);
    // An absent optional is NULL.
    template <class T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    int64_t int_value() const { return int_; }
    double float_value() const { return float_; }
    const std::string& text() const { return text_; }

  private:
    Kind kind_ = Kind::Null;
    int64_t int_ = 0;
    double float_ = 0;
    std::string text_;
};

// The parameters of one statement, bound in order to its "?" placeholders.
using Params = std::vector<Value>;

}  // namespace dbutil
