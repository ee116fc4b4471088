// All of the collector server's Boost.Beast code: the runtime (one I/O thread and the tasks it owns),
// the listening socket with its HTTP sessions, and the WebSocket sessions. Handlers run on tasks of
// their own and use blocking calls that post to a connection's strand and wait for the result.

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <set>
#include <thread>

#include "httpsrv/server.h"

namespace httpsrv {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The largest collector message read; larger ones end the connection.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// How long a collector write may wait before its connection is closed: 10000 ms unless
// SetCollectorWriteTimeoutForTesting changes it.
std::atomic<int> write_timeout_ms{10000};
// Set by tests: opening an IPv6 listening socket fails as on a machine without IPv6.
std::atomic<bool> ipv6_unsupported_for_testing{false};

// Lets the error text follow "listen tcp <address>: <step>: " in lower case, matching the rest of
// that message.
std::string LowerFirst(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Waits for a result that the I/O thread delivers; a promise that the runtime's end destroyed unset
// counts as a closed connection.
template <class T>
T WaitFor(std::future<T>& future, T closed) {
    // get() throws future_error (broken promise) when the posted handler was destroyed without
    // running, as happens when the I/O context stops.
    try {
        return future.get();
    } catch (const std::future_error&) {
        return closed;
    }
}

// Threads started for handlers and collector commands; finished ones are joined on the next start,
// the rest when the runtime ends.
class TaskGroup {
  public:
    void Spawn(std::function<void()> fn) {
        // Held through a shared_ptr so that the function is still at hand to run on the caller's
        // thread if no thread can be started.
        auto shared = std::make_shared<std::function<void()>>(std::move(fn));
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::list<Entry> finished;
        bool started = false;
        {
            std::lock_guard lock(mu_);
            // Finished entries are moved out under the lock and joined after it is released, so a
            // join never holds mu_. done is set only after fn returns, so those joins finish
            // promptly.
            for (auto it = entries_.begin(); it != entries_.end();) {
                auto next = std::next(it);
                if (it->done->load()) finished.splice(finished.end(), entries_, it);
                it = next;
            }
            try {
                entries_.push_back(Entry{std::thread([shared, done] {
                                             (*shared)();
                                             done->store(true);
                                         }),
                                         done});
                started = true;
            } catch (const std::system_error& e) {
                httpbase::LogConsoleError(std::string("collector server: cannot start a task: ") + e.what());
            }
        }
        for (auto& e : finished) e.thread.join();
        // When thread creation failed, the task runs here instead, blocking the caller until it is
        // done.
        if (!started) (*shared)();
    }

    void JoinAll() {
        // Loops because tasks being joined may spawn new ones into entries_ after the swap; it
        // ends only when a swap finds the list empty.
        for (;;) {
            std::list<Entry> all;
            {
                std::lock_guard lock(mu_);
                all.swap(entries_);
            }
            if (all.empty()) return;
            for (auto& e : all) e.thread.join();
        }
    }

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;  // guards entries_
    std::list<Entry> entries_;
};

class Listener;
class WsSession;

// The process-wide I/O thread and task owner. It lives from the first start to the end of the
// process; its end closes whatever is still open and joins every thread it started.
class Runtime {
  public:
    static Runtime& Get() {
        // A function-local static: built on the first call and destroyed at static destruction,
        // where the destructor shuts everything down.
        static Runtime runtime;
        return runtime;
    }

    net::io_context& ioc() { return ioc_; }
    void Spawn(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }

    void TrackWs(const std::shared_ptr<WsSession>& s);
    void TrackListener(const std::shared_ptr<Listener>& l) {
        std::lock_guard lock(mu_);
        listeners_.insert(l);
    }
    void ForgetListener(const std::shared_ptr<Listener>& l) {
        std::lock_guard lock(mu_);
        listeners_.erase(l);
    }

    ~Runtime();

  private:
    // The work guard keeps ioc_.run() from returning while no operation is queued, so the single
    // I/O thread lives until the destructor resets it.
    Runtime() : work_(net::make_work_guard(ioc_)) {
        io_thread_ = std::thread([this] { ioc_.run(); });
    }

    net::io_context ioc_{1};  // destroyed last: every socket below belongs to it
    net::executor_work_guard<net::io_context::executor_type> work_;
    std::thread io_thread_;
    TaskGroup tasks_;
    std::mutex mu_;  // guards listeners_ and ws_
    // Strong references keep each listener alive until ForgetListener or the runtime's end;
    // Server::Impl holds only a weak one.
    std::set<std::shared_ptr<Listener>> listeners_;
    // Weak references, so tracking never keeps a closed WebSocket session alive.
    std::list<std::weak_ptr<WsSession>> ws_;
};

// ---------------------------------------------------------------------------------------------------
// WebSocket session

class WsSession : public WsStream, public std::enable_shared_from_this<WsSession> {
  public:
    explicit WsSession(tcp::socket&& socket) : ws_(std::move(socket)) {}

    // Runs the handshake for the request; called on a task, waits for the I/O thread.
    beast::error_code Accept(const http::request<http::string_body>& req) {
        // req is captured by reference, so it must live until this call returns. The caller blocks
        // here, and HttpSession passes its own req_.
        auto done = std::make_shared<std::promise<beast::error_code>>();
        auto future = done->get_future();
        net::post(ws_.get_executor(), [self = shared_from_this(), &req, done] {
            websocket::stream_base::timeout opt{};
            opt.handshake_timeout = std::chrono::seconds(30);
            // The handshake may take at most 30 s. After it, no idle timeout and no pings: a quiet
            // collector is never dropped for being quiet.
            opt.idle_timeout = websocket::stream_base::none();  // the collector may be quiet for long
            opt.keep_alive_pings = false;
            self->ws_.set_option(opt);
            // A larger message fails the read, which ends the handler's read loop.
            self->ws_.read_message_max(kMaxMessageBytes);
            self->ws_.async_accept(req, [self, done](beast::error_code ec) { done->set_value(ec); });
        });
        return WaitFor(future, beast::error_code(net::error::operation_aborted));
    }

    util::Result<std::string> ReadMessage() override {
        using Outcome = std::pair<beast::error_code, std::string>;
        auto done = std::make_shared<std::promise<Outcome>>();
        auto future = done->get_future();
        net::post(ws_.get_executor(), [self = shared_from_this(), done] {
            self->ws_.async_read(self->read_buf_, [self, done](beast::error_code ec, std::size_t) {
                std::string text;
                if (!ec) text = beast::buffers_to_string(self->read_buf_.data());
                // The buffer is emptied after every read, error or not, so each message starts in
                // an empty buffer.
                self->read_buf_.consume(self->read_buf_.size());
                done->set_value({ec, std::move(text)});
            });
        });
        auto [ec, text] = WaitFor(future, Outcome{net::error::operation_aborted, {}});
        if (ec) return util::Fail(ec.message());
        return text;
    }

    util::Status WriteMessage(int type, std::string_view data) override {
        auto done = std::make_shared<std::promise<beast::error_code>>();
        auto future = done->get_future();
        net::post(ws_.get_executor(),
                  [self = shared_from_this(), msg = std::string(data), binary = type != 1, done]() mutable {
                      self->queue_.push_back(Pending{std::move(msg), binary, done});
                      // Only one async_write may be in flight on a WebSocket stream. A newly
                      // queued message starts writing only when it is alone; otherwise the
                      // completion of the one before starts it.
                      if (self->queue_.size() == 1) self->WriteNext();
                  });
        auto limit = std::chrono::milliseconds(write_timeout_ms.load());
        // Worked example: with the default 10000 ms, a collector that stops reading holds the
        // writer, and WsLocalConnLock with it, for 10 s. Then CloseStream makes the pending write
        // fail, and its completion is awaited before returning.
        if (future.wait_for(limit) != std::future_status::ready) {
            // The collector stopped reading: give up on it, so that it cannot hold every writer.
            CloseStream();
            WaitFor(future, beast::error_code(net::error::operation_aborted));
            return util::Fail("collector write timed out; connection closed");
        }
        auto ec = WaitFor(future, beast::error_code(net::error::operation_aborted));
        if (ec) return util::Fail(ec.message());
        return {};
    }

    void CloseStream() override {
        // Posted to the strand because socket operations must run there. Errors are ignored, and
        // operations still pending on the socket complete with an error.
        net::post(ws_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            auto& socket = beast::get_lowest_layer(self->ws_).socket();
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
        });
    }

  private:
    struct Pending {
        std::string data;
        bool binary;
        std::shared_ptr<std::promise<beast::error_code>> done;
    };

    void WriteNext() {
        // std::deque keeps element references stable on push_back, so front.data stays valid while
        // later messages are queued during the write.
        Pending& front = queue_.front();
        ws_.binary(front.binary);
        ws_.async_write(net::buffer(front.data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->queue_.front().done->set_value(ec);
            self->queue_.pop_front();
            // After a failed write, every queued message fails with the same error without being
            // tried.
            if (ec) {
                for (auto& p : self->queue_) p.done->set_value(ec);
                self->queue_.clear();
                return;
            }
            if (!self->queue_.empty()) self->WriteNext();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer read_buf_;
    std::deque<Pending> queue_;  // used on the strand only; the front one is in flight
};

void Runtime::TrackWs(const std::shared_ptr<WsSession>& s) {
    std::lock_guard lock(mu_);
    // Expired entries are pruned on each add, so the list does not grow with every connection ever
    // made.
    ws_.remove_if([](const auto& w) { return w.expired(); });
    ws_.push_back(s);
}

// ---------------------------------------------------------------------------------------------------
// Listening socket and HTTP sessions

class HttpSession;

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(Runtime& rt, Handler handler)
        : rt_(rt), handler_(std::move(handler)), acceptor_(net::make_strand(rt.ioc())) {}

    // Opens, binds and listens; a failure names the step and keeps its error code in open_error().
    util::Status Open(const tcp::endpoint& ep, const std::string& address) {
        // A reference to the member, so the failing step's code stays readable through
        // open_error() for the IPv4 fallback in Server::Listen.
        beast::error_code& ec = open_error_;
        auto fail = [&](const char* op) {
            return util::Fail("listen tcp " + address + ": " + op + ": " + LowerFirst(ec.message()));
        };
        // A test hook that makes an IPv6 open fail just as it does on a host without IPv6.
        if (ep.address().is_v6() && ipv6_unsupported_for_testing.load()) {
            ec = net::error::address_family_not_supported;
            return fail("socket");
        }
        acceptor_.open(ep.protocol(), ec);
        if (ec) return fail("socket");
        acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        // v6_only(false) lets an IPv6 socket also take IPv4 connections. Errors from these two
        // options are not fatal and are cleared on the next line.
        if (ep.address().is_v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
        ec = {};
        acceptor_.bind(ep, ec);
        if (ec) return fail("bind");
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) return fail("listen");
        // The port is read back from the bound socket; a failure there is ignored.
        port_ = acceptor_.local_endpoint(ec).port();
        ec = {};
        return {};
    }
    const beast::error_code& open_error() const { return open_error_; }

    void Start() {
        net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
    }

    // Blocks until the listener has shut down.
    void WaitDone() {
        std::unique_lock lock(mu_);
        // Both conditions are needed: the acceptor is closed and no session (nor any upgraded
        // connection's handler) is still running.
        cv_.wait(lock, [&] { return acceptor_closed_ && active_ == 0; });
    }

    // Closes the listening socket, the idle HTTP connections (all of them when forced) and every
    // WebSocket connection accepted here; their read loops then end and empty the collector slot.
    void Shutdown(bool force);

    // Counts a WebSocket connection of this listener, to be closed by its shutdown; false (and not
    // counted) once the shutdown has begun.
    bool TrackWs(const std::shared_ptr<WsSession>& ws) {
        std::lock_guard lock(mu_);
        // Checked under mu_, the same lock Shutdown holds while setting stopping_ and copying ws_.
        // So a connection is either refused here or found by Shutdown's copy.
        if (stopping_.load()) return false;
        ws_.remove_if([](const auto& w) { return w.expired(); });
        ws_.push_back(ws);
        return true;
    }

    bool stopping() const { return stopping_.load(); }
    const Handler& handler() const { return handler_; }
    Runtime& runtime() { return rt_; }
    int port() const { return port_; }

    // Sessions count as in progress from their accept until they end; a WebSocket connection until its
    // handler (the read loop) returns.
    void SessionStarted(const std::shared_ptr<HttpSession>& s) {
        std::lock_guard lock(mu_);
        ++active_;
        sessions_.remove_if([](const auto& w) { return w.expired(); });
        sessions_.push_back(s);
    }
    void SessionEnded() {
        std::lock_guard lock(mu_);
        --active_;
        cv_.notify_all();
    }

  private:
    void Accept();

    Runtime& rt_;
    Handler handler_;
    tcp::acceptor acceptor_;
    beast::error_code open_error_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;  // guards acceptor_closed_, active_, sessions_ and ws_
    std::condition_variable cv_;
    bool acceptor_closed_ = false;
    int active_ = 0;
    std::list<std::weak_ptr<HttpSession>> sessions_;
    std::list<std::weak_ptr<WsSession>> ws_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket&& socket, std::shared_ptr<Listener> listener)
        : stream_(std::move(socket)), listener_(std::move(listener)) {}
    // Releases the session if it ends without Finish, e.g. a read error drops the last reference,
    // so active_ still falls. released_ makes this happen at most once.
    ~HttpSession() { Release(); }

    void Read();
    // Closes the connection when it waits for a request (or always, when forced).
    void CloseIfIdle(bool force) {
        net::post(stream_.get_executor(), [self = shared_from_this(), force] {
            // reading_ is true only while waiting for a request. A session inside a handler is
            // left alone unless forced; its reply then turns keep-alive off because the listener
            // is stopping.
            if (force || self->reading_) self->CloseSocket();
        });
    }

    // Called by the request's handler task.
    util::Status Write(int status, std::string_view content_type, std::string body);
    util::Result<std::shared_ptr<WsStream>> Upgrade();
    const http::request<http::string_body>& request() const { return req_; }
    const std::string& peer() const { return peer_; }
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    bool answered() const { return answered_; }

  private:
    void Handle();
    void Finish();
    void CloseSocket() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }
    // The connection no longer counts as in progress for the listener (once).
    void Release() {
        if (!released_.exchange(true)) listener_->SessionEnded();
    }

    beast::tcp_stream stream_;
    std::shared_ptr<Listener> listener_;
    beast::flat_buffer buf_;
    http::request<http::string_body> req_;
    std::string peer_;
    std::string method_;
    std::string target_;
    // Set on the strand while a read is pending, and read by CloseIfIdle on the same strand.
    bool reading_ = false;   // strand only
    bool answered_ = false;  // the handler task only
    bool upgraded_ = false;  // the handler task only
    std::atomic<bool> released_{false};
};

class RequestImpl : public Request {
  public:
    // Holds the session, so the session lives at least as long as the handler's request object.
    explicit RequestImpl(std::shared_ptr<HttpSession> s) : s_(std::move(s)) {}
    const std::string& Method() const override { return s_->method(); }
    const std::string& Target() const override { return s_->target(); }
    std::optional<std::string> Header(std::string_view name) const override {
        // Beast looks up field names without regard to case; a repeated header yields its first
        // value.
        auto it = s_->request().find(beast::string_view(name.data(), name.size()));
        if (it == s_->request().end()) return std::nullopt;
        return std::string(it->value());
    }
    std::string PeerAddress() const override { return s_->peer(); }
    util::Status WriteReply(int status, std::string_view content_type, std::string body) override {
        return s_->Write(status, content_type, std::move(body));
    }
    util::Result<std::shared_ptr<WsStream>> UpgradeWebsocket() override { return s_->Upgrade(); }

