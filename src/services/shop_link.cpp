#include "services/shop_link.h"

#include <curl/curl.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "services/platform_hosts.h"

namespace services {

namespace {

// A request chain follows at most this many requests; when the last answer still redirects, it is
// taken as the answer.
constexpr int kMaxChainRequests = 10;
// How often a final 301/302 answer may start a new chain for its location.
constexpr int kMaxFollowUpChains = 3;

std::string Join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
}

std::string EscapeDots(std::string_view domain) {
    std::string out;
    for (char c : domain) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

std::unique_ptr<RE2> Compile(const std::string& expr) {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);  // any byte is a character, as in the links themselves
    opts.set_log_errors(false);
    return std::make_unique<RE2>(expr, opts);
}

struct Patterns {
    // The domain's dots stand for any character here, as the shop links have always been matched.
    std::unique_ptr<RE2> taobao_shop = Compile(Join({"^http[s]{0,1}://shop(.+).", kTaobaoMainDomain, "/*"}));
    std::unique_ptr<RE2> tmall_shop_page = Compile(Join({"^http[s]{0,1}://(.+).", kTmallMainDomain, "/shop/*"}));
    // The shop name lies inside the host, right before the Tmall domain at the end of the host, so that
    // a Tmall address in the query of another link is never taken for the shop.
    std::unique_ptr<RE2> tmall_shop =
        Compile(Join({"^https?://([^/?#@:\\\\]+)\\.", EscapeDots(kTmallMainDomain), "(?::[0-9]*)?(?:[/?#\\\\]|$)"}));
};

const Patterns& Re() {
    static const Patterns patterns;
    return patterns;
}

ShopLink Extract(const std::string& final_link) {
    ShopLink out{final_link, ""};
    std::string group;
    if (RE2::PartialMatch(final_link, *Re().taobao_shop, &group)) {
        out.shop_id = group;
        out.shop_url = Join({"https://shop", group, ".", kTaobaoMainDomain});
    }
    if (RE2::PartialMatch(out.shop_url, *Re().tmall_shop, &group)) {
        out.shop_id = group;
        out.shop_url = Join({"https://", group, ".", kTmallMainDomain});
    }
    return out;
}

// ---- libcurl helpers -----------------------------------------------------------------------------

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string UrlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
    std::string out(text);
    curl_free(text);
    return out;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Header values come from the browser; a line break or NUL would start another header.
std::string OneLine(const std::string& value) {
    return value.substr(0, value.find_first_of(std::string_view("\r\n\0", 3)));
}

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// What the answer's headers say. The decision needs nothing else, so the transfer ends at the blank line
// that closes the final answer's headers: an answer whose body is slow or never comes still counts.
struct HeaderState {
    long status = 0;
    std::optional<std::string> location;
    std::optional<std::string> url_hash;
    bool complete = false;  // the final answer's headers have all arrived
};

size_t OnHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* state = static_cast<HeaderState*>(userdata);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A status line starts an answer; an interim (1xx) one is followed by the final one.
        *state = {};
        const auto space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4) {
            const std::string_view code = line.substr(space + 1, 3);
            if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                state->status = std::stol(std::string(code));
            }
        }
        return n;
    }
    if (Trim(line).empty()) {
        if (state->status < 200) return n;
        state->complete = true;
        return 0;  // ends the transfer here; the caller takes this stop as success
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string name = Lower(std::string(Trim(line.substr(0, colon))));
    const std::string value(Trim(line.substr(colon + 1)));
    if (name == "location" && !state->location) state->location = value;
    if (name == "url-hash" && !state->url_hash) state->url_hash = value;
    return n;
}

size_t DiscardBody(char*, size_t, size_t, void*) {
    return 0;  // the body is never read (the headers end the transfer before it)
}

int CheckCancel(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* cancel = static_cast<const std::atomic<bool>*>(userdata);
    return cancel != nullptr && cancel->load() ? 1 : 0;
}

struct Answer {
    long status = 0;
    std::string location;
    std::string url_hash;
};

class Client {
  public:
    explicit Client(const ShopLinkTransport& transport) : transport_(transport) {
        GlobalInit();
        curl_.reset(curl_easy_init());
        for (const std::string& entry : transport_.connect_to) {
            curl_slist* next = curl_slist_append(connect_to_.get(), entry.c_str());
            if (next != nullptr) {
                connect_to_.release();
                connect_to_.reset(next);
            }
        }
    }

    // One GET of `url`, redirects not followed.
    util::Result<Answer> Get(const std::string& url, const std::string& cookie, const std::string& user_agent) {
        CURL* c = curl_.get();
        if (c == nullptr) return util::Fail("curl_easy_init failed");
        curl_easy_reset(c);

        Slist headers;
        auto add = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(headers.get(), line.c_str());
            if (next != nullptr) {
                headers.release();
                headers.reset(next);
            }
        };
        if (!cookie.empty()) add("cookie: " + cookie);
        if (!user_agent.empty()) add("user-agent: " + user_agent);
        add("priority: u=0, i");
        add(R"(sec-ch-ua: "Microsoft Edge";v="129", "Not=A?Brand";v="8", "Chromium";v="129")");
        add("sec-ch-ua-mobile: ?0");
        add("sec-fetch-dest: document");
        add("sec-fetch-mode: navigate");
        add("sec-fetch-site: none");
        add("sec-fetch-user: ?1");
        add("upgrade-insecure-requests: 1");

