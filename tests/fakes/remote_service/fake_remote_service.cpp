// A stand-in for the maker's remote service (accounts, sessions, collection selectors), for tests and
// for trying the program out. It listens on the loopback address only and keeps everything in memory.
//
//   fake_remote_service [--port N] [--account CODE] [--email ADDRESS] [--password TEXT]
//                       [--allow-origin ORIGIN]... [--max-logged-requests N] [--exit-on-stdin-eof]
//
// Only requests addressed to this machine by a loopback name (Host 127.0.0.1, localhost or [::1] with
// the service's port) are answered; others get 403, so a web page that reaches the port under a name of
// its own (DNS rebinding) can read nothing. The request log keeps the newest N requests (default 5000).
//
// Remote paths: POST /local/login, /local/logout, /local/auth.get, /collect_selectors.all,
// /resetpassword.send_email, /register.email; GET /docs/home.html, /docs/help.html,
// /docs/privacy_policy.html. Every JSON reply is {"errcode":…,"errmsg":…,"data":…}.
// Test control (refused when the request carries an Origin header, so no web page can reach it):
//   POST /__control/reset       back to the start state
//   GET  /__control/requests    the remote requests received so far (method, target, headers, body)
//   POST /__control/session     a new signed-in session of the account: data {session_id, userId}
//   POST /__control/takeover    {"session":S} or {} for all: auth.get then answers userId "none"
//   POST /__control/expire      {"session":S} or {} for all: the session ends; auth.get answers 401
//   POST /__control/selectors   the body becomes the "data" of the selector reply, as it is
//   POST /__control/script      {"path","session"?,"status"?,"body"?|"json"?,"headers"?,"delay_ms"?,"times"?}
//                               the next matching request(s) get this reply instead ("times" -1: always)

#include <openssl/evp.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Json = nlohmann::json;