  private:
    std::shared_ptr<HttpSession> s_;
};

void Listener::Accept() {
    acceptor_.async_accept(net::make_strand(rt_.ioc()),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                               // The loop stops when the acceptor was closed. Other accept errors
                               // just re-arm the accept.
                               if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
                               if (!ec) {
                                   if (self->stopping()) {
                                       // A connection that arrives after shutdown began is closed
                                       // at once, without a session.
                                       socket.close(ec);
                                   } else {
                                       socket.set_option(tcp::no_delay(true), ec);
                                       auto s = std::make_shared<HttpSession>(std::move(socket), self);
                                       // Counted before the first read, so WaitDone cannot finish
                                       // while this connection is being set up.
                                       self->SessionStarted(s);
                                       s->Read();
                                   }
                               }
                               self->Accept();
                           });
}

void Listener::Shutdown(bool force) {
    {
        std::lock_guard lock(mu_);
        // Stored under mu_ so that it is ordered with Listener::TrackWs, which tests it under the
        // same lock.
        stopping_.store(true);
    }
    // The acceptor is closed on its own strand. Then acceptor_closed_ is set and WaitDone woken.
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        beast::error_code ec;
        self->acceptor_.close(ec);
        std::lock_guard lock(self->mu_);
        self->acceptor_closed_ = true;
        self->cv_.notify_all();
    });
    std::list<std::weak_ptr<HttpSession>> sessions;
    std::list<std::weak_ptr<WsSession>> ws;
    {
        std::lock_guard lock(mu_);
        // Copied under the lock and used after it, so the closes below run without holding mu_.
        sessions = sessions_;
        ws = ws_;
    }
    for (auto& w : sessions)
        if (auto s = w.lock()) s->CloseIfIdle(force);
    // A stopped server leaves no collector connected: nothing more is collected until it starts again.
    for (auto& w : ws)
        if (auto s = w.lock()) s->CloseStream();
}

