#pragma once
// The collector server: an HTTP/1.1 server on a chosen port with one middleware (the loopback check)
// and four routes, of which "/wslocal" carries the browser collector's WebSocket protocol.
//
// StartServer blocks its caller for the whole life of the server; StopServer, IsServerRunning and the
// writes to the collector come from other threads.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "httpsrv/request.h"
#include "util/error.h"

namespace httpsrv {

// The text a start returns after a stop ended its serving.
inline constexpr std::string_view kServerClosed = "http: Server closed";

// One server: its middleware and routing table, and (once listening) its socket.
class Server {
  public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Adds a middleware; it runs before the handler of every request, unknown paths included.
    void Use(Middleware middleware);
    // Adds a route; an empty method matches every method.
    void Add(std::string method, std::string path, Handler handler);
    // Runs the middleware and the matching route (404 for an unknown path, 405 for another method).
    void Handle(Request& request) const;

    // Opens the listening socket on "host:port", ":port" (all interfaces) or "[v6]:port". All
    // interfaces are a dual-stack IPv6 socket, or the IPv4 ones where the machine has no IPv6.
    util::Status Listen(std::string_view address);
    // Serves until Shutdown; then returns kServerClosed. Listen must have succeeded.
    util::Status Serve();
    // Graceful stop: the listening socket closes at once, idle connections are closed and requests in
    // progress are waited for. WebSocket connections are closed, and their handlers waited for.
    void Shutdown();
    // The port the socket listens on; 0 before Listen.
    int Port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Handler Composed() const;
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };
    std::vector<Middleware> middleware_;
    std::vector<Route> routes_;
};

// EchoInstanceLock guards EchoInstance; it is never held while serving or while shutting down.
extern std::mutex EchoInstanceLock;
// The running collector server; empty while none serves. Set only after a successful bind.
extern std::shared_ptr<Server> EchoInstance;

// EchoInstance when it exists, else a new server with the loopback check and the four routes.
std::shared_ptr<Server> EchoServer();

// Whether a collector server is running (EchoInstance exists).
bool IsServerRunning();

// Starts the collector server on the address (":" followed by the port: all interfaces) and serves
// until stopped; then returns "http: Server closed". A socket that cannot be opened returns the error
// at once ("listen tcp :8899: bind: address already in use"); a port outside 1-65535 fails likewise.
// While a server already runs, the call leaves it running, waits for its end and returns its result.
util::Status StartServer(std::string_view address);

// Stops the running server, if any, and waits for its requests in progress; always succeeds. The
// collector connections end with it: when it returns, the slot holds none of them and writes to the
// collector fail as not connected.
util::Status StopServer();

// Runs a function on a task of its own, owned (and joined at exit) by the server's runtime.
void RunTask(std::function<void()> task);

// How long a write to a collector that stopped reading may wait before the connection is closed;
// tests shorten it.
void SetCollectorWriteTimeoutForTesting(int milliseconds);

// Makes opening an IPv6 listening socket fail with "address family not supported", as it does on a
// machine without IPv6; for tests of the IPv4 fallback.
void SetIPv6UnsupportedForTesting(bool unsupported);

}  // namespace httpsrv
