#pragma once
// The two forms of local time text kept in the database.

#include <chrono>
#include <string>

namespace util {

using Clock = std::chrono::system_clock;

// The form SQLite's datetime('now','localtime') writes: "YYYY-MM-DD HH:MM:SS", local time.
std::string SqlLocalTimeText(Clock::time_point t);
inline std::string SqlLocalTimeText() {
    return SqlLocalTimeText(Clock::now());
}

// The form the program stores itself: "YYYY-MM-DD HH:MM:SS[.fraction]+hh:mm", local time, the
// fraction with up to nine digits and trailing zeros removed (no point when it is zero).
std::string StoredTimeText(Clock::time_point t);
inline std::string StoredTimeText() {
    return StoredTimeText(Clock::now());
}

}  // namespace util
