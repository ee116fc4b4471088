/*
 * Tests AliFontCode's lookup table and two text decoders. AliFontCode maps a code point to an
 * optional digit character. AS102CFText keeps only the characters that table maps, dropping
 * everything else, malformed bytes included. DouYinCFText passes all other text through, turns its
 * own code points into digits and replaces each malformed byte. Utf8 builds the inputs so cases
 * can name code points by number.
 */
#include "services/font_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace {

using services::AliFontCode;
using services::AS102CFText;
using services::DouYinCFText;

// Encodes one code point as UTF-8 in one, two or three bytes, so it covers code points up to
// U+FFFF only, which every case here stays within. For example, 0x3400 gives E3 90 80: 0xE0|3,
// then 0x80|0x10, then 0x80|0.
std::string Utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

TEST(FontText, AliTableShape) {
    std::map<char, int> code_values;
    int entries = 0;
    // Walks every code point up to U+10FFFF, so the table's whole extent is checked, not just
    // samples.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        auto v = AliFontCode(cp);
        if (!v) continue;
        ++entries;
        // Comma, full stop and the ten digits map to themselves; every other entry must lie in one
        // of the three ranges and map to a full stop or a digit.
        bool self = cp == ',' || cp == '.' || (cp >= '0' && cp <= '9');
        if (self) {
            EXPECT_EQ(*v, static_cast<char>(cp));
            continue;
        }
        bool in_range =
            (cp >= 0x3400 && cp <= 0x4DFF) || (cp >= 0x4E01 && cp <= 0x72B0) || (cp >= 0xBFDC && cp <= 0xD730);
        EXPECT_TRUE(in_range) << static_cast<uint32_t>(cp);
        ++code_values[*v];
    }
    // 12 self-mapped characters plus 11 code values of 2000 entries each give 22012. The three
    // ranges hold 22021 code points, so 21 points inside them have no entry.
    EXPECT_EQ(entries, 22012);
    ASSERT_EQ(code_values.size(), 11u);
    for (const auto& [value, count] : code_values) {
        // The comma is never a code value, only a self-mapped character.
        EXPECT_TRUE(value == '.' || (value >= '0' && value <= '9')) << value;
        EXPECT_EQ(count, 2000) << value;
    }
    // Both ends of each range are in, their neighbours and the Chinese numerals are not.
    for (char32_t cp : {0x3400, 0x4DFF, 0x4E01, 0x72B0, 0xBFDC, 0xD730})
        EXPECT_TRUE(AliFontCode(cp)) << static_cast<uint32_t>(cp);
    // Each sits one step outside a range end; 0x4E00 lies between the first two ranges.
    for (char32_t cp : {0x33FF, 0x4E00, 0x72B1, 0xBFDB, 0xD731})
        EXPECT_FALSE(AliFontCode(cp)) << static_cast<uint32_t>(cp);
    for (char32_t cp : std::u32string_view(U"七万三个九二五亿仟伍佰八六十千叁四壹拾捌柒"))
        EXPECT_FALSE(AliFontCode(cp)) << static_cast<uint32_t>(cp);
}

TEST(FontText, AliTellingEntries) {
    // These fixed samples pin actual values, including the range ends, so a table that kept its
    // shape but shifted its values still fails.
    const std::pair<char32_t, char> telling[] = {{0x3400, '2'}, {0x3401, '2'}, {0x3402, '8'},
                                                 {0x4DFF, '3'}, {0x4E01, '9'}, {0x4E02, '6'},
                                                 {0x72B0, '4'}, {0xBFDC, '5'}, {0xD730, '0'}};
    for (const auto& [cp, value] : telling) EXPECT_EQ(AliFontCode(cp), value) << static_cast<uint32_t>(cp);
}

TEST(FontText, DecodersByTable) {
    struct Case {
        std::string input, ali, douyin;
    };
    const std::string yen = "\xC2\xA5";
    const std::string fffd = "\xEF\xBF\xBD";
    // AS102CFText drops whatever it cannot map, including letters, spaces and bad bytes.
    // DouYinCFText keeps those, writes one replacement per malformed byte, and maps only its own
    // code points to digits, leaving AliFontCode's characters as they are.
    const Case cases[] = {
        {"", "", ""},
        {"12.5", "12.5", "12.5"},
        {"1,234", "1,234", "1,234"},
        {Utf8(0x3400) + Utf8(0x3402) + ".", "28.", Utf8(0x3400) + Utf8(0x3402) + "."},
        {yen + Utf8(0xE422) + Utf8(0xE4EA), "", yen + "10"},
        {"ab 七 3", "3", "ab 七 3"},
        {"9\xFF"
         "1",
         "91", "9" + fffd + "1"},
        // A cut-off sequence is one replacement per byte; a surrogate encoding is no character either.
        {"\xE4\xB8", "", fffd + fffd},
        {"\xED\xA0\x80", "", fffd + fffd + fffd},
        {Utf8(0xE4EA) + Utf8(0xE422) + Utf8(0xE503) + Utf8(0xE423) + Utf8(0xE4C8) + Utf8(0xE4E8) + Utf8(0xE554) +
             Utf8(0xE4C1) + Utf8(0xE45C) + Utf8(0xE4BD),
         "", "0123456789"},
        {Utf8(0xD730) + Utf8(0xBFDC) + Utf8(0x72B0), "054", Utf8(0xD730) + Utf8(0xBFDC) + Utf8(0x72B0)},
    };
    // Both decoders run on every input, so each case shows where they differ.
    for (const Case& c : cases) {
        EXPECT_EQ(AS102CFText(c.input), c.ali) << c.input;
        EXPECT_EQ(DouYinCFText(c.input), c.douyin) << c.input;
    }
}

}  // namespace
