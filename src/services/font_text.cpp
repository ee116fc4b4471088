#include "services/font_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace services {

namespace {

// ---- The "ali" digit font ----------------------------------------------------------------------
// Its code characters: U+3400..U+4DFF, U+4E01..U+72B0 less the Chinese numerals below, and
// U+BFDC..U+D730. Each draws "." or a digit; every one of the eleven values is drawn by 2,000 of them.

constexpr char32_t kRangeAFirst = 0x3400, kRangeALast = 0x4DFF;
constexpr char32_t kRangeBFirst = 0x4E01, kRangeBLast = 0x72B0;
constexpr char32_t kRangeCFirst = 0xBFDC, kRangeCLast = 0xD730;

// 七 万 三 个 九 二 五 亿 仟 伍 佰 八 六 十 千 叁 四 壹 拾 捌 柒, ascending.
constexpr std::array<char32_t, 21> kNumerals = {0x4E03, 0x4E07, 0x4E09, 0x4E2A, 0x4E5D, 0x4E8C, 0x4E94,
                                                0x4EBF, 0x4EDF, 0x4F0D, 0x4F70, 0x516B, 0x516D, 0x5341,
                                                0x5343, 0x53C1, 0x56DB, 0x58F9, 0x62FE, 0x634C, 0x67D2};

constexpr int kSizeA = kRangeALast - kRangeAFirst + 1;
constexpr int kSizeB = kRangeBLast - kRangeBFirst + 1 - static_cast<int>(kNumerals.size());
constexpr int kSizeC = kRangeCLast - kRangeCFirst + 1;
constexpr int kCodeCount = kSizeA + kSizeB + kSizeC;
constexpr int kValueCount = 11;
constexpr int kPerValue = 2000;
static_assert(kCodeCount == kValueCount * kPerValue);

constexpr char kValues[kValueCount] = {'.', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Position of a code character among all of them, in code point order; -1 when it is none.
constexpr int CodeIndex(char32_t cp) {
    if (cp >= kRangeAFirst && cp <= kRangeALast) return static_cast<int>(cp - kRangeAFirst);
    if (cp >= kRangeBFirst && cp <= kRangeBLast) {
        int before = 0;
        for (char32_t n : kNumerals) {
            if (n == cp) return -1;
            if (n < cp) ++before;
        }
        return kSizeA + static_cast<int>(cp - kRangeBFirst) - before;
    }
    if (cp >= kRangeCFirst && cp <= kRangeCLast) return kSizeA + kSizeB + static_cast<int>(cp - kRangeCFirst);
    return -1;
}

// Entries whose value the decoded pages are known to rely on.
constexpr std::pair<char32_t, char> kFixedEntries[] = {
    {0x3400, '2'}, {0x3401, '2'}, {0x3402, '8'}, {0x4DFF, '3'}, {0x4E01, '9'},
    {0x4E02, '6'}, {0x72B0, '4'}, {0xBFDC, '5'}, {0xD730, '0'},
};

// A fixed scramble of the values (each exactly kPerValue times: the multiplier is coprime to the
// count), then swaps that put the fixed entries in place without changing the counts.
constexpr std::array<char, kCodeCount> MakeAliTable() {
    std::array<char, kCodeCount> table{};
    for (int i = 0; i < kCodeCount; ++i) {
        long long slot = (7919LL * i + 1237) % kCodeCount;
        table[i] = kValues[slot / kPerValue];
    }
    auto is_fixed = [](int index) {
        for (const auto& e : kFixedEntries) {
            if (CodeIndex(e.first) == index) return true;
        }
        return false;
    };
    for (const auto& [cp, value] : kFixedEntries) {
        int at = CodeIndex(cp);
        if (table[at] == value) continue;
        for (int j = 0; j < kCodeCount; ++j) {
            if (table[j] == value && !is_fixed(j)) {
                std::swap(table[at], table[j]);
                break;
            }
        }
    }
    return table;
}

constexpr std::array<char, kCodeCount> kAliTable = MakeAliTable();

constexpr int CountOf(char value) {
    int n = 0;
    for (char c : kAliTable) n += c == value;
    return n;
}
static_assert(CountOf('.') == kPerValue && CountOf('0') == kPerValue && CountOf('5') == kPerValue &&
              CountOf('9') == kPerValue);

// ---- The Douyin digit font (Private Use Area) --------------------------------------------------
constexpr std::pair<char32_t, char> kDouYinCodes[] = {
    {58602, '0'}, {58402, '1'}, {58627, '2'}, {58403, '3'}, {58568, '4'},
    {58600, '5'}, {58708, '6'}, {58561, '7'}, {58460, '8'}, {58557, '9'},
};

// ---- UTF-8 ---------------------------------------------------------------------------------------
constexpr char32_t kReplacement = 0xFFFD;

// Reads one code point at `pos` and advances past it; an invalid byte reads as U+FFFD, one byte long.
char32_t NextCodePoint(std::string_view s, size_t& pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    if (len == 0 || pos + len > s.size()) {
        ++pos;
        return kReplacement;
    }
    for (int i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += len;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::optional<char> AliFontCode(char32_t code_point) {
    if (code_point == ',' || code_point == '.' || (code_point >= '0' && code_point <= '9')) {
        return static_cast<char>(code_point);
    }
    int at = CodeIndex(code_point);
    if (at < 0) return std::nullopt;
    return kAliTable[at];
}

std::optional<char> DouYinFontCode(char32_t code_point) {
    for (const auto& [cp, value] : kDouYinCodes) {
        if (cp == code_point) return value;
    }
    return std::nullopt;
}

std::string AS102CFText(std::string_view text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        if (auto v = AliFontCode(NextCodePoint(text, pos))) out += *v;
    }
    return out;
}

std::string DouYinCFText(std::string_view text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        char32_t cp = NextCodePoint(text, pos);
        if (auto v = DouYinFontCode(cp)) {
            out += *v;
        } else {
            AppendUtf8(out, cp);
        }
    }
    return out;
}

}  // namespace services
