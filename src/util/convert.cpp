#include "util/convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace util {

namespace {

const Json kNull;

std::string FloatText(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (res.ec != std::errc{}) return "";
    std::string out(buf, res.ptr);
    if (out == "-0") out = "0";
    return out;
}

int64_t TruncateToInt(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// Removes a trailing "." followed by one or more zeros: "12.00" -> "12"; "12." stays.
std::string_view TrimZeroDecimal(std::string_view s) {
    bool found_zero = false;
    for (size_t i = s.size(); i > 0; --i) {
        char c = s[i - 1];
        if (c == '.') return found_zero ? s.substr(0, i - 1) : s;
        if (c != '0') return s;
        found_zero = true;
    }
    return s;
}

// Parses the text as the bool texts accepted everywhere; returns false in *ok when it is none.
bool ParseBoolText(std::string_view s, bool* ok) {
    *ok = true;
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    *ok = false;
    return false;
}

// Decodes one UTF-8 code point at s[i], advancing i; invalid bytes give U+FFFD.
char32_t NextCodePoint(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += len;
    return cp;
}

bool IsUnicodeSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string ToText(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            return v.get_ref<const std::string&>();
        case Json::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
            return std::to_string(v.get<int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(v.get<uint64_t>());
        case Json::value_t::number_float:
            return FloatText(v.get<double>());
        default:
            return "";
    }
}

int64_t TextToInt(std::string_view s) {
    s = TrimZeroDecimal(s);
    if (s.empty()) return 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() >= 2 && s[0] == '0') {
        char p = s[1];
        if (p == 'x' || p == 'X')
            base = 16, s.remove_prefix(2);
        else if (p == 'o' || p == 'O')
            base = 8, s.remove_prefix(2);
        else if (p == 'b' || p == 'B')
            base = 2, s.remove_prefix(2);
        else
            base = 8, s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    uint64_t mag = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), mag, base);
    if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) return 0;
    // Out of range for a signed 64-bit integer counts as unconvertible.
    if (neg) {
        if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return 0;
        return static_cast<int64_t>(0 - mag);
    }
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
    return static_cast<int64_t>(mag);
}

int64_t ToInt(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            return TextToInt(v.get_ref<const std::string&>());
        case Json::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return v.get<int64_t>();
        case Json::value_t::number_unsigned:
            return static_cast<int64_t>(v.get<uint64_t>());
        case Json::value_t::number_float:
            return TruncateToInt(v.get<double>());
        default:
            return 0;
    }
}

double TextToFloat(std::string_view s) {
    // from_chars reads the "C" form only, so a comma-decimal locale cannot turn "12.5" into 0.
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] == '+' || s[0] == '-') return 0;
    auto format = std::chars_format::general;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        format = std::chars_format::hex;
        s.remove_prefix(2);
        if (s[0] == '+' || s[0] == '-') return 0;
    }
    double d = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), d, format);
    if (res.ec != std::errc{} || res.ptr != s.data() + s.size() || !std::isfinite(d)) return 0;
    return neg ? -d : d;
}

double ToFloat(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            return TextToFloat(v.get_ref<const std::string&>());
        case Json::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return static_cast<double>(v.get<int64_t>());
        case Json::value_t::number_unsigned:
            return static_cast<double>(v.get<uint64_t>());
        case Json::value_t::number_float:
            return v.get<double>();
        default:
            return 0;
    }
}

bool IsBoolConvertible(const Json& v) {
    if (v.is_boolean() || v.is_number()) return true;
    if (!v.is_string()) return false;
    bool ok = false;
    ParseBoolText(v.get_ref<const std::string&>(), &ok);
    return ok;
}

bool ToBool(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return v.get<uint64_t>() != 0;
        case Json::value_t::number_float:
            return v.get<double>() != 0;
        case Json::value_t::string: {
            bool ok = false;
            return ParseBoolText(v.get_ref<const std::string&>(), &ok);
        }
        default:
            return false;
    }
}

std::vector<std::string> SplitFields(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0, start = 0;
    bool in_field = false;
    while (i < s.size()) {
        size_t at = i;
        char32_t cp = NextCodePoint(s, i);
        if (IsUnicodeSpace(cp)) {
            if (in_field) out.emplace_back(s.substr(start, at - start));
            in_field = false;
        } else if (!in_field) {
            in_field = true;
            start = at;
        }
    }
    if (in_field) out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> ToTextList(const Json& v) {
    std::vector<std::string> out;
    if (v.is_array()) {
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(ToText(e));
    } else if (v.is_string()) {
        out = SplitFields(v.get_ref<const std::string&>());
    } else if (!v.is_null()) {
        out.push_back(ToText(v));
    }
    return out;
}

Json ToList(const Json& v) {
    return v.is_array() ? v : Json::array();
}

Json ToObject(const Json& v) {
    if (v.is_object()) return v;
    if (v.is_string()) {
        // A text nested past the sane depth is unconvertible, like a text that is no JSON at all.
        if (!CheckJsonDepth(v.get_ref<const std::string&>())) return Json::object();
        Json parsed = Json::parse(v.get_ref<const std::string&>(), nullptr, false);
        if (parsed.is_object()) return parsed;
    }
    return Json::object();
}

const Json& Member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return kNull;
    auto it = obj.find(key);
    return it == obj.end() ? kNull : *it;
}

}  // namespace util
