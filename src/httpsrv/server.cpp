/*
 * Routes each request through a middleware chain to a table of path and method handlers, parses
 * query strings, and keeps the process-wide collector server in EchoInstance under
 * EchoInstanceLock. StartServer binds a new server, stores it in EchoInstance, and serves with the
 * lock released. StopServer shuts it down with the lock released. Either side clears the slot only
 * if it still holds its own server.
 */
#include "httpsrv/server.h"

#include <utility>

#include "httpsrv/white_ip.h"
#include "httpsrv/ws_local.h"
#include "services/font_text.h"

namespace httpsrv {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=UTF-8";

// Gives the value of one hex digit in either case; -1 marks a non-hex character, so the caller
// rejects the escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a query component ("+" is a blank); none when an escape is malformed.
std::optional<std::string> QueryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // An escape needs two hex digits after the percent, so a short one such as "%4" at the
            // end fails the whole component. "%41" gives 4*16+1 = 65, which is 'A', and i then
            // skips both digits.
            int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void PlainText(Request& request, std::string body) {
    // A failed write of a plain answer is of no further interest: the route still counts as handled.
    (void)request.WriteReply(200, kPlainText, std::move(body));
}

}  // namespace

std::string_view TargetPath(std::string_view target) {
    return target.substr(0, target.find('?'));
}

std::string TargetQueryValue(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The rest of the query is taken before any check, so each continue below moves on to the
        // next pair.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs from "&&", and pairs holding ';', are skipped whole.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        auto key = QueryUnescape(pair.substr(0, eq));
        // The key is compared after decoding, so "a%62=1" matches the name "ab". A pair with no
        // '=' matches with an empty value.
        if (!key || *key != name) continue;
        auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!value) continue;
        return *value;
    }
    return {};
}

void Server::Use(Middleware middleware) {
    middleware_.push_back(std::move(middleware));
}

void Server::Add(std::string method, std::string path, Handler handler) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void Server::Handle(Request& request) const {
    Composed()(request);
}

// The chain is rebuilt on each request, with the route table copied into the router by value.
Handler Server::Composed() const {
    Handler router = [routes = routes_](Request& request) {
        std::string_view path = TargetPath(request.Target());
        bool path_known = false;
        for (const Route& r : routes) {
            if (r.path != path) continue;
            path_known = true;
            // Routes are tried in the order of Add. A path that is present only under other
            // methods gives 405, not 404.
            if (r.method.empty() || r.method == request.Method()) return r.handler(request);
        }
        if (path_known)
            (void)request.WriteReply(405, kPlainText, "Method Not Allowed");
        else
            (void)request.WriteReply(404, kPlainText, "Not Found");
    };
    // Wrapping in reverse makes the first middleware added the outermost: Use(a) then Use(b) gives
    // a(b(router)), so a runs first.
    for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) router = (*it)(std::move(router));
    return router;
}

std::mutex EchoInstanceLock;
std::shared_ptr<Server> EchoInstance;

namespace {

std::shared_ptr<Server> MakeEchoServer() {
    auto server = std::make_shared<Server>();
    server->Use(CheckWhiteIP);
    server->Add("GET", "/wslocal", EchoWebsocketLocal);
    server->Add("", "/ping", [](Request& r) { PlainText(r, "pong"); });
    server->Add("GET", "/as102cftext",
                [](Request& r) { PlainText(r, services::AS102CFText(TargetQueryValue(r.Target(), "src"))); });
    server->Add("GET", "/douyincftext",
                [](Request& r) { PlainText(r, services::DouYinCFText(TargetQueryValue(r.Target(), "src"))); });
    return server;
}

}  // namespace

// The lock covers only the read. A server made here is neither stored in EchoInstance nor
// listening.
std::shared_ptr<Server> EchoServer() {
    {
        std::lock_guard lock(EchoInstanceLock);
        if (EchoInstance) return EchoInstance;
    }
    return MakeEchoServer();
}

bool IsServerRunning() {
    std::lock_guard lock(EchoInstanceLock);
    return EchoInstance != nullptr;
}

util::Status StartServer(std::string_view address) {
    std::unique_lock lock(EchoInstanceLock);
    if (EchoInstance) {
        // A second start leaves the running server alone and answers with its end.
        auto running = EchoInstance;
        lock.unlock();
        return running->Serve();
    }
    auto server = MakeEchoServer();
    // The lock is held across the bind so that two starts at once cannot both find no instance.
    auto st = server->Listen(address);
    if (!st) return st;
    EchoInstance = server;
    lock.unlock();

    // Serving runs unlocked, so StopServer and IsServerRunning can take the lock meanwhile.
    auto result = server->Serve();
    lock.lock();
    if (EchoInstance == server) EchoInstance.reset();
    return result;
}

util::Status StopServer() {
    std::shared_ptr<Server> server;
    {
        std::lock_guard lock(EchoInstanceLock);
        server = EchoInstance;
    }
    if (!server) return {};
    // Shutdown runs unlocked because it waits for requests in progress, and the serving thread's
    // cleanup needs the lock.
    server->Shutdown();
    std::lock_guard lock(EchoInstanceLock);
    if (EchoInstance == server) EchoInstance.reset();
    return {};
}

}  // namespace httpsrv
