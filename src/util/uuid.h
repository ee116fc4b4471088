#pragma once
// Identifiers: random version-4 ones for tasks, items and report tags; time-ordered version-7 ones for
// collected rows, which a table's primary-key index then takes in at its end instead of at a random place.

#include <array>
#include <cstdint>
#include <string>

namespace util {

using UUID = std::array<uint8_t, 16>;

// 32 lower-case hex digits, two per byte in byte order.
std::string UUID32(const UUID& u);

// A fresh random v4 UUID: short form (32 digits) by default, else the 36-character 8-4-4-4-12 form.
std::string NewUUID(bool short_form = true);

// A fresh version-7 UUID in the short form: the Unix time in milliseconds, a 12-bit count within that
// millisecond, then 62 random bits. Ids issued by this process only ever grow, so rows stored one after
// another sit side by side in an index of their ids.
std::string NewOrderedUUID();

// Whether the text is a short-form id as NewUUID issues it: exactly 32 lower-case hex digits.
bool IsUUID32(const std::string& s);

}  // namespace util
