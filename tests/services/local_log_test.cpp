/*
 * Tests the logger by steering its clock and time zone. The fixture fixes the zone at UTC+8 and
 * gives each test an empty folder of its own. Options points the logger's path stem into that
 * folder and makes it read the time from now_, so a test sets now_ before each call to choose the
 * moment a line is written. The tests check file names per period, the link to the current file,
 * the JSON line format, which levels are dropped, appending, purging of old files, and the
 * process-wide instance.
 */
#include "services/local_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/json.h"
#include "util/paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// A moment given in UTC.
Clock::time_point Utc(int y, int mo, int d, int h, int mi = 0, int s = 0) {
    // timegm reads these fields as UTC whatever TZ says, so Utc(2024, 3, 5, 10) is always 18:00 at
    // the fixture's UTC+8.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return Clock::from_time_t(timegm(&tm));
}

std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Sets both access and modification time to t in whole seconds; the purge test ages its files this
// way.
void SetMtime(const fs::path& file, Clock::time_point t) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = Clock::to_time_t(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

void SetZone(const char* tz) {
    // tzset makes the C library read TZ again, so later local-time conversions use the new zone.
    setenv("TZ", tz, 1);
    tzset();
}

class LocalLog : public ::testing::Test {
  protected:
    void SetUp() override {
        SetZone("CST-8");  // UTC+8 without daylight saving
        // The pid and test name keep concurrent runs and separate tests out of each other's
        // folders; remove_all clears what a crashed run left.
        dir_ = fs::temp_directory_path() / ("local_log_test_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        // Leaves the process in UTC after each test, so later tests see a known zone.
        SetZone("UTC0");
    }

    services::LogOptions Options() {
        services::LogOptions o;
        // The prefix is a stem, not a folder: the logger appends "local.<period>.log" or
        // ".lasted.log" to it, which gives dir_/logslocal.202403050800.log.
        o.prefix = (dir_ / "logs").string();
        // Captures this, so changes to now_ made after the logger is built still reach it.
        o.now = [this] { return now_; };
        return o;
    }

    fs::path dir_;
    Clock::time_point now_;
};

// Files are named after the 24-hour period since the epoch that holds the line (its start shown in
// local time: 08:00 at UTC+8); the link follows the file being written.
TEST_F(LocalLog, FileNamesPeriodsAndLink) {
    services::Logger log(Options());
    struct Step {
        Clock::time_point at;
        const char* file;
    };
    // At UTC+8, 16:30 UTC is 00:30 local on the 6th and 23:59:59 UTC is 07:59:59, both before the
    // 08:00 boundary, so they share a file; 00:00 UTC on the 6th opens the next one.
    const Step steps[] = {
        {Utc(2024, 3, 5, 10), "logslocal.202403050800.log"},
        {Utc(2024, 3, 5, 16, 30), "logslocal.202403050800.log"},  // past local midnight, same period
        {Utc(2024, 3, 5, 23, 59, 59), "logslocal.202403050800.log"},
        {Utc(2024, 3, 6, 0), "logslocal.202403060800.log"},
        {Utc(2024, 3, 8, 7), "logslocal.202403080800.log"},
    };
    for (const auto& s : steps) {
        now_ = s.at;
        log.Error("line");
        fs::path link = dir_ / "logs.lasted.log";
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link).string(), s.file);
        EXPECT_EQ(fs::canonical(link), fs::canonical(dir_ / s.file));
    }
    // The first three steps fell in the first period.
    EXPECT_EQ(Lines(dir_ / "logslocal.202403050800.log").size(), 3u);
    EXPECT_EQ(Lines(dir_ / "logslocal.202403060800.log").size(), 1u);
    EXPECT_EQ(Lines(dir_ / "logslocal.202403080800.log").size(), 1u);
}

TEST_F(LocalLog, LineFormatAndEscaping) {
    struct Row {
        const char* zone;
        const char* msg;
        const char* line;
    };
    const Row rows[] = {
        {"CST-8", "页面<b>加载</b> & 完成",
         R"({"level":"error","msg":"页面\u003cb\u003e加载\u003c/b\u003e \u0026 完成","time":"2024-03-05T18:04:05+08:00"})"},
        {"UTC0", "a\nb\t\"c\"", R"({"level":"error","msg":"a\nb\t\"c\"","time":"2024-03-05T10:04:05Z"})"},
        {"<-0330>3:30", "x\xe2\x80\xa8y", R"({"level":"error","msg":"x\u2028y","time":"2024-03-05T06:34:05-03:30"})"},
    };
    for (const auto& r : rows) {
        SetZone(r.zone);
        EXPECT_EQ(services::FormatLogLine(services::LogLevel::kError, r.msg, Utc(2024, 3, 5, 10, 4, 5)),
                  std::string(r.line) + "\n");
        // Still plain JSON: read back, the message is the one written.
        EXPECT_EQ(util::Json::parse(r.line)["msg"], r.msg);
    }
}

