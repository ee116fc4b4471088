#pragma once
// Loose value conversion: values read from request objects and collector messages are converted to
// the wanted type; anything missing or unconvertible becomes that type's zero value, never an error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace util {

// Text: a text as it is, integers in decimal, other numbers in their shortest decimal form without an
// exponent, booleans "true"/"false"; null, lists and objects give "".
std::string ToText(const Json& v);

// Integer: numbers truncated toward zero, booleans 1/0, texts by TextToInt; anything else 0.
int64_t ToInt(const Json& v);

// Integer from text: an optional sign, then a base prefix "0x", "0o", "0b" or a leading "0" (octal),
// after a trailing decimal point followed only by zeros ("12.00") is removed. Invalid text gives 0.
int64_t TextToInt(std::string_view s);

// Floating: numbers as they are, booleans 1/0, texts by TextToFloat; anything else 0.
double ToFloat(const Json& v);

// A text as a floating number, whatever the process locale: decimal or exponent form ("12.5", "-1e3",
// "+.5") or a hexadecimal mantissa ("0x1F", "0x1.8p1"). Anything else, and any text whose value is not
// a finite number ("NaN", "inf", "1e400"), gives 0.
double TextToFloat(std::string_view s);

// Boolean: booleans, numbers (not 0 is true) and the texts "1", "t", "T", "TRUE", "true", "True"
// (and their false counterparts); anything else false.
bool ToBool(const Json& v);

// Whether ToBool would find a boolean in the value at all (rather than falling back to false).
bool IsBoolConvertible(const Json& v);

// List of texts: a list element by element (null giving ""), a single text split at white space, any
// other single value as a one-element list; null gives an empty list.
std::vector<std::string> ToTextList(const Json& v);

// List of values: only a JSON list; anything else gives an empty list.
Json ToList(const Json& v);

// Object: an object as it is, or a text holding a JSON object; anything else an empty object.
Json ToObject(const Json& v);

// Member of an object by key, null when the value is no object or lacks the key.
const Json& Member(const Json& obj, std::string_view key);

// Splits a text at Unicode white space, dropping empty pieces.
std::vector<std::string> SplitFields(std::string_view s);

}  // namespace util