void HttpSession::Read() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
        // A keep-alive connection that comes back for its next request after shutdown began is
        // closed instead.
        if (self->listener_->stopping()) return self->CloseSocket();
        // Reset so that the previous request's fields and body do not carry over into the next
        // parse.
        self->req_ = {};
        self->reading_ = true;
        http::async_read(self->stream_, self->buf_, self->req_, [self](beast::error_code ec, std::size_t) {
            self->reading_ = false;
            // A read error, including the peer or CloseIfIdle closing the socket, ends the
            // connection. No Finish runs; the destructor's Release does the counting.
            if (ec) return self->CloseSocket();
            beast::error_code ec2;
            auto remote = self->stream_.socket().remote_endpoint(ec2);
            // An empty string when the peer address cannot be read.
            self->peer_ = ec2 ? std::string() : remote.address().to_string();
            self->method_ = std::string(self->req_.method_string());
            self->target_ = std::string(self->req_.target());
            self->answered_ = false;
            // The handler runs on a task thread, not the I/O thread, so its blocking calls can
            // wait on the strand without stalling it.
            self->listener_->runtime().Spawn([self] { self->Handle(); });
        });
    });
}

void HttpSession::Handle() {
    {
        // Scoped so that the request object's reference is dropped before Finish.
        RequestImpl request(shared_from_this());
        try {
            listener_->handler()(request);
        } catch (const std::exception& e) {
            httpbase::LogConsoleError(std::string("collector server: handler failed: ") + e.what());
        }
    }
    Finish();
}

