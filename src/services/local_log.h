#pragma once
// The local log: lines the web UI reports, one JSON object per line, in files beside the executable;
// a new file every 24 hours (periods counted from the Unix epoch) and files older than 7 days removed.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace services {

enum class LogLevel { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The level's name as written in a line: "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LogLevelName(LogLevel level);

// One log line: {"level":…,"msg":…,"time":…} and a line feed; the time in local RFC 3339 form with
// seconds and offset ("Z" at UTC); "<", ">" and "&" written as \u003c, \u003e and \u0026.
std::string FormatLogLine(LogLevel level, std::string_view msg, std::chrono::system_clock::time_point t);

struct LogOptions {
    // Files are prefix + "local." + period start (local %Y%m%d%H%M) + ".log"; the link is prefix + ".lasted.log".
    std::string prefix;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    std::chrono::seconds period = std::chrono::hours(24);
    std::chrono::seconds max_age = std::chrono::hours(24 * 7);
};

// A logger of minimum level info writing JSON lines to time-rotated files. Whenever it begins a file it
// points the link at it and deletes the log files last modified more than max_age ago. Failures to open
// or write are reported on standard error; the line is then lost and the caller goes on. An empty prefix
// (the program found no folder of its own) writes nothing.
class Logger {
  public:
    explicit Logger(LogOptions options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void Log(LogLevel level, std::string_view msg);
    void Error(std::string_view msg) { Log(LogLevel::kError, msg); }
    void Warning(std::string_view msg) { Log(LogLevel::kWarning, msg); }
    void Info(std::string_view msg) { Log(LogLevel::kInfo, msg); }

    // The file that a line written at t goes to.
    std::string FileNameFor(std::chrono::system_clock::time_point t) const;
    std::string LinkName() const { return options_.prefix + ".lasted.log"; }

  private:
    bool BeginFile(const std::string& name, std::chrono::system_clock::time_point t);
    void PointLink(const std::string& name);
    void Purge(std::chrono::system_clock::time_point t);

    const LogOptions options_;
    // Guards fd_ and file_: whole lines are written one at a time.
    std::mutex mu_;
    int fd_ = -1;
    std::string file_;
    bool reported_no_folder_ = false;
};

// The process-wide logger, made on first use, writing beside the executable under the prefix "logs".
Logger& LocalLogger();

}  // namespace services
