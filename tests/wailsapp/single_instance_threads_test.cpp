#include "wailsapp/single_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "shell/fake_shell.h"
#include "util/paths.h"

namespace wailsapp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::WindowOp;

const std::vector<WindowOp> kToFront = {
    {"WindowSetAlwaysOnTop", true}, {"WindowShow", nullptr}, {"WindowSetAlwaysOnTop", false}};

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// Everything the peer sends until it closes (or 5 s pass).
std::string ReadAll(int fd) {
    std::string got;
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Sends `bytes` in one write to the signal port and gives the answer.
std::string Signal(int port, const std::string& bytes) {
    int fd = Connect(port);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    std::string reply = ReadAll(fd);
    ::close(fd);
    return reply;
}

// The shell context as the application holds it: empty until the window has started.
struct ContextHolder {
    std::mutex mutex;  // guards ctx
    shell::ContextPtr ctx;
    std::atomic<int> asked{0};
    SignalListener::ContextSource Source() {
        return [this] {
            ++asked;
            std::lock_guard lock(mutex);
            return ctx;
        };
    }
    void Set(shell::ContextPtr c) {
        std::lock_guard lock(mutex);
        ctx = std::move(c);
    }
};

// Another program listening on a loopback port: it answers what it is told to, or nothing.
class ForeignProgram {
  public:
    explicit ForeignProgram(std::string answer, bool hang_up = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, answer, hang_up] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[128];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            {
                std::lock_guard lock(mutex_);
                received_.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
                read_done_ = true;
            }
            read_cv_.notify_all();
            if (!answer.empty()) (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (!hang_up) {
                pollfd p{c, POLLIN, 0};
                ::poll(&p, 1, 5000);  // stays silent until the peer leaves
            }
            ::close(c);
        });
    }
    ~ForeignProgram() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // What the first connection sent, once this program has read it. The guard may be done before this
    // side has even accepted (a silent program makes it give up on its own), so this waits for the read;
    // the bound only ends a test whose guard never connected.
    std::string received() {
        std::unique_lock lock(mutex_);
        read_cv_.wait_for(lock, 30s, [&] { return read_done_; });
        return received_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;  // guards received_ and read_done_
    std::condition_variable read_cv_;
    std::string received_;
    bool read_done_ = false;
};

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quill-single-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        port_file_ = dir_ / "port.lock";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the guard and gives its decision with what it wrote to the console. The wait for the answer is
    // long: the guard ends as soon as the answer comes or the peer hangs up, so a slow machine only waits
    // for what is really on its way.
    std::pair<bool, std::string> Guard(std::chrono::milliseconds reply_wait = 30s) {
        ::testing::internal::CaptureStderr();
        bool allow = AllowSecondStart(port_file_.string(), reply_wait);
        return {allow, ::testing::internal::GetCapturedStderr()};
    }

    fs::path dir_;
    fs::path port_file_;
    shell::FakeShell fake_{shell::Options{}};
};

