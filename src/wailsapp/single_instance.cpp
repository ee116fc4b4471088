/*
 * Keeps one running instance per folder through a loopback TCP handshake. AllowSecondStart reads a
 * port from port.lock, connects, sends the marker and returns false only when the exact "running"
 * reply arrives in time. SignalListener::Start binds a system-picked port, writes it to port.lock,
 * then starts a title thread and an accept thread, and each accepted connection gets a thread of
 * its own that reads one marker, raises the window and answers. All these threads share Impl's
 * mutex-guarded stopping flag and a wake pipe that Stop writes once, so every indefinite poll
 * returns and Stop can join them all.
 */
#include "wailsapp/single_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "util/convert.h"
#include "util/paths.h"
#include "wailsapp/app_info.h"
#include "wailsapp/console.h"

namespace wailsapp {
namespace {

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership so the descriptor outlives this Fd; Start uses it to hand the socket to
    // the listener and to close port.lock itself with the result checked.
    int release() { return std::exchange(fd_, -1); }
    // Closes the old descriptor before taking the new one; with the default -1 it only closes.
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Port 0 lets bind pick any free port, which Start then reads back with getsockname.
sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Reads until `want` bytes came, the peer closed, or the deadline passed.
std::string ReadReply(int fd, std::size_t want, std::chrono::milliseconds wait) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.size() < want) {
        // The time left is recomputed each round, so retries after EINTR or partial reads never
        // stretch the total wait past the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[64];
        // Asks only for the bytes still missing; with want 7 for "running", a reply is judged by
        // its first 7 bytes alone.
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed: the bytes so far are returned, and a short answer does not
        // compare equal to the reply.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace

std::string PortFile() {
    return util::GetExeAbsolutePath("port.lock");
}

bool AllowSecondStart(const std::string& port_file, std::chrono::milliseconds reply_wait) {
    std::ifstream in(port_file, std::ios::binary);
    // Without a readable port.lock there is no instance to ask, so the start goes on.
    if (!in) {
        ConsoleLine("open " + port_file + ": " + ErrnoText(errno));
        return true;
    }
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    int64_t port = util::TextToInt(text);
    // A value of zero or below is taken silently as no running instance; only a value above 65535
    // earns a console line.
    if (port <= 0) return true;
    if (port > 65535) {
        ConsoleLine("port.lock names no valid port: " + text);
        return true;
    }

    const std::string address = "127.0.0.1:" + std::to_string(port);
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        ConsoleLine("socket: " + ErrnoText(errno));
        return true;
    }
    sockaddr_in addr = Loopback(static_cast<int>(port));
    // A stale port.lock whose port nobody listens on ends up here, with the connection refused,
    // and the start goes on.
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ConsoleLine("dial tcp " + address + ": connect: " + ErrnoText(errno));
        return true;
    }
    // One write; its result does not matter, only the answer does.
    (void)!::send(sock.get(), kSecondStartMarker.data(), kSecondStartMarker.size(), MSG_NOSIGNAL);
    // Only the exact reply within reply_wait stops this start; a silent program on a reused port
    // runs into the deadline instead.
    if (ReadReply(sock.get(), kRunningReply.size(), reply_wait) == kRunningReply) return false;
    ConsoleLine("no running instance answered at " + address + "; starting normally");
    return true;
}

// Every thread captures Impl by reference, so it has to live until Stop has joined them all, which
// the destructor ensures by calling Stop.
struct SignalListener::Impl {
    std::string port_file;
    ContextSource context;
    std::chrono::milliseconds title_tick;

    Fd listener;
    int wake[2] = {-1, -1};  // written once by Stop; every waiting thread sees it readable
    int port = 0;
    std::thread accept_thread;
    std::thread title_thread;

    std::mutex mutex;  // guards stopping, connections and finished
    std::condition_variable stop_requested;
    bool stopping = false;
    // Connection threads are keyed by id so that a finished one can be found, joined and erased;
    // finished holds the ids threads push as their last act.
    std::map<std::thread::id, std::thread> connections;
    std::vector<std::thread::id> finished;

    bool Stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void ReapFinished() {  // mutex held
        for (auto id : finished) {
            auto it = connections.find(id);
            if (it != connections.end()) {
                // The thread listed its id under this same mutex as its last step, so it has
                // already released the lock and the join returns almost at once instead of
                // deadlocking.
                it->second.join();
                connections.erase(it);
            }
        }
        finished.clear();
    }

    // Checks for a context every title_tick, sets the title once (kAppName followed by [41234] for
    // port 41234) and ends; a Stop before the window exists ends the wait at once.
    void TitleTask() {
        std::unique_lock lock(mutex);
        while (!stop_requested.wait_for(lock, title_tick, [&] { return stopping; })) {
            lock.unlock();
            // The lock is dropped around the shell calls so that Stop and the accept loop never
            // wait on the window.
            shell::ContextPtr ctx = context();
            if (ctx) {
                ctx->WindowSetTitle(std::string(kAppName) + "[" + std::to_string(port) + "]");
                return;
            }
            lock.lock();
        }
    }

