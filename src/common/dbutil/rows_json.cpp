#include "common/dbutil/rows_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

namespace util {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A clock time as its fields show it; the offset is read but does not move the clock.
struct ClockTime {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int millis = 0;
};

std::string Format(const ClockTime& t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millis);
    return buf;
}

// Reads exactly n digits at s[pos] into out.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

int DaysIn(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The accepted time texts: "date", "date HH:MM", "date HH:MM:SS[.f]" and the last with an offset
// "+hh:mm" / "-hh:mm"; "T" may stand for the blank; a trailing "Z" is ignored; the fraction has one to
// nine digits.
bool ParseTimeText(std::string_view s, ClockTime& t) {
    if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
    if (!Digits(s, 0, 4, t.year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, t.month) || s[7] != '-' ||
        !Digits(s, 8, 2, t.day))
        return false;
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysIn(t.year, t.month)) return false;
    if (s.size() == 10) return true;
    if (s[10] != ' ' && s[10] != 'T') return false;
    if (!Digits(s, 11, 2, t.hour) || s.size() < 16 || s[13] != ':' || !Digits(s, 14, 2, t.minute)) return false;
    if (t.hour > 23 || t.minute > 59) return false;
    if (s.size() == 16) return true;
    if (s[16] != ':' || !Digits(s, 17, 2, t.second) || t.second > 59) return false;
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        size_t n = pos - start;
        if (n == 0 || n > 9) return false;
        std::string frac(s.substr(start, n));
        frac.resize(3, '0');
        t.millis = std::atoi(frac.c_str());
    }
    if (pos == s.size()) return true;
    int oh = 0, om = 0;
    if ((s[pos] != '+' && s[pos] != '-') || s.size() != pos + 6 || !Digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om))
        return false;
    return oh <= 23 && om <= 59;
}

// An integer in a time column: Unix seconds, or milliseconds when its magnitude exceeds 10^12, shown in
// local time. A moment outside the years 0001 to 9999 has no such text and shows as the zero time, as an
// unreadable time text does.
std::string FormatUnix(int64_t v) {
    constexpr int64_t kMillisAbove = 1'000'000'000'000LL;
    int64_t millis = v > kMillisAbove || v < -kMillisAbove ? v : v * 1000;
    int64_t secs = millis / 1000, ms = millis % 1000;
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!localtime_r(&tt, &tm) || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) return Format(ClockTime{});
    ClockTime t{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
    return Format(t);
}

// A decimal text as a number: plain or exponent form only, 0 when it does not read or is not finite.
// Read without the C locale's help, so a comma-decimal locale (set by the desktop) does not change it.
double DecimalValue(std::string_view s) {
    if (s.empty()) return 0;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return 0;
    // A leading plus reads as it does in C, which from_chars does not accept.
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '+' || s.front() == '-') return 0;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
    return v;
}

// How a column's declared type shapes its cells, worked out once per column rather than per cell.
using rows_json_detail::Decl;

Decl DeclOf(const std::string& t) {
    if (t == "date" || t == "datetime" || t == "timestamp") return Decl::Time;
    if (t == "decimal" || t == "numeric") return Decl::Decimal;
    if (t == "json" || t == "jsonb") return Decl::Json;
    return Decl::Plain;
}

Json CellValue(const dbutil::Statement& rows, int i, Decl decl) {
    using Type = dbutil::Statement::Type;
    Type type = rows.ColumnType(i);
    if (type == Type::Null) return nullptr;
    if (decl == Decl::Time) {
        if (type == Type::Text || type == Type::Blob) {
            ClockTime t;
            if (!ParseTimeText(rows.TextView(i), t)) t = ClockTime{};
            return Format(t);
        }
        if (type == Type::Integer) return FormatUnix(rows.Int(i));
    }
    switch (type) {
        case Type::Integer:
            return rows.Int(i);
        case Type::Float:
            return rows.Float(i);
        default:
            break;
    }
    std::string text = rows.Text(i);
    if (decl == Decl::Decimal) return DecimalValue(text);
    // A JSON text nested past the sane depth stays text: its tree could overflow the stack when written.
    if (decl == Decl::Json && CheckJsonDepth(text)) {
        Json parsed = Json::parse(text, nullptr, false);
        if (parsed.is_discarded()) return text;
        return parsed;
    }
    return text;
}

// One UTF-8 sequence at s[i], held to the same rules as the JSON library's decoder (no overlong forms,
// no surrogates, nothing above U+10FFFF).
bool DecodeUtf8(std::string_view s, size_t i, uint32_t& cp, size_t& len) {
    auto in = [&](size_t k, unsigned lo, unsigned hi) {
        if (i + k >= s.size()) return false;
        unsigned b = static_cast<unsigned char>(s[i + k]);
        return b >= lo && b <= hi;
    };
    auto low6 = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    unsigned c0 = static_cast<unsigned char>(s[i]);
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (!in(1, 0x80, 0xBF)) return false;
        cp = ((c0 & 0x1F) << 6) | low6(1);
        len = 2;
        return true;
    }
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (!in(1, c0 == 0xE0 ? 0xA0 : 0x80, c0 == 0xED ? 0x9F : 0xBF) || !in(2, 0x80, 0xBF)) return false;
        cp = ((c0 & 0x0F) << 12) | (low6(1) << 6) | low6(2);
        len = 3;
        return true;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (!in(1, c0 == 0xF0 ? 0x90 : 0x80, c0 == 0xF4 ? 0x8F : 0xBF) || !in(2, 0x80, 0xBF) || !in(3, 0x80, 0xBF))
            return false;
        cp = ((c0 & 0x07) << 18) | (low6(1) << 12) | (low6(2) << 6) | low6(3);
        len = 4;
        return true;
    }
    return false;
}