TEST_F(LocalLog, LevelsBelowInfoAreDropped) {
    now_ = Utc(2024, 3, 5, 10);
    services::Logger log(Options());
    log.Log(services::LogLevel::kDebug, "d");
    log.Log(services::LogLevel::kTrace, "t");
    // Dropped levels do not even create the file.
    EXPECT_FALSE(fs::exists(dir_ / "logslocal.202403050800.log"));
    log.Info("i");
    log.Warning("w");
    log.Error("e");
    std::vector<std::string> levels;
    for (const auto& line : Lines(dir_ / "logslocal.202403050800.log"))
        levels.push_back(util::Json::parse(line)["level"]);
    EXPECT_EQ(levels, (std::vector<std::string>{"info", "warning", "error"}));
}

// A file of the current period from an earlier run is appended to, not replaced.
TEST_F(LocalLog, AppendsToTheCurrentFile) {
    now_ = Utc(2024, 3, 5, 10);
    { std::ofstream(dir_ / "logslocal.202403050800.log") << "earlier\n"; }
    services::Logger log(Options());
    log.Error("later");
    auto lines = Lines(dir_ / "logslocal.202403050800.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(util::Json::parse(lines[1])["msg"], "later");
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "logslocal.202403050800.log").c_str(), &st), 0);
}

// When a file is begun, log files last modified more than 7 days ago go; younger ones, other files and
// links stay.
TEST_F(LocalLog, PurgeOnNewFile) {
    now_ = Utc(2024, 3, 10, 10);
    struct Row {
        const char* name;
        std::chrono::hours age;
        bool kept;
    };
    // The cutoff is 7 days before now_: 8 days goes, 6 stays. The name must start with
    // "logslocal." and end in ".log" to go, with any middle, so ".gz" and "otherlocal" stay.
    const Row rows[] = {
        {"logslocal.202403020800.log", 8 * 24h, false}, {"logslocal.anything.log", 8 * 24h, false},
        {"logslocal.202403040800.log", 6 * 24h, true},  {"logslocal.202403020800.log.gz", 8 * 24h, true},
        {"otherlocal.202403020800.log", 8 * 24h, true}, {"notes.txt", 30 * 24h, true},
    };
    for (const auto& r : rows) {
        std::ofstream(dir_ / r.name) << "x\n";
        SetMtime(dir_ / r.name, now_ - r.age);
    }
    // The link matches the log name pattern yet must survive, and so must its target.
    fs::create_symlink("notes.txt", dir_ / "logslocal.link.log");

    services::Logger log(Options());
    log.Error("first");
    for (const auto& r : rows) EXPECT_EQ(fs::exists(dir_ / r.name), r.kept) << r.name;
    EXPECT_TRUE(fs::is_symlink(dir_ / "logslocal.link.log"));
    EXPECT_TRUE(fs::exists(dir_ / "logslocal.202403100800.log"));

    // Nothing is purged while the same file goes on; the next file purges again.
    std::ofstream(dir_ / "logslocal.old.log") << "x\n";
    SetMtime(dir_ / "logslocal.old.log", now_ - 9 * 24h);
    log.Error("second");
    EXPECT_TRUE(fs::exists(dir_ / "logslocal.old.log"));
    // A day later the period changes, a new file begins and the purge runs again, removing the
    // 9-day-old file.
    now_ += 24h;
    log.Error("third");
    EXPECT_FALSE(fs::exists(dir_ / "logslocal.old.log"));
}

// A logger without a folder (the program could not find its own) writes no file anywhere, not even in
// the working directory that an empty prefix would name.
TEST_F(LocalLog, NoPrefixWritesNoFile) {
    services::LogOptions o = Options();
    o.prefix = "";
    fs::path cwd = fs::current_path();
    // With the working directory set to dir_, a file written under an empty prefix would land here
    // and fail the emptiness check.
    fs::current_path(dir_);
    {
        services::Logger log(o);
        log.Error("nowhere");
        log.Info("still nowhere");
    }
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(dir_));
}

// The process-wide logger writes beside the executable.
TEST(LocalLogger, WritesBesideTheExecutable) {
    services::Logger& log = services::LocalLogger();
    // Two calls return the same object, so there is one logger per process.
    EXPECT_EQ(&log, &services::LocalLogger());
    log.Error("beside <the> executable");
    fs::path link = util::GetExeAbsolutePath("logs.lasted.log");
    ASSERT_TRUE(fs::is_symlink(link));
    fs::path file = fs::canonical(link);
    std::string name = file.filename().string();
    EXPECT_EQ(file.parent_path(), fs::canonical(util::GetCurrentDirectory()));
    // The period takes 12 digits (yyyymmddHHMM) and the suffix 4 characters.
    ASSERT_EQ(name.size(), std::string("logslocal.").size() + 12 + 4) << name;
    EXPECT_TRUE(name.starts_with("logslocal."));
    EXPECT_TRUE(name.ends_with(".log"));
    auto lines = Lines(file);
    ASSERT_FALSE(lines.empty());
    auto last = util::Json::parse(lines.back());
    EXPECT_EQ(last["level"], "error");
    EXPECT_EQ(last["msg"], "beside <the> executable");
    // The raw line keeps the escaped form, while parsing gives the message back unchanged.
    EXPECT_NE(lines.back().find("\\u003cthe\\u003e"), std::string::npos);
}

}  // namespace