TEST_F(SingleInstanceTest, GuardStartsNormallyWithoutARunningInstance) {
    struct Case {
        const char* name;
        const char* content;  // null: no port.lock
        const char* line;     // what the console line says, null for no line
    };
    int stale_port;
    {
        ForeignProgram gone("");  // a port that nothing listens on any more
        stale_port = gone.port();
    }
    const std::string stale = std::to_string(stale_port);
    const std::string stale_line = "dial tcp 127.0.0.1:" + stale + ": connect:";
    const Case cases[] = {
        {"first start ever", nullptr, "No such file or directory"},
        {"empty", "", nullptr},
        {"zero", "0", nullptr},
        {"negative", "-8080", nullptr},
        {"no number", "port", nullptr},
        {"beyond the port range", "70000", "port.lock names no valid port"},
        {"stale port", stale.c_str(), stale_line.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(port_file_);
        if (c.content) WriteFile(port_file_, c.content);
        auto [allow, console] = Guard();
        EXPECT_TRUE(allow);
        if (c.line) {
            EXPECT_NE(console.find(c.line), std::string::npos) << console;
        } else {
            EXPECT_EQ(console, "");
        }
    }
}

TEST_F(SingleInstanceTest, GuardSendsTheMarkerButStartsWhenAForeignProgramGivesNoRunningAnswer) {
    for (auto [answer, hang_up] :
         {std::pair{"", false}, std::pair{"", true}, std::pair{"nope", true}, std::pair{"runnin", true}}) {
        SCOPED_TRACE(std::string("answer '") + answer + (hang_up ? "' then hang up" : "' and stay"));
        ForeignProgram foreign(answer, hang_up);
        WriteFile(port_file_, std::to_string(foreign.port()));
        // A program that stays silent never answers, so the guard's wait may be short without changing
        // the outcome; the others hang up, which ends the wait.
        auto [allow, console] = Guard(hang_up ? 30s : 100ms);
        EXPECT_TRUE(allow);
        EXPECT_NE(console.find("no running instance answered"), std::string::npos) << console;
        EXPECT_EQ(foreign.received(), kSecondStartMarker);
    }
}

TEST_F(SingleInstanceTest, ASecondStartBringsTheRunningWindowToTheFrontAndEnds) {
    ContextHolder holder;
    holder.Set(fake_.context());
    SignalListener listener(port_file_.string(), holder.Source());
    ASSERT_TRUE(listener.Start());

    auto [allow, console] = Guard();
    EXPECT_FALSE(allow);
    EXPECT_EQ(console, "");
    ASSERT_TRUE(fake_.WaitForWindowOps(3));
    EXPECT_EQ(fake_.window_ops(), kToFront);
}

TEST_F(SingleInstanceTest, ListenerWritesItsPortOverAnOldPortLock) {
    WriteFile(port_file_, "1234567890123");
    ContextHolder holder;
    SignalListener listener(port_file_.string(), holder.Source());
    ASSERT_TRUE(listener.Start());
    ASSERT_GT(listener.port(), 0);
    EXPECT_EQ(ReadFile(port_file_), std::to_string(listener.port()));

    fs::remove(port_file_);
    mode_t mask = ::umask(0);
    ::umask(mask);
    SignalListener fresh(port_file_.string(), holder.Source());
    ASSERT_TRUE(fresh.Start());
    EXPECT_EQ(ReadFile(port_file_), std::to_string(fresh.port()));
    EXPECT_EQ(fs::status(port_file_).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(SingleInstanceTest, ListenerFailsWhenPortLockCannotBeWritten) {
    ContextHolder holder;
    SignalListener listener((dir_ / "missing" / "port.lock").string(), holder.Source());
    auto started = listener.Start();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find("port.lock"), std::string::npos) << started.error().message;
}

// Without a folder of its own (no readable executable path) the program must not write port.lock under
// "/" or the working directory: the start fails with a clear error.
TEST_F(SingleInstanceTest, ListenerFailsWithoutAFolderOfItsOwn) {
    ContextHolder holder;
    util::SetSelfExeLinkForTesting("/nonexistent/proc/self/exe");
    std::string port_file = wailsapp::PortFile();
    util::SetSelfExeLinkForTesting("");
    EXPECT_EQ(port_file, "");
    SignalListener listener(port_file, holder.Source());
    auto started = listener.Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "port.lock: the program's own folder cannot be found");
}

TEST_F(SingleInstanceTest, OnlyTheExactMarkerIsAnswered) {
    ContextHolder holder;
    holder.Set(fake_.context());
    SignalListener listener(port_file_.string(), holder.Source());
    ASSERT_TRUE(listener.Start());
    const std::string marker(kSecondStartMarker);
    const std::string wrong[] = {
        marker.substr(0, 41), marker + "\n", "", std::string(42, 'x'), "running",
    };
    for (const auto& bytes : wrong) {
        SCOPED_TRACE("sent '" + bytes + "'");
        EXPECT_EQ(Signal(listener.port(), bytes), "");
    }
    EXPECT_TRUE(fake_.window_ops().empty());

    EXPECT_EQ(Signal(listener.port(), marker), kRunningReply);
    ASSERT_TRUE(fake_.WaitForWindowOps(3));
    EXPECT_EQ(fake_.window_ops(), kToFront);
}

TEST_F(SingleInstanceTest, AMarkerBeforeTheWindowExistsIsAnsweredWithoutWindowOperations) {
    ContextHolder holder;  // the window has not started
    SignalListener listener(port_file_.string(), holder.Source());
    ASSERT_TRUE(listener.Start());
    EXPECT_EQ(Signal(listener.port(), std::string(kSecondStartMarker)), kRunningReply);
    EXPECT_TRUE(fake_.window_ops().empty());
}

TEST_F(SingleInstanceTest, ASilentConnectionHoldsOnlyItsOwnTask) {
    ContextHolder holder;
    SignalListener listener(port_file_.string(), holder.Source());
    ASSERT_TRUE(listener.Start());
    int silent = Connect(listener.port());
    EXPECT_EQ(Signal(listener.port(), std::string(kSecondStartMarker)), kRunningReply);
    // The silent connection is still open: nothing was written to it and it was not closed.
    pollfd p{silent, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0);
    listener.Stop();  // ends it and joins every thread even so
    EXPECT_EQ(ReadAll(silent), "");
    ::close(silent);
}

TEST_F(SingleInstanceTest, TitleGetsThePortOnceTheWindowExistsAndOnlyOnce) {
    ContextHolder holder;
    SignalListener listener(port_file_.string(), holder.Source(), 20ms);
    ASSERT_TRUE(listener.Start());
    // A few ticks without a window.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (holder.asked < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(holder.asked, 3);
    EXPECT_TRUE(fake_.window_ops().empty());

    holder.Set(fake_.context());
    ASSERT_TRUE(fake_.WaitForWindowOps(1));
    int asked = holder.asked;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(holder.asked, asked);  // the title task has ended
    EXPECT_EQ(fake_.window_ops(),
              (std::vector<WindowOp>{{"WindowSetTitle", "Tessaline单机版[" + std::to_string(listener.port()) + "]"}}));
}

}  // namespace
}  // namespace wailsapp
