#pragma once
// Client of the remote service: the session text handed over after each login, the session's auth data
// (whose userId owns every row the user creates) and the collection selectors, both cached.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "services/remote_base_url.h"
#include "util/error.h"
#include "util/json.h"

namespace services {

// Remote paths, appended to the base URL.
inline constexpr std::string_view kAuthGetPath = "/local/auth.get";
inline constexpr std::string_view kCollectSelectorsPath = "/collect_selectors.all?version=1.2.10";

// The base URL every remote call and the collector's "apiinfo" use: kRemoteBaseUrl unless a test has
// pointed the client elsewhere with SetRemoteBaseUrl.
std::string RemoteBaseUrl();
// Points the client at another service (tests use a fake on a port of their own). Refuses anything but
// https, or http on a loopback host; a trailing "/" is dropped.
util::Status SetRemoteBaseUrl(std::string_view url);
// Whether a base URL is acceptable: https, or http on 127.x.x.x, localhost or [::1]; no query or fragment.
bool IsAcceptableRemoteBaseUrl(std::string_view url);

// AuthDataLock guards ZqSession, ZqSessionGeneration, AuthData and CollectSelectors: each is read and
// replaced whole under it, and it is never held during a remote request.
extern std::mutex AuthDataLock;
// The session text from the last login; empty before the first one.
extern std::string ZqSession;
// Counts replacements of ZqSession, so that a reply to a request sent with an older session is not stored.
extern uint64_t ZqSessionGeneration;
// The "data" object of the last stored "/local/auth.get" reply; null while there is none.
extern util::Json AuthData;
// The "data" object of the last stored selector reply; null while none was loaded.
extern util::Json CollectSelectors;

// Replaces the session text (an empty text as well). The caller then reloads the auth data, forced.
void SetZqSession(std::string session);
// The current session text.
std::string GetZqSession();

// The auth data: cleared (null) while the session is empty; the cached object unless forced or empty;
// otherwise fetched from "/local/auth.get". A failure keeps the cache. A reply to an older session than
// the current one is not stored; the call then gives the data cached for the current session.
util::Result<util::Json> ReloadAuthData(bool force);

// The signed-in user's id from the auth data (empty when there is none). With mustLogin an empty id
// fails with "没有登录用户信息".
util::Result<std::string> GetUserId(bool mustLogin);

// The selector set: the cached one (also when empty) unless forced or never loaded; otherwise fetched
// from the selector path, with the session header even when the session is empty. A failure keeps the
// cache; a reply to an older session is not stored, as for the auth data.
util::Result<util::Json> ReloadAllCollectSelectors(bool force);

// The two selector objects for a platform and task type; null when the pair does not exist, an empty
// object for a key the set lacks.
struct CollectSelectorPair {
    util::Json selectors;
    util::Json selectors1;
};
util::Result<CollectSelectorPair> GetCollectSelectors(std::string_view platform, int64_t taskType);

}  // namespace services