void HttpSession::Finish() {
    // After an upgrade the socket belongs to the WebSocket session, so only the listener's count
    // is released.
    if (upgraded_) return Release();
    // A handler that wrote no reply gets a 500, so the client is never left without an answer.
    if (!answered_) (void)Write(500, "text/plain; charset=UTF-8", "Internal Server Error");
    // Worked example: an answered HTTP/1.1 request without "Connection: close" while not stopping
    // gives keep true, and the connection reads again. Write clears req_'s keep-alive when it
    // closed the socket.
    bool keep = answered_ && req_.keep_alive();
    net::post(stream_.get_executor(), [self = shared_from_this(), keep] {
        // The socket may already be closed by a forced shutdown, so it is checked before reading
        // again.
        if (keep && self->stream_.socket().is_open())
            self->Read();
        else
            self->CloseSocket();
    });
}

util::Status HttpSession::Write(int status, std::string_view content_type, std::string body) {
    // Only one reply per request: a second call, or a call after an upgrade, fails without
    // writing.
    if (answered_ || upgraded_) return util::Fail("the request has already been answered");
    answered_ = true;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), req_.version());
    res->set(http::field::content_type, beast::string_view(content_type.data(), content_type.size()));
    // Keep-alive is turned off while stopping, so the connection closes after this reply.
    res->keep_alive(req_.keep_alive() && !listener_->stopping());
    res->body() = std::move(body);
    // prepare_payload sets the Content-Length header from the body.
    res->prepare_payload();
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto future = done->get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), res, done] {
        http::async_write(self->stream_, *res, [self, res, done](beast::error_code ec, std::size_t) {
            // The socket is closed right after a reply without keep-alive, before the waiting task
            // resumes.
            if (!res->keep_alive()) self->CloseSocket();
            done->set_value(ec);
        });
    });
    auto ec = WaitFor(future, beast::error_code(net::error::operation_aborted));
    if (ec) return util::Fail(ec.message());
    // Stops Finish from reading another request on the connection just closed.
    if (!res->keep_alive()) req_.keep_alive(false);
    return {};
}