void AppendU16(std::string& out, uint32_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char esc[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
    out.append(esc, 6);
}

void AppendInt(std::string& out, int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// A floating number as the JSON library writes it (its own shortest form, "null" when not finite).
void AppendFloat(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// One cell as JSON text, by the same rules as CellValue.
void AppendCell(std::string& out, const dbutil::Statement& rows, int i, Decl decl) {
    using Type = dbutil::Statement::Type;
    Type type = rows.ColumnType(i);
    if (type == Type::Null) {
        out += "null";
        return;
    }
    if (decl == Decl::Time) {
        if (type == Type::Text || type == Type::Blob) {
            ClockTime t;
            if (!ParseTimeText(rows.TextView(i), t)) t = ClockTime{};
            AppendJsonString(out, Format(t));
            return;
        }
        if (type == Type::Integer) {
            AppendJsonString(out, FormatUnix(rows.Int(i)));
            return;
        }
    }
    switch (type) {
        case Type::Integer:
            AppendInt(out, rows.Int(i));
            return;
        case Type::Float:
            AppendFloat(out, rows.Float(i));
            return;
        default:
            break;
    }
    std::string_view text = rows.TextView(i);
    if (decl == Decl::Decimal) {
        AppendFloat(out, DecimalValue(text));
        return;
    }
    if (decl == Decl::Json && CheckJsonDepth(text)) {
        Json parsed = Json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) {
            out += parsed.dump(-1, ' ', true, Json::error_handler_t::replace);
            return;
        }
    }
    AppendJsonString(out, text);
}

}  // namespace

Result<Json> BaseSQLRows2JsonArray(dbutil::Statement& rows, const std::map<std::string, bool>& keep_only) {
    int n = rows.ColumnCount();
    std::vector<std::string> keys;
    std::vector<Decl> decls;
    std::vector<bool> kept;
    for (int i = 0; i < n; ++i) {
        keys.push_back(Lower(rows.ColumnName(i)));
        decls.push_back(DeclOf(Lower(rows.DeclType(i))));
        bool keep = true;
        if (!keep_only.empty()) {
            auto it = keep_only.find(keys.back());
            keep = it != keep_only.end() && it->second;
        }
        kept.push_back(keep);
    }
    Json list = Json::array();
    for (;;) {
        auto row = rows.Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        Json obj = Json::object();
        for (int i = 0; i < n; ++i)
            if (kept[i]) obj[keys[i]] = CellValue(rows, i, decls[i]);
        list.push_back(std::move(obj));
    }
    return list;
}

void AppendJsonString(std::string& out, std::string_view s) {
    const size_t start = out.size();
    out += '"';
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        size_t j = i;
        while (j < n) {
            unsigned char c = static_cast<unsigned char>(s[j]);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
            ++j;
        }
        out.append(s.data() + i, j - i);
        i = j;
        if (i == n) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case 0x08:
                    out += "\\b";
                    break;
                case 0x09:
                    out += "\\t";
                    break;
                case 0x0A:
                    out += "\\n";
                    break;
                case 0x0C:
                    out += "\\f";
                    break;
                case 0x0D:
                    out += "\\r";
                    break;
                default:
                    AppendU16(out, c);
                    break;
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t len = 0;
        if (!DecodeUtf8(s, i, cp, len)) {
            // Invalid UTF-8 is rare: the library's own replacement, so both paths agree byte for byte.
            out.resize(start);
            out += Json(std::string(s)).dump(-1, ' ', true, Json::error_handler_t::replace);
            return;
        }
        if (cp <= 0xFFFF) {
            AppendU16(out, cp);
        } else {
            AppendU16(out, 0xD7C0 + (cp >> 10));
            AppendU16(out, 0xDC00 + (cp & 0x3FF));
        }
        i += len;
    }
    out += '"';
}

RowsJsonWriter::RowsJsonWriter(const dbutil::Statement& rows) {
    const int n = rows.ColumnCount();
    std::vector<std::pair<std::string, int>> keyed;
    for (int i = 0; i < n; ++i) keyed.emplace_back(Lower(rows.ColumnName(i)), i);
    // The order of a JSON object's keys; of equal keys the later column wins, as in the tree.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 0; k < keyed.size(); ++k) {
        if (k + 1 < keyed.size() && keyed[k + 1].first == keyed[k].first) continue;
        Column c{keyed[k].second, {}, DeclOf(Lower(rows.DeclType(keyed[k].second)))};
        AppendJsonString(c.key, keyed[k].first);
        c.key += ':';
        columns_.push_back(std::move(c));
    }
}

void RowsJsonWriter::AppendRow(const dbutil::Statement& rows, std::string& out) const {
    out += '{';
    bool first = true;
    for (const Column& c : columns_) {
        if (!first) out += ',';
        first = false;
        out += c.key;
        AppendCell(out, rows, c.index, c.decl);
    }
    out += '}';
}

Result<std::string> SQLRows2JsonText(dbutil::Statement& rows) {
    RowsJsonWriter writer(rows);
    std::string out = "[";
    for (bool first = true;; first = false) {
        auto row = rows.Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (!first) out += ',';
        writer.AppendRow(rows, out);
    }
    out += ']';
    return out;
}

}  // namespace util
