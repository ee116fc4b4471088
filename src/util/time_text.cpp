/*
 * Turns a system_clock time point into local-time text: Split gives the broken-down local time and
 * a nanosecond remainder, DateTime prints it to the second, and StoredTimeText adds a trimmed
 * fraction and the UTC offset.
 */
#include "util/time_text.h"

#include <cstdio>
#include <ctime>

namespace util {

namespace {

struct LocalParts {
    std::tm tm{};
    long nanos = 0;
};

LocalParts Split(Clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns / 1'000'000'000;
    long long frac = ns % 1'000'000'000;
    // Division truncates toward zero, so before the epoch the remainder is negative; borrowing a
    // second keeps it in 0..999999999, e.g. -1.5 s gives secs -2, frac 500000000.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    LocalParts p;
    std::time_t tt = static_cast<std::time_t>(secs);
    localtime_r(&tt, &p.tm);
    p.nanos = static_cast<long>(frac);
    return p;
}

std::string DateTime(const std::tm& tm) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace

std::string SqlLocalTimeText(Clock::time_point t) {
    return DateTime(Split(t).tm);
}

std::string StoredTimeText(Clock::time_point t) {
    LocalParts p = Split(t);
    std::string out = DateTime(p.tm);
    if (p.nanos != 0) {
        char frac[16];
        // Nine digits with leading zeros keep the place value: 5000000 ns prints 005000000 and
        // trims to .005.
        std::snprintf(frac, sizeof frac, "%09ld", p.nanos);
        std::string f(frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
    }
    long off = p.tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char zone[32];
    // tm_gmtoff is seconds east of UTC: -19800 prints -05:30.
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(off / 3600 % 100),
                  static_cast<int>(off % 3600 / 60));
    return out + zone;
}

}  // namespace util
