#include "common/dbutil/rows_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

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
// local time.
std::string FormatUnix(int64_t v) {
    int64_t millis = std::llabs(v) > 1'000'000'000'000LL ? v : v * 1000;
    int64_t secs = millis / 1000, ms = millis % 1000;
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return Format(ClockTime{});
    ClockTime t{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
    return Format(t);
}

// A decimal text as a number: plain or exponent form only, 0 when it does not read.
double DecimalValue(const std::string& s) {
    if (s.empty()) return 0;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return 0;
    return v;
}

// How a column's declared type shapes its cells, worked out once per column rather than per cell.
enum class Decl { Plain, Time, Decimal, Json };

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
    if (decl == Decl::Json) {
        Json parsed = Json::parse(text, nullptr, false);
        if (parsed.is_discarded()) return text;
        return parsed;
    }
    return text;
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

}  // namespace util
