/*
 * Keeps the remote service client's shared state: the session text with a generation counter, plus
 * cached auth data and a cached selector set, all guarded by AuthDataLock. A second lock guards
 * the base URL override. Each reload copies the session and generation under the lock, then
 * releases it for the request made through FetchData. Afterwards it locks again and stores the
 * reply only if the generation is unchanged. GetUserId and GetCollectSelectors read through these
 * caches without forcing a reload.
 */
#include "services/remote_client.h"

#include "httpbase/http_request.h"
#include "util/convert.h"

namespace services {

std::mutex AuthDataLock;
std::string ZqSession;
// Raised on every SetZqSession call, even when the new text equals the old one.
uint64_t ZqSessionGeneration = 0;
util::Json AuthData;
util::Json CollectSelectors;

namespace {

// Guards remote_base_override.
std::mutex remote_base_lock;
// Empty means kRemoteBaseUrl is used.
std::string remote_base_override;

std::string_view TrimTrailingSlashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

bool IsLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as four decimal parts.
    if (!host.starts_with("127.")) return false;
    int parts = 2, digits = 0;  // "127" and the part being read
    for (char c : host.substr(4)) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return parts == 4 && digits > 0;
}

// Asks one remote path with the given session; the reply's "data" read leniently as an object.
util::Result<util::Json> FetchData(std::string_view path, const std::string& session) {
    // Posts a JSON null body with the session in the Zq-Session header.
    auto reply =
        httpbase::HttpJsonPostBase(RemoteBaseUrl() + std::string(path), util::Json(nullptr), {{"Zq-Session", session}});
    if (!reply.ok()) return util::Fail(reply.error());
    return util::ToObject(util::Member(*reply.object, "data"));
}

struct SelectorKeys {
    std::string_view platform;
    int64_t type;
    std::string_view first;
    std::string_view second;
};

// Selector keys by platform and task type: keyword search 0, shop search 1, and the SKU keys for the
// SKUs of a goods row (2), a SKU task item (3) and a comment task item (4).
constexpr SelectorKeys kSelectorKeys[] = {
    {"taobao", 0, "taobao-0", "taobao-0-1"},
    {"taobao", 1, "taobao-1", "taobao-1-1"},
    {"taobao", 2, "taobao-sku", "taobao-sku-1"},
    {"taobao", 3, "taobao-sku", "taobao-sku-1"},
    {"taobao", 4, "taobao-sku", "taobao-sku-1"},
    {"tmall", 0, "tmall-0", "tmall-0-1"},
    {"tmall", 1, "tmall-1", "tmall-1-1"},
    {"tmall", 2, "tmall-sku", "tmall-sku-1"},
    {"tmall", 3, "tmall-sku", "tmall-sku-1"},
    {"tmall", 4, "tmall-sku", "tmall-sku-1"},
    {"jd", 0, "jd-0", "jd-0-1"},
    {"jd", 1, "jd-1", "jd-1-1"},
    {"jd", 2, "jd-sku", "jd-sku-1"},
    {"jd", 3, "jd-sku", "jd-sku-1"},
    {"jd", 4, "jd-sku", "jd-sku-1"},
    {"douyin", 2, "douyin-sku", "douyin-sku-1"},
    {"douyin", 3, "douyin-sku", "douyin-sku-1"},
    {"douyin", 4, "douyin-sku", "douyin-sku-1"},
};

}  // namespace

bool IsAcceptableRemoteBaseUrl(std::string_view url) {
    url = TrimTrailingSlashes(url);
    bool https = url.starts_with("https://");
    if (!https && !url.starts_with("http://")) return false;
    std::string_view rest = url.substr(https ? 8 : 7);
    for (char c : rest)
        if (c == '?' || c == '#' || c == '@' || c == ' ' || c == '"' || c == '\\' ||
            static_cast<unsigned char>(c) < 0x20)
            return false;
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty()) return false;
    // Any https host is accepted; only http is limited to loopback hosts.
    if (https) return true;
    std::string_view host = authority;
    if (host.starts_with("[")) {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view after = host.substr(close + 1);
        // The brackets stay on the host so that it compares equal to "[::1]"; anything after "]"
        // must be a port.
        host = host.substr(0, close + 1);
        if (!after.empty() && !after.starts_with(":")) return false;
    } else {
        host = host.substr(0, host.find(':'));
    }
    return IsLoopbackHost(host);
}

