/*
 * Checks two renderings of a clock time in the process's local zone: a whole-second form for SQL,
 * and a stored form with a trimmed fraction and the UTC offset. A fixture sets TZ to fixed POSIX
 * zones and restores the earlier value after each test.
 */
#include "util/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

// Runs the body with the process time zone set to a fixed POSIX zone, restored afterwards.
class TimeZoneTest : public ::testing::Test {
  protected:
    void Use(const char* tz) {
        setenv("TZ", tz, 1);
        // tzset rereads TZ, so the C library's local-time conversions use the new zone at once.
        tzset();
    }
    void TearDown() override {
        // Puts back the TZ found in SetUp, or removes it if there was none, and rereads it.
        if (saved_)
            setenv("TZ", saved_value_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    void SetUp() override {
        const char* cur = std::getenv("TZ");
        saved_ = cur != nullptr;
        if (cur) saved_value_ = cur;
    }
    bool saved_ = false;
    std::string saved_value_;
};

// 2024-05-01 02:03:04 UTC
const util::Clock::time_point kBase = util::Clock::time_point(seconds(1714528984));

TEST_F(TimeZoneTest, BothFormsAgainstAFixedClock) {
    struct Row {
        const char* tz;
        nanoseconds frac;
        const char* sql;
        const char* stored;
    };
    // POSIX offsets run opposite to ISO ones: CST-8 is eight hours ahead of UTC (10:03:04,
    // +08:00), and XST+5:30 is five and a half behind (20:33:04 the day before, -05:30). Fractions
    // lose trailing zeros: 500 ms prints .5 and 1 µs .000001.
    const Row rows[] = {
        {"CST-8", nanoseconds(0), "2024-05-01 10:03:04", "2024-05-01 10:03:04+08:00"},
        {"CST-8", nanoseconds(500'000'000), "2024-05-01 10:03:04", "2024-05-01 10:03:04.5+08:00"},
        {"CST-8", nanoseconds(123'456'789), "2024-05-01 10:03:04", "2024-05-01 10:03:04.123456789+08:00"},
        {"CST-8", nanoseconds(1'000), "2024-05-01 10:03:04", "2024-05-01 10:03:04.000001+08:00"},
        {"UTC0", nanoseconds(0), "2024-05-01 02:03:04", "2024-05-01 02:03:04+00:00"},
        {"XST+5:30", nanoseconds(250'000'000), "2024-04-30 20:33:04", "2024-04-30 20:33:04.25-05:30"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tz);
        Use(r.tz);
        // The nanosecond fraction is converted to the clock's own tick before being added to the
        // whole second.
        auto t = kBase + duration_cast<util::Clock::duration>(r.frac);
        EXPECT_EQ(util::SqlLocalTimeText(t), r.sql);
        EXPECT_EQ(util::StoredTimeText(t), r.stored);
    }
}

TEST_F(TimeZoneTest, BeforeTheEpochStaysOnTheRightSecond) {
    Use("UTC0");
    // -1.5 s lies in the second that starts at -2 s. The whole seconds must therefore round down,
    // not toward zero, leaving a fraction of +0.5.
    auto t = util::Clock::time_point(milliseconds(-1500));  // 1969-12-31 23:59:58.5
    EXPECT_EQ(util::SqlLocalTimeText(t), "1969-12-31 23:59:58");
    EXPECT_EQ(util::StoredTimeText(t), "1969-12-31 23:59:58.5+00:00");
}

}  // namespace