util::Result<std::shared_ptr<WsStream>> HttpSession::Upgrade() {
    if (answered_ || upgraded_) return util::Fail("the request has already been answered");
    if (!websocket::is_upgrade(req_)) {
        (void)Write(400, "text/plain; charset=UTF-8", "Bad Request");
        return util::Fail("websocket: the request is not a WebSocket handshake");
    }
    // Set before the socket is taken, so Finish leaves the connection to the WebSocket session.
    upgraded_ = true;
    auto taken = std::make_shared<std::promise<std::shared_ptr<WsSession>>>();
    auto future = taken->get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), taken] {
        taken->set_value(std::make_shared<WsSession>(self->stream_.release_socket()));
    });
    // An empty pointer means the promise was dropped unset because the runtime ended.
    std::shared_ptr<WsSession> ws = WaitFor(future, std::shared_ptr<WsSession>());
    if (!ws) return util::Fail("websocket: the connection ended");
    // Tracked by the runtime for its end and by the listener for its shutdown. A listener already
    // stopping refuses it, and the stream is closed.
    listener_->runtime().TrackWs(ws);
    // From here on the connection is the WebSocket's; the server's stop closes it and waits for its
    // handler to return.
    if (!listener_->TrackWs(ws)) {
        ws->CloseStream();
        return util::Fail("websocket: the server is stopping");
    }
    // The handshake runs only after tracking, so a shutdown arriving meanwhile can close the
    // connection while the handshake is still under way.
    auto ec = ws->Accept(req_);
    if (ec) {
        ws->CloseStream();
        return util::Fail("websocket: handshake failed: " + ec.message());
    }
    return std::shared_ptr<WsStream>(ws);
}