namespace {

// Used when --port is absent; "--port 0" lets the system choose.
constexpr unsigned short kDefaultPort = 18700;
// The owner id of every row the development account creates.
constexpr const char* kUserId = "6f1d2c3b4a5948e7a1b2c3d4e5f60718";
constexpr const char* kUserName = "演示用户";

struct Options {
    unsigned short port = kDefaultPort;
    std::string account = "demo";
    std::string email = "demo@example.com";
    std::string password = "demo123";
    // The allowed CORS origins. The first --allow-origin replaces this default rather than adding
    // to it.
    std::vector<std::string> origins = {"app://localhost"};
    size_t max_logged_requests = 5000;
    bool exit_on_stdin_eof = false;
};

// Lower-case hex, two characters per byte with the high nibble first, so byte 0xA7 gives "a7".
// Login compares the client's password field to this value, so clients send the digest, not the
// password.
std::string Md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Lowers ASCII only; bytes outside A-Z, such as UTF-8 sequences, pass unchanged.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Gives "" for a missing key, a non-string value or a body that is not an object, so callers need
// no type checks.
std::string Text(const Json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool LooksLikeEmail(const std::string& s) {
    auto at = s.find('@');
    return at != std::string::npos && at > 0 && s.find('.', at) != std::string::npos && s.back() != '.';
}

// A selector set with every key the program reads; the objects are opaque to the program and only
// travel on to the browser collector.
Json DefaultSelectors() {
    // Each of the three platforms gets six keys (-0, -0-1, -1, -1-1, -sku, -sku-1), and douyin
    // gets only the two -sku keys: 20 entries.
    Json set = Json::object();
    auto add = [&set](const std::string& key, const std::string& list, const std::string& item) {
        set[key] = {{"name", key}, {"version", "1.2.10"}, {"list", list}, {"item", item}};
    };
    for (std::string p : {"taobao", "tmall", "jd"}) {
        add(p + "-0", "#content .items", ".item");
        add(p + "-0-1", ".pager", ".next");
        add(p + "-1", "#shop-search .items", ".item");
        add(p + "-1-1", ".pager", ".next");
        add(p + "-sku", ".sku-panel", ".sku-item");
        add(p + "-sku-1", ".rate-list", ".rate-item");
    }
    add("douyin-sku", ".sku-panel", ".sku-item");
    add("douyin-sku-1", ".comment-list", ".comment-item");
    return set;
}

std::string DocPage(const std::string& title, const std::string& text) {
    return "<!doctype html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head>\n<body><h1>" + title + "</h1><p>" + text + "</p></body></html>\n";
}

// One answer before it becomes an HTTP response. An empty content_type leaves that header out, and
// delay_ms above 0 makes HttpSession wait before writing.
struct Reply {
    unsigned status = 200;
    std::string content_type = "application/json; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;
};

Reply JsonReply(const Json& obj, unsigned status = 200) {
    Reply r;
    r.status = status;
    // Compact dump; error_handler_t::replace substitutes U+FFFD for invalid UTF-8 instead of
    // throwing.
    r.body = obj.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
}

// The "data" field is left out when null, and FakeRemoteService::Control reads that as a null
// result.
Reply Ok(const Json& data = nullptr) {
    Json obj = {{"errcode", 0}, {"errmsg", ""}};
    if (!data.is_null()) obj["data"] = data;
    return JsonReply(obj);
}

// Application errors default to HTTP 200 with a nonzero errcode. Callers pass a status only for
// refusals such as 401, 403 or 404.
Reply Error(int code, const std::string& msg, unsigned status = 200) {
    return JsonReply({{"errcode", code}, {"errmsg", msg}}, status);
}

struct Script {
    std::string path;
    std::string session;
    // Stays true unless the script named a session. A named script matches only that exact
    // Zq-Session value, and an empty or non-string name matches requests whose header is absent or
    // empty.
    bool any_session = true;
    Reply reply;
    // Remaining uses. A negative count is never decremented, so that script stays for good.
    int times = 1;
};

// True for a Host header that names this machine's loopback with the service's own port.
bool LoopbackHost(const std::string& host, unsigned short port) {
    // Case-insensitive: with port 18700, "LocalHost:18700" passes while "localhost" and
    // "other.test:18700" fail. A bare name passes only when the port is 80.
    const std::string h = Lower(host);
    for (const std::string name : {"127.0.0.1", "localhost", "[::1]"}) {
        if (h == name + ":" + std::to_string(port) || (port == 80 && h == name)) return true;
    }
    return false;
}

// Holds all in-memory state and answers each parsed request. Reset restores the start state from
// options_.
class Service {
  public:
    // port_ is the bound port, not options_.port, so a --port 0 start still checks Host against
    // the real number.
    Service(Options options, unsigned short port)
        : options_(std::move(options)), port_(port), digest_(Md5Hex(options_.password)) {
        Reset();
    }

    Reply Handle(const http::request<http::string_body>& req) {
        if (!LoopbackHost(std::string(req[http::field::host]), port_))
            return Error(403, "requests must name the loopback host and this port", 403);
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        std::string origin(req[http::field::origin]);

        // Control paths are handled before Log and CORS, so they never enter the request log and
        // never get CORS headers.
        if (path.starts_with("/__control/")) {
            if (!origin.empty()) return Error(403, "control requests from web pages are refused", 403);
            return Control(req, path);
        }
        Log(req, target);

        // A request with no Origin is served normally but gets no CORS headers.
        bool allowed = !origin.empty() && origins_.contains(origin);
        // Preflight answers: an unlisted Origin gets 403, a listed one gets the allow headers with
        // a 600-second Max-Age, and no Origin gets a plain 204 with Allow.
        if (req.method() == http::verb::options) {
            Reply r;
            r.status = 204;
            r.content_type.clear();
            if (!origin.empty() && !allowed) {
                r.status = 403;
                return r;
            }
            if (allowed) {
                AddCors(r, origin);
                r.headers.emplace_back("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
                r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Zq-Session");
                r.headers.emplace_back("Access-Control-Max-Age", "600");
            }
            r.headers.emplace_back("Allow", "POST, GET, OPTIONS");
            return r;
        }

        // CORS headers are added to whatever Route returns, scripted replies included.
        Reply r = Route(req, path);
        if (allowed) AddCors(r, origin);
        return r;
    }

  private:
    // Sessions, log, scripts and selectors all start over. Only the start options survive, and the
    // configured email is the one pre-registered address.
    void Reset() {
        sessions_.clear();
        requests_.clear();
        scripts_.clear();
        selectors_ = DefaultSelectors();
        registered_ = {Lower(options_.email)};
        origins_ = std::set<std::string>(options_.origins.begin(), options_.origins.end());
    }

    static void AddCors(Reply& r, const std::string& origin) {
        r.headers.emplace_back("Access-Control-Allow-Origin", origin);
        r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
        r.headers.emplace_back("Vary", "Origin");
    }

    // Headers are kept under their names as sent, and a repeated header keeps only its last value.
    // Once the log passes the limit, the oldest entries drop, so a limit of 0 keeps it empty.
    void Log(const http::request<http::string_body>& req, const std::string& target) {
        Json headers = Json::object();
        for (const auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
        requests_.push_back({{"method", std::string(req.method_string())},
                             {"target", target},
                             {"headers", headers},
                             {"body", req.body()}});
        while (requests_.size() > options_.max_logged_requests) requests_.pop_front();
    }

    // The field lookup ignores case, so "Zq-Session" is found. An absent header gives "", which
    // matches no session.
    static std::string SessionOf(const http::request<http::string_body>& req) {
        auto it = req.find("zq-session");
        return it == req.end() ? "" : std::string(it->value());
    }

    // Builds 32 hex characters from two 64-bit draws; the 33-byte buffer leaves room for the
    // terminator. A new id starts as not taken over.
    std::string NewSession() {
        static std::mt19937_64 rng{std::random_device{}()};
        char buf[33];
        std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()));
        sessions_[buf] = false;
        return buf;
    }

    // Scripts are tried in queue order before any built-in route, even for an unknown path or a
    // wrong method, and the first match wins. A script with times 1 is erased after its single
    // use.
    Reply Route(const http::request<http::string_body>& req, const std::string& path) {
        const std::string session = SessionOf(req);
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
            if (it->path != path || (!it->any_session && it->session != session)) continue;
            Reply r = it->reply;
            if (it->times > 0 && --it->times == 0) scripts_.erase(it);
            return r;
        }

        // Docs pages answer GET and HEAD; HEAD gets an empty body in Response.
        if (path.starts_with("/docs/")) {
            if (req.method() != http::verb::get && req.method() != http::verb::head)
                return Error(405, "method not allowed", 405);
            Reply r;
            r.content_type = "text/html; charset=utf-8";
            if (path == "/docs/home.html")
                r.body = DocPage("Tessaline", "下载最新安装包：这是开发用的替身服务，没有安装包。");
            else if (path == "/docs/help.html")
                r.body = DocPage("使用说明", "登录后新建采集任务，启动采集服务，再在浏览器插件中执行任务。");
            else if (path == "/docs/privacy_policy.html")
                r.body = DocPage("用户协议与隐私政策", "开发用的替身服务只在本机内存中保存数据。");
            else
                return Error(404, "not found", 404);
            return r;
        }

        // Anything outside the docs and these six paths is 404, checked before the method so an
        // unknown path never gets 405.
        static const std::set<std::string> api = {
            "/local/login",   "/local/logout", "/local/auth.get", "/collect_selectors.all", "/resetpassword.send_email",
            "/register.email"};
        if (!api.contains(path)) return Error(404, "not found", 404);
        if (req.method() != http::verb::post) return Error(405, "method not allowed", 405);
        Json body;
        // An empty body becomes null, so Text gives "" for every field and such calls fail their
        // own field checks instead of parsing.
        try {
            body = req.body().empty() ? Json(nullptr) : Json::parse(req.body());
        } catch (const std::exception&) {
            return Error(400, "请求格式错误", 400);
        }

        if (path == "/local/login") {
            std::string code = Text(body, "usercode");
            // The account code must match exactly and the email ignoring ASCII case. The password
            // must equal digest_ after lower-casing.
            bool known = code == options_.account || Lower(code) == Lower(options_.email);
            if (!known || Lower(Text(body, "password")) != digest_) return Error(1001, "账号或密码错误");
            std::string s = NewSession();
            return Ok({{"session_id", s},
                       {"user", {{"code", options_.account}, {"name", kUserName}, {"email", options_.email}}}});
        }
        // Succeeds even for an unknown or missing session.
        if (path == "/local/logout") {
            sessions_.erase(session);
            return Ok();
        }
        if (path == "/local/auth.get") {
            auto it = sessions_.find(session);
            // Puts 401 in both the errcode and the HTTP status. A taken-over session still
            // answers, but only with userId "none" and no code or name.
            if (session.empty() || it == sessions_.end()) return Error(401, "登录已失效，请重新登录", 401);
            if (it->second) return Ok({{"userId", "none"}, {"sessionId", session}});
            return Ok(
                {{"userId", kUserId}, {"sessionId", session}, {"userCode", options_.account}, {"userName", kUserName}});
        }
        // A null selector set, stored from an empty /__control/selectors body, falls back to an
        // empty object.
        if (path == "/collect_selectors.all") return Ok(selectors_.is_null() ? Json::object() : selectors_);
        std::string email = Lower(Text(body, "email"));
        if (!LooksLikeEmail(email)) return Error(1002, "邮件格式不正确");
        if (path == "/resetpassword.send_email") return Ok();
        // "/register.email": an activation mail would go out; the account itself is not created here.
        std::string digest = Lower(Text(body, "password"));
        // Wants 32 hex digits; Lower runs first, so upper-case digits pass too. This is the same
        // form login compares against.
        if (digest.size() != 32 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
            return Error(1003, "登录密码格式不正确");
        // insert reports false for an address already present, the configured account's email
        // included.
        if (!registered_.insert(email).second) return Error(1004, "该邮箱已经注册");
        return Ok();
    }

    // Every control call except GET /__control/requests must be POST. Bodies parse as in Route,
    // but a parse failure returns the parser's own message.
    Reply Control(const http::request<http::string_body>& req, const std::string& path) {
        if (path == "/__control/requests" && req.method() == http::verb::get)
            return Ok(Json(requests_));
        if (req.method() != http::verb::post) return Error(405, "method not allowed", 405);
        Json body;
        try {
            body = req.body().empty() ? Json(nullptr) : Json::parse(req.body());
        } catch (const std::exception& e) {
            return Error(400, e.what(), 400);
        }
        if (path == "/__control/reset") {
            Reset();
            return Ok();
        }
        // The session goes into sessions_, so auth.get accepts it as the configured account at
        // once.
        if (path == "/__control/session") return Ok({{"session_id", NewSession()}, {"userId", kUserId}});
        if (path == "/__control/takeover" || path == "/__control/expire") {
            // An empty or missing "session" selects every session. count reports how many matched,
            // which is 0 for an unknown id.
            std::string only = Text(body, "session");
            int count = 0;
            for (auto it = sessions_.begin(); it != sessions_.end();) {
                if (!only.empty() && it->first != only) {
                    ++it;
                    continue;
                }
                ++count;
                if (path == "/__control/takeover") {
                    it->second = true;
                    ++it;
                } else {
                    it = sessions_.erase(it);
                }
            }
            return Ok({{"count", count}});
        }
        if (path == "/__control/selectors") {
            // Stored as sent with no checks, and /collect_selectors.all returns it as its data.
            selectors_ = body;
            return Ok();
        }
        if (path == "/__control/script") {
            if (!body.is_object() || Text(body, "path").empty()) return Error(400, "a script needs a path", 400);
            Script s;
            s.path = Text(body, "path");
            if (body.contains("session")) {
                s.any_session = false;
                s.session = Text(body, "session");
            }
            // value() falls back only when the key is absent. A present field of the wrong type
            // throws, and HttpSession turns that into a 400.
            s.reply.status = body.value("status", 200u);
            // "json" wins over "body" when both are given.
            if (body.contains("json"))
                s.reply.body = body["json"].dump(-1, ' ', false, Json::error_handler_t::replace);
            else
                s.reply.body = Text(body, "body");
            if (body.contains("content_type")) s.reply.content_type = Text(body, "content_type");
            if (body.contains("headers") && body["headers"].is_object())
                for (const auto& [k, v] : body["headers"].items())
                    s.reply.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
            s.reply.delay_ms = body.value("delay_ms", 0);
            s.times = body.value("times", 1);
            // Without this check, a times of 0 would never reach zero in Route and would act like
            // -1.
            if (s.times == 0) return Error(400, "times must not be 0", 400);
            scripts_.push_back(std::move(s));
            return Ok();
        }
        return Error(404, "not found", 404);
    }

    Options options_;
    unsigned short port_;
    std::string digest_;
    // Session id → taken over elsewhere. Only the io thread touches the service.
    std::map<std::string, bool> sessions_;
    std::deque<Json> requests_;  // the newest options_.max_logged_requests requests, oldest first
    std::deque<Script> scripts_;
    Json selectors_;
    std::set<std::string> registered_;
    std::set<std::string> origins_;
};

// Serves one keep-alive connection: read a request, answer it (after the reply's delay, if any),
// then read again. Each pending handler holds a shared_ptr, so the session lives until the last
// one finishes.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket&& socket, Service& service)
        : stream_(std::move(socket)), timer_(stream_.get_executor()), service_(service) {}

    void Run() { Read(); }

  private:
    void Read() {
        req_ = {};
        // The 60-second deadline covers the whole read. An idle connection times out and ends
        // through Close.
        stream_.expires_after(std::chrono::seconds(60));
        http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->Close();
            Reply r;
            try {
                // An exception from the service, such as a JSON type error in a script body,
                // becomes a 400 with its message instead of escaping the io loop.
                r = self->service_.Handle(self->req_);
            } catch (const std::exception& e) {
                r = Error(400, e.what(), 400);
            }
            if (r.delay_ms <= 0) return self->Write(std::move(r));
            self->timer_.expires_after(std::chrono::milliseconds(r.delay_ms));
            // The wait's error is ignored, so the reply is written even if the timer ends early.
            self->timer_.async_wait([self, r = std::move(r)](beast::error_code) mutable { self->Write(std::move(r)); });
        });
    }

    http::response<http::string_body> Response(Reply r) const {
        // Answers in the request's HTTP version.
        http::response<http::string_body> res(static_cast<http::status>(r.status), req_.version());
        res.set(http::field::server, "fake-remote-service");
        if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
        // set replaces any header of that name, so a scripted Content-Type or Server overrides the
        // defaults above.
        for (const auto& [k, v] : r.headers) res.set(k, v);
        res.keep_alive(req_.keep_alive());
        // A HEAD reply carries no body.
        res.body() = req_.method() == http::verb::head ? std::string() : std::move(r.body);
        res.prepare_payload();
        return res;
    }

    void Write(Reply r) {
        // The shared_ptr captured by the write handler keeps the response alive until async_write
        // completes.
        auto res = std::make_shared<http::response<http::string_body>>();
        try {
            *res = Response(std::move(r));
        } catch (const std::exception& e) {
            // A scripted reply that HTTP cannot carry (a body on a 204, say) is answered with the
            // reason, rather than ending the service for every request after it.
            *res = Response(Error(500, std::string("the scripted reply cannot be sent: ") + e.what(), 500));
        }
        stream_.expires_after(std::chrono::seconds(60));
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            // A write error, or a request that did not ask to keep the connection, ends it.
            // Otherwise the same session reads the next request.
            if (ec || !res->keep_alive()) return self->Close();
            self->Read();
        });
    }

    void Close() {
        beast::error_code ec;
        // Only the send side is shut down; the socket closes when the last shared_ptr to the
        // session goes.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    beast::tcp_stream stream_;
    net::steady_timer timer_;
    beast::flat_buffer buf_;
    http::request<http::string_body> req_;
    Service& service_;
};

