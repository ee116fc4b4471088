/*
 * Sends one HTTP request per call through a fresh libcurl easy handle. HttpRequest first checks
 * the method, URL and headers, then builds the header list and sets the transfer options, runs the
 * transfer, and can decode the reply as JSON and pass it through HttpJsonCheckError.
 * HttpJsonPostBase fills in the options for a JSON POST and calls HttpRequest. A process-wide
 * atomic flag is set by AbortAllRequests and cleared by ResumeRequests. It is read before each
 * transfer and by libcurl's progress callback during one, so a shutdown stops both new and running
 * requests. libcurl's global init runs once, on the first request.
 */
#include "httpbase/http_request.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/convert.h"

namespace httpbase {

namespace {

// Used when HttpRequestParam::Timeout is 0 or less; it becomes milliseconds when the handle is set
// up.
constexpr int kDefaultTimeoutSeconds = 30;

// Set once the program shuts down: requests in flight end and new ones are not sent.
std::atomic<bool> requests_aborted{false};

// libcurl calls this often while a transfer runs (at least about once a second while it waits); a
// non-zero answer ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int AbortCheck(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return requests_aborted.load() ? 1 : 0;
}

// OR-ing with 0x20 folds 'A'–'Z' onto 'a'–'z' (e.g. 'Q' 0x51 becomes 0x71 'q') and maps no other
// byte into that range. So only digits, ASCII letters and the listed punctuation pass; space, ':'
// and every byte from 0x80 up fail.
bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// An empty string is no token, so an empty method or header name is rejected.
bool IsToken(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!IsTokenChar(c)) return false;
    return true;
}

// A header value may hold any byte but the control characters (horizontal tab excepted): a line break
// in a value would let it smuggle further headers into the request.
bool IsValidHeaderValue(const std::string& v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// call_once keeps concurrent first requests from running curl_global_init twice.
void EnsureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's write callback. Returning the full byte count tells libcurl that everything was taken;
// any other count would end the transfer with an error.
size_t AppendToString(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Loopback addresses are never sent through a proxy, whatever the environment says; other hosts
// follow the usual proxy variables.
std::string NoProxyList() {
    std::string list = "localhost,127.0.0.1,::1";
    // The lower-case variable is looked at first; only the first non-empty one is appended.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            list += ',';
            list += v;
            break;
        }
    }
    return list;
}

// The body is kept so that callers still see the reply text beside a decoding or envelope error.
HttpReply Failed(std::string message, std::string body = {}) {
    return HttpReply{std::move(body), std::nullopt, util::Fail(std::move(message))};
}

// One overload per libcurl type, so CurlPtr<T> frees each object with its matching libcurl
// function.
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(char* p) const { curl_free(p); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Checks that the URL parses and names http or https; returns the error text, empty when it is fine.
std::string CheckUrl(const std::string& url) {
    CurlPtr<CURLU> u(curl_url());
    if (!u) return "out of memory";
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return std::string("parse \"") + url + "\": " + curl_url_strerror(rc);
    char* raw = nullptr;
    rc = curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0);
    // Owned at once so that curl_free runs on every return path below, including the failure one.
    CurlPtr<char> scheme(raw);
    if (rc != CURLUE_OK || !scheme) return std::string("parse \"") + url + "\": missing protocol scheme";
    std::string s = scheme.get();
    if (s != "http" && s != "https") return "unsupported protocol scheme \"" + s + "\"";
    return {};
}

}  // namespace