Runtime::~Runtime() {
    std::set<std::shared_ptr<Listener>> listeners;
    std::list<std::weak_ptr<WsSession>> ws;
    {
        std::lock_guard lock(mu_);
        listeners = listeners_;
        ws = ws_;
    }
    // Forced shutdown, so connections busy in handlers are closed too, and their blocked calls
    // return with errors.
    for (auto& l : listeners) l->Shutdown(true);
    for (auto& w : ws)
        if (auto s = w.lock()) s->CloseStream();
    // Tasks are joined while the I/O thread still runs, so calls waiting on strands can still
    // complete.
    tasks_.JoinAll();
    work_.reset();
    ioc_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    std::lock_guard lock(mu_);
    // Cleared after the I/O thread has been joined, which drops the runtime's listener references
    // last.
    listeners_.clear();
    ws_.clear();
}

// Splits "host:port", ":port" or "[v6]:port" into an endpoint; an empty host means all interfaces.
util::Result<tcp::endpoint> ParseListenAddress(std::string_view address) {
    // The last colon splits host from port, so "[::1]:8080" gives host "[::1]" and port "8080";
    // ":8080" gives an empty host.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return util::Fail("listen tcp " + std::string(address) + ": missing port in address");
    std::string_view host = address.substr(0, colon);
    std::string_view port_text = address.substr(colon + 1);
    int port = -1;
    // from_chars rejects a sign or spaces. The end-pointer check rejects "80x". 0 and 65536 fail
    // the range test.
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || ptr != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
        return util::Fail("listen tcp " + std::string(address) + ": invalid port \"" + std::string(port_text) +
                          "\" (a port is 1 to 65535)");
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    net::ip::address ip;
    if (host.empty()) {
        // An empty host listens on the IPv6 any address, which also takes IPv4 because Open turns
        // v6_only off.
        ip = net::ip::address_v6::any();
    } else {
        beast::error_code aec;
        // Only numeric addresses parse here; a host name such as "localhost" fails as an invalid
        // host.
        ip = net::ip::make_address(std::string(host), aec);
        if (aec)
            return util::Fail("listen tcp " + std::string(address) + ": invalid host \"" + std::string(host) + "\"");
    }
    return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Server

struct Server::Impl {
    // listener stays weak, so after the runtime forgets it, Port gives 0. closed stays true after
    // Shutdown, so Listen fails from then on.
    std::mutex mu;                     // guards listener and closed
    std::weak_ptr<Listener> listener;  // the runtime owns it until it has shut down
    bool closed = false;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

util::Status Server::Listen(std::string_view address) {
    auto ep = ParseListenAddress(address);
    if (!ep) return std::unexpected(ep.error());
    std::lock_guard lock(impl_->mu);
    // One listener per Server: a live listener or an earlier Shutdown makes this call fail.
    if (impl_->closed || impl_->listener.lock())
        return util::Fail("listen tcp " + std::string(address) + ": server already used");
    Runtime& rt = Runtime::Get();
    auto listener = std::make_shared<Listener>(rt, Composed());
    auto st = listener->Open(*ep, std::string(address));
    // The IPv4 fallback applies only to an empty host whose IPv6 socket failed for lack of
    // address-family support. It uses a new Listener rather than reopening the failed one.
    if (!st && ep->address() == net::ip::address_v6::any() &&
        listener->open_error() == net::error::address_family_not_supported) {
        // A machine without IPv6: all interfaces are then the IPv4 ones.
        listener = std::make_shared<Listener>(rt, Composed());
        st = listener->Open(tcp::endpoint(net::ip::address_v4::any(), ep->port()), std::string(address));
    }
    if (!st) return st;
    // Tracked before Start, so the runtime's end can shut the listener down once it accepts.
    rt.TrackListener(listener);
    impl_->listener = listener;
    listener->Start();
    return {};
}

util::Status Server::Serve() {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(impl_->mu);
        listener = impl_->listener.lock();
    }
    // Blocks until shutdown finishes. It returns at once when there is no listener, and either way
    // returns kServerClosed.
    if (listener) listener->WaitDone();
    return util::Fail(std::string(kServerClosed));
}

void Server::Shutdown() {
    std::shared_ptr<Listener> listener;
    {
        std::lock_guard lock(impl_->mu);
        impl_->closed = true;
        listener = impl_->listener.lock();
    }
    if (!listener) return;
    // Not forced: requests in handlers finish and get their replies, and only idle connections
    // close now.
    listener->Shutdown(false);
    listener->WaitDone();
    // Forgetting it drops the runtime's reference, so the weak pointer in Impl expires.
    listener->runtime().ForgetListener(listener);
}

int Server::Port() const {
    std::lock_guard lock(impl_->mu);
    auto listener = impl_->listener.lock();
    return listener ? listener->port() : 0;
}

void RunTask(std::function<void()> task) {
    // The task runs on a runtime thread and is joined when the runtime ends.
    Runtime::Get().Spawn(std::move(task));
}

void SetCollectorWriteTimeoutForTesting(int milliseconds) {
    write_timeout_ms.store(milliseconds);
}

void SetIPv6UnsupportedForTesting(bool unsupported) {
    ipv6_unsupported_for_testing.store(unsupported);
}

}  // namespace httpsrv