// Re-arms itself after each accepted connection, and an accept error stops accepting for good.
// no_delay sends small replies without waiting to batch them.
void Accept(tcp::acceptor& acceptor, Service& service) {
    acceptor.async_accept([&acceptor, &service](beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<HttpSession>(std::move(socket), service)->Run();
        Accept(acceptor, service);
    });
}

// Reads and discards whatever arrives. The first error, end of file included, stops the io_context
// so main returns. The shared buffer outlives each pending read.
void WatchStdin(net::posix::stream_descriptor& in, net::io_context& ioc, std::shared_ptr<std::array<char, 256>> buf) {
    in.async_read_some(net::buffer(*buf), [&in, &ioc, buf](beast::error_code ec, std::size_t) {
        if (ec) return ioc.stop();
        WatchStdin(in, ioc, buf);
    });
}

int Usage() {
    std::cerr << "usage: fake_remote_service [--port N] [--account CODE] [--email ADDRESS] [--password TEXT]\n"
                 "                           [--allow-origin ORIGIN]... [--max-logged-requests N]\n"
                 "                           [--exit-on-stdin-eof]\n";
    return 2;
}

}  // namespace

// Options are read left to right, and a later repeat of a single-valued option overwrites an
// earlier one.
int main(int argc, char** argv) {
    Options options;
    bool origins_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the value. It returns false when none is left, which falls to
        // the final else and prints usage.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--port" && value(v)) {
            char* end = nullptr;
            long port = std::strtol(v.c_str(), &end, 10);
            // Port 0 is accepted and asks the system for a free port.
            if (v.empty() || *end || port < 0 || port > 65535) return Usage();
            options.port = static_cast<unsigned short>(port);
        } else if (arg == "--account" && value(v)) {
            options.account = v;
        } else if (arg == "--email" && value(v)) {
            options.email = v;
        } else if (arg == "--password" && value(v)) {
            options.password = v;
        } else if (arg == "--allow-origin" && value(v)) {
            if (!origins_given) options.origins.clear();
            origins_given = true;
            options.origins.push_back(v);
        } else if (arg == "--max-logged-requests" && value(v)) {
            char* end = nullptr;
            long long n = std::strtoll(v.c_str(), &end, 10);
            // A limit of 0 is accepted and keeps the request log empty.
            if (v.empty() || *end || n < 0) return Usage();
            options.max_logged_requests = static_cast<size_t>(n);
        } else if (arg == "--exit-on-stdin-eof") {
            options.exit_on_stdin_eof = true;
        } else {
            return Usage();
        }
    }

    net::io_context ioc(1);
    tcp::acceptor acceptor(ioc);
    beast::error_code ec;
    // Binds to IPv4 loopback only. Each step runs only if the previous one succeeded, so the
    // message reports the first failure.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), options.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "fake_remote_service: cannot listen on 127.0.0.1:" << options.port << ": " << ec.message() << "\n";
        return 1;
    }
    Service service(options, acceptor.local_endpoint().port());
    Accept(acceptor, service);

    // SIGINT and SIGTERM stop the loop, so the SIGTERM from FakeRemoteService::Stop makes main
    // return 0.
    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&ioc](beast::error_code, int) { ioc.stop(); });
    net::posix::stream_descriptor in(ioc);
    if (options.exit_on_stdin_eof) {
        // The descriptor owns a duplicate of fd 0 and closes that copy, not standard input itself.
        in.assign(::dup(0));
        WatchStdin(in, ioc, std::make_shared<std::array<char, 256>>());
    }

    // std::endl flushes, so a parent reading the pipe sees this line at once.
    // FakeRemoteService::Start reads the port after its last colon.
    std::cout << "fake remote service listening on http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
    ioc.run();
    return 0;
}
