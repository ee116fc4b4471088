#pragma once
// Finds where a redirect-style shop link on a Taobao result page leads, and the shop id and the shop's
// own address in that answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace services {

// How requests to the platform are made. The defaults are the program's; tests point the requests at
// a loopback server through connect_to and trust its certificate through ca_pem.
struct ShopLinkTransport {
    std::chrono::milliseconds timeout{20000};   // for each request
    std::vector<std::string> connect_to;        // libcurl CONNECT_TO entries; empty: the real hosts
    std::string ca_pem;                         // certificates to trust instead of the system's; empty: system
    const std::atomic<bool>* cancel = nullptr;  // when it turns true, a request in flight is abandoned
};

struct ShopLink {
    std::string shop_url;
    std::string shop_id;
};

// The link prefixes that mark a redirect-style shop link, in the order they are tested.
const std::vector<std::string>& ShopRedirectPrefixes();
bool HasShopRedirectPrefix(std::string_view link);

// True for a Taobao shop address or a Tmall shop page address.
bool IsTaobaoShopUrl(std::string_view link);

// The shop link and shop id of a link: a redirect link is first asked where it leads (the cookie goes
// only to https addresses of the link's own host and its subdomains). A link with no shop form comes
// back as it is with an empty shop id. Fails with the request's or the link's error.
util::Result<ShopLink> GetTaobaoShopUrl(const std::string& link, const std::string& cookie,
                                        const std::string& user_agent, const ShopLinkTransport& transport = {});

// max when max <= min or min < 0, else a uniformly drawn integer from min to max - 1.
int64_t RandInt(int64_t min, int64_t max);

}  // namespace services
