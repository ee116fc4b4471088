#pragma once
// Random version-4 identifiers for tasks, items, result rows and report tags.

#include <array>
#include <cstdint>
#include <string>

namespace util {

using UUID = std::array<uint8_t, 16>;

// 32 lower-case hex digits, two per byte in byte order.
std::string UUID32(const UUID& u);

// A fresh random v4 UUID: short form (32 digits) by default, else the 36-character 8-4-4-4-12 form.
std::string NewUUID(bool short_form = true);

// Whether the text is a short-form id as NewUUID issues it: exactly 32 lower-case hex digits.
bool IsUUID32(const std::string& s);

}  // namespace util