        char error[CURL_ERROR_SIZE] = {0};
        HeaderState state;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(transport_.timeout.count()));
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
        // A proxy's own answer to CONNECT is no answer of the platform.
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, CheckCancel);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, transport_.cancel);
        if (connect_to_) {
            curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to_.get());
            curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        }
        curl_blob ca{};
        if (!transport_.ca_pem.empty()) {
            ca.data = const_cast<char*>(transport_.ca_pem.data());
            ca.len = transport_.ca_pem.size();
            ca.flags = CURL_BLOB_COPY;
            curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
        }

        CURLcode rc = curl_easy_perform(c);
        // The handle outlives this call's header list, error buffer and header state.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && state.complete)) {
            return util::Fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
        }
        return Answer{state.status, state.location.value_or(""), state.url_hash.value_or("")};
    }

  private:
    const ShopLinkTransport& transport_;
    Easy curl_;
    Slist connect_to_;
};

bool IsRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool SameHostOrSubdomain(const std::string& host, const std::string& first) {
    return host == first || (host.size() > first.size() && host.ends_with("." + first));
}

// Requests `link` (an http link as https) and follows its redirects. The cookie goes to https
// addresses of the first host and its subdomains, and never again once a redirect has left them.
util::Result<Answer> RequestChain(Client& client, const std::string& link, const std::string& cookie,
                                  const std::string& user_agent) {
    Url url(curl_url());
    if (!url) return util::Fail("curl_url failed");
    if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, link.c_str(), 0); uc != CURLUE_OK) {
        return util::Fail(std::string("invalid link: ") + curl_url_strerror(uc));
    }
    if (Lower(UrlPart(url.get(), CURLUPART_SCHEME)) == "http") curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0);
    const std::string first_host = Lower(UrlPart(url.get(), CURLUPART_HOST));
    const std::string safe_cookie = OneLine(cookie), safe_agent = OneLine(user_agent);

    bool cookie_allowed = true;
    for (int request = 1;; ++request) {
        std::string target = UrlPart(url.get(), CURLUPART_URL);
        cookie_allowed = cookie_allowed && Lower(UrlPart(url.get(), CURLUPART_SCHEME)) == "https" &&
                         SameHostOrSubdomain(Lower(UrlPart(url.get(), CURLUPART_HOST)), first_host);
        auto answer = client.Get(target, cookie_allowed ? safe_cookie : "", safe_agent);
        if (!answer) return answer;
        if (!IsRedirect(answer->status) || answer->location.empty() || request == kMaxChainRequests) return answer;
        if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, answer->location.c_str(), 0); uc != CURLUE_OK) {
            return util::Fail(std::string("invalid redirect location: ") + curl_url_strerror(uc));
        }
    }
}

util::Result<ShopLink> Resolve(Client& client, const std::string& link, const std::string& cookie,
                               const std::string& user_agent, int follow_ups) {
    std::string final_link = link;
    if (HasShopRedirectPrefix(link)) {
        auto answer = RequestChain(client, link, cookie, user_agent);
        if (!answer) return std::unexpected(answer.error());
        if (IsTaobaoShopUrl(answer->location)) {
            final_link = answer->location;
        } else if (!answer->url_hash.empty()) {
            final_link = answer->url_hash;
        } else if ((answer->status == 301 || answer->status == 302) && !answer->location.empty()) {
            if (follow_ups >= kMaxFollowUpChains) return util::Fail("too many redirects");
            return Resolve(client, answer->location, cookie, user_agent, follow_ups + 1);
        }
    }
    return Extract(final_link);
}

}  // namespace

const std::vector<std::string>& ShopRedirectPrefixes() {
    static const std::vector<std::string> prefixes = {
        Join({"http://", kTaobaoClickRedirectHost, "/"}),
        Join({"https://", kTaobaoClickRedirectHost, "/"}),
        Join({"https://", kTaobaoStoreRedirectHost, "/"}),
    };
    return prefixes;
}

bool HasShopRedirectPrefix(std::string_view link) {
    for (const std::string& p : ShopRedirectPrefixes()) {
        if (link.starts_with(p)) return true;
    }
    return false;
}

bool IsTaobaoShopUrl(std::string_view link) {
    return RE2::PartialMatch(link, *Re().taobao_shop) || RE2::PartialMatch(link, *Re().tmall_shop_page);
}

util::Result<ShopLink> GetTaobaoShopUrl(const std::string& link, const std::string& cookie,
                                        const std::string& user_agent, const ShopLinkTransport& transport) {
    if (!HasShopRedirectPrefix(link)) return Extract(link);
    Client client(transport);
    return Resolve(client, link, cookie, user_agent, 0);
}

int64_t RandInt(int64_t min, int64_t max) {
    if (max <= min || min < 0) return max;
    auto seed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::mt19937_64 gen(static_cast<uint64_t>(seed));
    return std::uniform_int_distribution<int64_t>(min, max - 1)(gen);
}

}  // namespace services
