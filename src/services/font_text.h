#pragma once
// Turns text written with a web site's private digit font back into plain characters.

#include <optional>
#include <string>
#include <string_view>

namespace services {

// Decodes with the "ali" digit font; characters the font table does not know are dropped.
std::string AS102CFText(std::string_view text);

// Decodes with the Douyin digit font; characters the font table does not know are kept.
std::string DouYinCFText(std::string_view text);

// The two font tables, looked up by code point: the one-character text the font draws, if any.
std::optional<char> AliFontCode(char32_t code_point);
std::optional<char> DouYinFontCode(char32_t code_point);

}  // namespace services