// Worked example: "content-TYPE" becomes "Content-Type". A digit after a hyphen clears the
// upper-case flag, so "x-1a" becomes "X-1a".
std::string CanonicalHeaderName(const std::string& name) {
    for (unsigned char c : name)
        if (!IsTokenChar(c)) return name;
    std::string out = name;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

HttpReply HttpRequest(const HttpRequestParam& param) {
    EnsureCurlInitialised();

    // Build the request: method, URL and headers must all be well-formed before anything is sent.
    if (!IsToken(param.Method)) return Failed("invalid method \"" + param.Method + "\"");
    if (std::string err = CheckUrl(param.Url); !err.empty()) return Failed(err);

    // Keyed by canonical name, so "x-id" and "X-ID" both become "X-Id". The one that comes later
    // in param.Headers' own order overwrites the other.
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : param.Headers) {
        if (!IsToken(name)) return Failed("invalid header field name \"" + name + "\"");
        std::string canonical = CanonicalHeaderName(name);
        if (!IsValidHeaderValue(value)) return Failed("invalid header field value for \"" + canonical + "\"");
        headers[canonical] = value;
    }
    // Set after the caller's headers, so it replaces any Content-Type the caller gave.
    if (param.JsonContentType) headers["Content-Type"] = "application/json";

    CurlPtr<curl_slist> list;
    // curl_slist_append gives back the list head (a new node on the first call).
    // release-then-reset moves ownership to that head without freeing the old pointer, which is
    // part of the same list. On failure the list stays as it was.
    auto add_header = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next) {
            (void)list.release();
            list.reset(next);
        }
        return next != nullptr;
    };
    for (const auto& [name, value] : headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return Failed("out of memory");
    }
    // Send no header the caller did not ask for: no form content type, no "Expect: 100-continue".
    if (!headers.contains("Content-Type")) add_header("Content-Type:");
    if (!headers.contains("Expect")) add_header("Expect:");
    if (!headers.contains("Accept")) add_header("Accept:");

    CurlPtr<CURL> h(curl_easy_init());
    if (!h) return Failed("out of memory");
    CURL* c = h.get();
    std::string body;
    // Zeroed so that an empty first byte after a failure means libcurl left no detail text.
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string no_proxy = NoProxyList();
    // Worked example: Timeout 5 gives 5000 ms; 0 or -1 gives 30000 ms.
    const long timeout_ms = 1000L * (param.Timeout > 0 ? param.Timeout : kDefaultTimeoutSeconds);

    curl_easy_setopt(c, CURLOPT_URL, param.Url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, as it needs when transfers run on several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendToString);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AbortCheck);
    // The XFERINFOFUNCTION callback is only called while progress reporting is switched on.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    // The size is given explicitly, so a body holding NUL bytes goes out whole and an empty POST
    // sends a zero-length body. libcurl does not copy POSTFIELDS data, so param.Body must stay
    // unchanged until the transfer ends.
    if (!param.Body.empty() || param.Method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(param.Body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, param.Body.data());
        // A method such as PUT with a body uses the POST machinery with only the method name
        // replaced.
        if (param.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, param.Method.c_str());
    } else if (param.Method == "HEAD") {
        // Without NOBODY, libcurl would wait for a body that a HEAD reply never has.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (param.Method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, param.Method.c_str());
    }

    // Checked here so that no request starts after AbortAllRequests. Transfers already running are
    // ended by AbortCheck instead.
    if (requests_aborted.load()) return Failed(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string message = curl_easy_strerror(rc);
        if (errbuf[0]) message += std::string(": ") + errbuf;
        return Failed(std::move(message));
    }

    // The HTTP status is not examined: the envelope alone decides.
    if (param.RawReply || !param.ParseJson) return HttpReply{std::move(body), std::nullopt, {}};

    // A body that does not parse as JSON fails with the parser's message; the body is still
    // returned.
    util::Json value;
    try {
        value = util::Json::parse(body);
    } catch (const std::exception& e) {
        return Failed(e.what(), std::move(body));
    }
    // An empty (successful) earlier status is passed, so only the envelope and the CheckErrcode
    // flag decide the outcome.
    if (auto st = HttpJsonCheckError(value, {}, param.CheckErrcode); !st) {
        return Failed(st.error().message, std::move(body));
    }
    return HttpReply{std::move(body), std::move(value), {}};
}

// Timeout 0 selects the 30-second default.
HttpReply HttpJsonPostBase(const std::string& url, const HttpBytes& body, const HttpHeaders& headers) {
    HttpRequestParam p;
    p.Url = url;
    p.Method = "POST";
    p.Body = body.data;
    p.RawReply = false;
    p.Timeout = 0;
    p.Headers = headers;
    p.JsonContentType = true;
    p.ParseJson = true;
    p.CheckErrcode = true;
    return HttpRequest(p);
}

HttpReply HttpJsonPostBase(const std::string& url, const util::Json& payload, const HttpHeaders& headers) {
    std::string encoded;
    try {
        // If encoding throws, the error is returned before any network activity.
        encoded = payload.dump();
    } catch (const std::exception& e) {
        return Failed(e.what());
    }
    return HttpJsonPostBase(url, HttpBytes{std::move(encoded)}, headers);
}

void AbortAllRequests() {
    requests_aborted.store(true);
}

bool RequestsAborted() {
    return requests_aborted.load();
}

void ResumeRequests() {
    requests_aborted.store(false);
}

util::Status HttpJsonCheckError(const util::Json& value, const util::Status& earlier, bool check) {
    // An earlier failure wins. With the check off, any value passes, even one that is not an
    // object.
    if (!earlier) return earlier;
    if (!check) return {};
    if (!value.is_object()) return util::Fail("返回的数据不是map格式");
    auto code = value.find("errcode");
    if (code == value.end()) return {};
    // Passes a numeric 0 or the string "0". A missing "errcode" already passed above.
    if (util::ToText(*code) == "0" && (code->is_number() || code->is_string())) return {};
    auto msg = value.find("errmsg");
    if (msg == value.end() || msg->is_null()) return util::Fail("未知错误");
    if (msg->is_string() || msg->is_number() || msg->is_boolean()) return util::Fail(util::ToText(*msg));
    // An object or array "errmsg" is reported as compact JSON, with invalid UTF-8 replaced rather
    // than thrown on.
    return util::Fail(msg->dump(-1, ' ', false, util::Json::error_handler_t::replace));
}

}  // namespace httpbase
