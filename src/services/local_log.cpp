#include "services/local_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "util/json.h"
#include "util/paths.h"

namespace services {

namespace {

using Clock = std::chrono::system_clock;

void ReportError(const std::string& what) {
    std::fprintf(stderr, "local log: %s\n", what.c_str());
}

std::string LocalTimeText(Clock::time_point t, const char* format) {
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string Rfc3339Local(Clock::time_point t) {
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    long off = tm.tm_gmtoff;
    if (off == 0) return out + "Z";
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return out + buf;
}

// Splits "/dir/logs" into "/dir" and "logs".
std::pair<std::string, std::string> SplitPrefix(const std::string& prefix) {
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return {".", prefix};
    return {slash == 0 ? "/" : prefix.substr(0, slash), prefix.substr(slash + 1)};
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::kPanic:
            return "panic";
        case LogLevel::kFatal:
            return "fatal";
        case LogLevel::kError:
            return "error";
        case LogLevel::kWarning:
            return "warning";
        case LogLevel::kInfo:
            return "info";
        case LogLevel::kDebug:
            return "debug";
        case LogLevel::kTrace:
            return "trace";
    }
    return "unknown";
}

std::string FormatLogLine(LogLevel level, std::string_view msg, Clock::time_point t) {
    util::Json obj = util::Json::object();
    obj["level"] = std::string(LogLevelName(level));
    obj["msg"] = std::string(msg);
    obj["time"] = Rfc3339Local(t);
    std::string json = obj.dump(-1, ' ', false, util::Json::error_handler_t::replace);
    // "<", ">", "&" and the two Unicode line separators can only stand inside the strings here, so the
    // escapes can be applied to the whole text.
    std::string out;
    out.reserve(json.size() + 16);
    for (size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    out += '\n';
    return out;
}

Logger::Logger(LogOptions options) : options_(std::move(options)) {}

Logger::~Logger() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Logger::FileNameFor(Clock::time_point t) const {
    // Periods start at whole multiples of the period since the epoch; the name shows that start in local time.
    auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
    auto period = options_.period.count() > 0 ? options_.period : std::chrono::seconds(1);
    auto start = since_epoch - ((since_epoch % period + period) % period);
    return options_.prefix + "local." + LocalTimeText(Clock::time_point(start), "%Y%m%d%H%M") + ".log";
}

void Logger::Log(LogLevel level, std::string_view msg) {
    if (level > LogLevel::kInfo) return;
    // The time is taken under the lock, so lines reach the files in time order and a line from just
    // before a period's end never reopens the file of the period before.
    std::lock_guard lock(mu_);
    if (options_.prefix.empty()) {
        // No folder to write to (the program could not find its own): say so once, write nowhere else.
        if (!reported_no_folder_) ReportError("no folder for the log files: the program's own folder is unknown");
        reported_no_folder_ = true;
        return;
    }
    Clock::time_point t = options_.now();
    std::string line = FormatLogLine(level, msg, t);
    std::string name = FileNameFor(t);
    if ((fd_ < 0 || name != file_) && !BeginFile(name, t)) return;
    if (!WriteAll(fd_, line)) ReportError("write " + file_ + ": " + std::strerror(errno));
}

bool Logger::BeginFile(const std::string& name, Clock::time_point t) {
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        ReportError("open " + name + ": " + std::strerror(errno));
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    file_ = name;
    PointLink(name);
    Purge(t);
    return true;
}

// The link names its file relative to its own folder, so the folder can move as a whole. It is made
// under a temporary name and renamed over the old link, so it never goes missing.
void Logger::PointLink(const std::string& name) {
    std::string link = LinkName();
    std::string tmp = link + "_symlink";
    std::string target = name.substr(name.rfind('/') + 1);
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) {
        ReportError("link " + tmp + ": " + std::strerror(errno));
        return;
    }
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
        ReportError("rename " + tmp + ": " + std::strerror(errno));
        ::unlink(tmp.c_str());
    }
}

// Deletes the log files (prefix + "local." … ".log", links excepted) last modified before t - max_age.
void Logger::Purge(Clock::time_point t) {
    auto [dir, base] = SplitPrefix(options_.prefix);
    const std::string head = base + "local.";
    const std::string tail = ".log";
    const auto cutoff = t - options_.max_age;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        ReportError("purge " + dir + ": " + std::strerror(errno));
        return;
    }
    while (dirent* e = ::readdir(d)) {
        std::string fname = e->d_name;
        if (fname.size() < head.size() + tail.size() || !fname.starts_with(head) || !fname.ends_with(tail)) continue;
        std::string path = (dir == "/" ? "" : dir) + "/" + fname;
        if (path == file_) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) continue;
        auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime < cutoff && ::unlink(path.c_str()) != 0) ReportError("remove " + path + ": " + std::strerror(errno));
    }
    ::closedir(d);
}

Logger& LocalLogger() {
    // Made once, on first use, also when several threads ask at the same time.
    static Logger LocalLog(LogOptions{.prefix = util::GetExeAbsolutePath("logs")});
    return LocalLog;
}

}  // namespace services