    void AcceptLoop() {
        for (;;) {
            // The wake pipe is polled beside the listener so that Stop can end this otherwise
            // endless wait.
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake[0], POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                ConsoleLine("signal listener: poll: " + ErrnoText(errno));
                return;
            }
            // When both descriptors are ready, the stop wins and the pending connection is never
            // accepted.
            if (fds[1].revents != 0) return;
            int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
                ConsoleLine("signal listener: accept: " + ErrnoText(errno));
                // Accepting goes on; a short pause keeps a lasting failure (no descriptors) from spinning.
                std::unique_lock lock(mutex);
                if (stop_requested.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping; })) return;
                continue;
            }
            std::lock_guard lock(mutex);
            // Once stopping is set, no new connection thread starts and the descriptor just
            // accepted is closed instead.
            if (stopping) {
                ::close(fd);
                return;
            }
            // Finished threads are joined only here, on the next accept, or later by Stop.
            ReapFinished();
            // The thread is created and stored while the mutex is held, so its push to finished
            // cannot come before its entry in connections exists.
            std::thread t([this, fd] {
                Serve(fd);
                std::lock_guard inner(mutex);
                finished.push_back(std::this_thread::get_id());
            });
            auto id = t.get_id();
            connections.emplace(id, std::move(t));
        }
    }

    // One connection: a single read; the exact marker brings the window to the front and is answered.
    void Serve(int raw_fd) {
        Fd fd(raw_fd);
        pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake[0], POLLIN, 0}};
        for (;;) {
            // Stop's byte keeps wake[0] readable, so every connection waiting here for data
            // returns.
            int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || fds[1].revents != 0) return;
            break;
        }
        char buf[1024];
        ssize_t n;
        do {
            // A single read: a marker split across segments is never joined, and anything but
            // exactly the 42 marker bytes gets no reply.
            n = ::recv(fd.get(), buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(kSecondStartMarker.size()) ||
            std::string_view(buf, static_cast<std::size_t>(n)) != kSecondStartMarker) {
            return;
        }
        // The window is gone and this process is ending: the new start must open its own.
        if (Stopping()) return;
        if (shell::ContextPtr ctx = context()) {
            // Setting and clearing always-on-top around WindowShow raises the window above others
            // without leaving it pinned.
            ctx->WindowSetAlwaysOnTop(true);
            ctx->WindowShow();
            ctx->WindowSetAlwaysOnTop(false);
        }
        (void)!::send(fd.get(), kRunningReply.data(), kRunningReply.size(), MSG_NOSIGNAL);
    }
};

SignalListener::SignalListener(std::string port_file, ContextSource context, std::chrono::milliseconds title_tick)
    : impl_(std::make_unique<Impl>()) {
    impl_->port_file = std::move(port_file);
    impl_->context = std::move(context);
    impl_->title_tick = title_tick;
}

SignalListener::~SignalListener() {
    Stop();
}

int SignalListener::port() const {
    return impl_->port;
}

util::Status SignalListener::Start() {
    Impl& s = *impl_;
    // An empty name means the program could not find its own folder: no port.lock anywhere else.
    if (s.port_file.empty()) return util::Fail("port.lock: the program's own folder cannot be found");
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return util::Fail("listen tcp 127.0.0.1:0: socket: " + ErrnoText(errno));
    sockaddr_in addr = Loopback(0);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.get(), 16) != 0) {
        return util::Fail("listen tcp 127.0.0.1:0: " + ErrnoText(errno));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return util::Fail("listen tcp 127.0.0.1:0: getsockname: " + ErrnoText(errno));
    }
    // The port read back, for example 41234, is written as bare decimal text, which
    // AllowSecondStart parses.
    const int port = ntohs(addr.sin_port);
    const std::string text = std::to_string(port);

    // O_TRUNC replaces a previous instance's number; Stop leaves the file in place, so a later
    // start may find a stale port and go on after the connect or the reply fails.
    Fd file(::open(s.port_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return util::Fail("open " + s.port_file + ": " + ErrnoText(errno));
    ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size())) {
        return util::Fail("write " + s.port_file + ": " + (written < 0 ? ErrnoText(errno) : "short write"));
    }
    // Closed through release so that a failing close is reported instead of being ignored in the
    // destructor.
    if (::close(file.release()) != 0) return util::Fail("close " + s.port_file + ": " + ErrnoText(errno));

    // The pipe must exist before either thread starts, since both loops poll wake[0].
    if (::pipe2(s.wake, O_CLOEXEC) != 0) return util::Fail("pipe: " + ErrnoText(errno));
    s.listener.Reset(sock.release());
    s.port = port;
    // port is set before the title thread starts, so the title shows the real number.
    s.title_thread = std::thread([&s] { s.TitleTask(); });
    s.accept_thread = std::thread([&s] { s.AcceptLoop(); });
    return {};
}

void SignalListener::Stop() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        // A repeated call returns here, so the destructor's Stop after WindowHooks' Stop does
        // nothing.
        if (s.stopping) return;
        s.stopping = true;
    }
    s.stop_requested.notify_all();
    // The byte is never read, so wake[0] stays readable for every poll in every thread.
    if (s.wake[1] >= 0) (void)!::write(s.wake[1], "x", 1);
    if (s.title_thread.joinable()) s.title_thread.join();
    // With the accept thread joined first, no connection thread can be added while the map is
    // swapped out below.
    if (s.accept_thread.joinable()) s.accept_thread.join();
    std::map<std::thread::id, std::thread> connections;
    {
        std::lock_guard lock(s.mutex);
        // Swapped out under the lock and joined outside it, because each connection thread takes
        // the mutex to list itself as finished, and joining while holding it would deadlock.
        connections.swap(s.connections);
        s.finished.clear();
    }
    for (auto& [id, t] : connections) t.join();
    // Listener and pipe are closed only after every thread is joined, so no thread polls a closed
    // or reused descriptor.
    s.listener.Reset();
    for (int& fd : s.wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace wailsapp