std::string RemoteBaseUrl() {
    std::lock_guard lock(remote_base_lock);
    return remote_base_override.empty() ? std::string(kRemoteBaseUrl) : remote_base_override;
}

util::Status SetRemoteBaseUrl(std::string_view url) {
    if (!IsAcceptableRemoteBaseUrl(url)) return util::Fail("unacceptable remote base URL \"" + std::string(url) + "\"");
    std::lock_guard lock(remote_base_lock);
    // Stored without a trailing slash, so that appending a path that starts with "/" gives a
    // single slash.
    remote_base_override = TrimTrailingSlashes(url);
    return {};
}

void SetZqSession(std::string session) {
    std::lock_guard lock(AuthDataLock);
    ZqSession = std::move(session);
    ++ZqSessionGeneration;
}

std::string GetZqSession() {
    std::lock_guard lock(AuthDataLock);
    return ZqSession;
}

util::Result<util::Json> ReloadAuthData(bool force) {
    std::string session;
    uint64_t generation = 0;
    {
        std::lock_guard lock(AuthDataLock);
        // An empty session clears the cache and returns null without making any request.
        if (ZqSession.empty()) {
            AuthData = nullptr;
            return util::Json(nullptr);
        }
        // Only a non-empty object counts as a cache hit; an empty object is fetched again.
        if (!force && AuthData.is_object() && !AuthData.empty()) return AuthData;
        session = ZqSession;
        generation = ZqSessionGeneration;
    }
    auto data = FetchData(kAuthGetPath, session);
    if (!data) return data;
    std::lock_guard lock(AuthDataLock);
    // A newer login happened while the request was out: its data is the one that counts.
    if (generation != ZqSessionGeneration) return AuthData;
    AuthData = *data;
    return AuthData;
}

util::Result<std::string> GetUserId(bool mustLogin) {
    auto data = ReloadAuthData(false);
    if (!data) return util::Fail(data.error().message);
    std::string id = util::ToText(util::Member(*data, "userId"));
    if (mustLogin && id.empty()) return util::Fail("没有登录用户信息");
    return id;
}

util::Result<util::Json> ReloadAllCollectSelectors(bool force) {
    std::string session;
    uint64_t generation = 0;
    {
        std::lock_guard lock(AuthDataLock);
        // A null cache means never loaded, and an empty object counts as loaded. No session check
        // is made here, so an empty session is still sent.
        if (!force && !CollectSelectors.is_null()) return CollectSelectors;
        session = ZqSession;
        generation = ZqSessionGeneration;
    }
    auto data = FetchData(kCollectSelectorsPath, session);
    if (!data) return data;
    std::lock_guard lock(AuthDataLock);
    if (generation != ZqSessionGeneration) return CollectSelectors;
    CollectSelectors = *data;
    return CollectSelectors;
}

util::Result<CollectSelectorPair> GetCollectSelectors(std::string_view platform, int64_t taskType) {
    auto set = ReloadAllCollectSelectors(false);
    if (!set) return util::Fail(set.error().message);
    // The first entry that matches both platform and type is used. Douyin has no entries for types
    // 0 and 1, so those get the default pair, whose members are null.
    for (const auto& k : kSelectorKeys) {
        if (k.platform != platform || k.type != taskType) continue;
        return CollectSelectorPair{util::ToObject(util::Member(*set, k.first)),
                                   util::ToObject(util::Member(*set, k.second))};
    }
    return CollectSelectorPair{};
}

}  // namespace services
