/*
 * Tests for GetTaobaoShopUrl, which takes a link, a cookie, a user agent and a transport, and
 * gives back a shop URL and shop id or an error, along with tests for its helpers IsTaobaoShopUrl,
 * HasShopRedirectPrefix and RandInt. ScriptedPlatform puts a fake TLS server (PlatformServer) in
 * front of a map of scripted replies and builds a transport that routes the test host names to
 * that server and trusts its certificate. Each test then reads back the requests the server
 * recorded to check redirect following, which headers were sent, where the cookie went, the
 * redirect limits and which links are never fetched at all.
 */
#include "services/shop_link.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "fakes/platform_server.h"

namespace {

using fakes::PlatformReply;
using fakes::PlatformRequest;
using fakes::PlatformServer;
using services::GetTaobaoShopUrl;
using services::ShopLinkTransport;

// Host names the fake servers are built with. other.example lies outside the taobao hosts, so a
// redirect chain can leave them and come back.
const std::vector<std::string> kHostNames = {
    "taobao.com", "*.taobao.com", "*.simba.taobao.com", "*.click.simba.taobao.com",
    "tmall.com",  "*.tmall.com",  "other.example"};

// Script keys are host plus target with no scheme, so this link is looked up as
// "click.simba.taobao.com/cc_im?p=x&s=1". Cases that find no shop expect this same link back as
// shop_url.
const char kClick[] = "https://click.simba.taobao.com/cc_im?p=x&s=1";
const char kCookie[] = "t=abc; _tb_token_=tok";
const char kAgent[] = "Mozilla/5.0 Test";

// A reply with one Location header and an empty body.
PlatformReply Redirect(int status, std::string location) {
    return {status, {{"Location", std::move(location)}}, "", false};
}

// A 200 reply with a small body that carries one chosen header, so a test can check which header
// the answer is read from.
PlatformReply WithHeader(std::string name, std::string value) {
    return {200, {{std::move(name), std::move(value)}}, "<html></html>", false};
}

// A scripted platform: answers by host + target, 404 for anything else.
class ScriptedPlatform {
  public:
    // The lambda reads script_ through this. script_ is declared before server_, so the map is
    // built before the server that can call the lambda exists.
    explicit ScriptedPlatform(std::map<std::string, PlatformReply> script)
        : script_(std::move(script)), server_(kHostNames, [this](const PlatformRequest& r) {
              auto it = script_.find(r.host + r.target);
              return it != script_.end() ? it->second : PlatformReply{404, {}, "", false};
          }) {}

    // connect_to sends the test host names to the fake server and ca_pem makes its certificate
    // trusted. The default time-out is 20 s.
    ShopLinkTransport Transport(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        ShopLinkTransport t;
        t.timeout = timeout;
        t.connect_to = server_.ConnectTo();
        t.ca_pem = server_.CertificatePem();
        return t;
    }
    std::vector<PlatformRequest> Requests() const { return server_.Requests(); }

  private:
    std::map<std::string, PlatformReply> script_;
    PlatformServer server_;
};

// One case: a reply to the store page, and the shop_url and shop_id expected from it. An empty
// shop_id means no shop was found.
struct AnswerCase {
    const char* what;
    PlatformReply answer;  // of the store page the click link redirects to
    std::string shop_url;
    std::string shop_id;
};

TEST(ShopLink, FinalAnswerDecidesTheShop) {
    const AnswerCase cases[] = {
        {"taobao shop location", WithHeader("Location", "https://shop123.taobao.com/"), "https://shop123.taobao.com",
         "123"},
        {"tmall shop page location", WithHeader("Location", "https://abc.tmall.com/shop/view_shop.htm?id=1"),
         "https://abc.tmall.com", "abc"},
        {"url-hash header", WithHeader("url-hash", "https://shop456.taobao.com/index.htm"),
         "https://shop456.taobao.com", "456"},
        {"tmall host alone is no shop page", WithHeader("Location", "https://abc.tmall.com/"), kClick, ""},
        {"header names in any case", WithHeader("URL-Hash", "https://shop457.taobao.com/"), "https://shop457.taobao.com",
         "457"},
        {"location wins over url-hash",
         PlatformReply{
             200, {{"Location", "https://shop1.taobao.com/"}, {"url-hash", "https://shop2.taobao.com/"}}, "", false},
         "https://shop1.taobao.com", "1"},
        {"plain page", PlatformReply{}, kClick, ""},
    };
    // The headers decide: an answer whose body stalls after its headers gives the same result, long
    // before the request's time-out.
    for (bool stall : {false, true}) {
        // Each case gets a fresh platform, so the request count below covers that case alone.
        for (const AnswerCase& c : cases) {
            PlatformReply redirect = Redirect(302, "https://store.taobao.com/shop/view_shop.htm?u=7");
            PlatformReply answer = c.answer;
            // Both the redirect and the answer stall after their headers. An empty body is filled
            // in first so that there is a body to stall on.
            if (stall) {
                for (PlatformReply* r : {&redirect, &answer}) {
                    r->stall_body = true;
                    if (r->body.empty()) r->body = "<html>moved</html>";
                }
            }
            ScriptedPlatform platform({
                {"click.simba.taobao.com/cc_im?p=x&s=1", redirect},
                {"store.taobao.com/shop/view_shop.htm?u=7", answer},
            });
            // With a 10 s time-out, a stalled case can only pass if the result is taken from the
            // headers alone.
            auto got = GetTaobaoShopUrl(kClick, kCookie, kAgent, platform.Transport(std::chrono::seconds(10)));
            ASSERT_TRUE(got) << c.what << (stall ? " (stalled body): " : ": ") << got.error().message;
            EXPECT_EQ(got->shop_url, c.shop_url) << c.what << (stall ? " (stalled body)" : "");
            EXPECT_EQ(got->shop_id, c.shop_id) << c.what << (stall ? " (stalled body)" : "");
            // Exactly two requests, the click link and the store page, so the answer's own
            // Location is read but never fetched.
            EXPECT_EQ(platform.Requests().size(), 2u) << c.what << (stall ? " (stalled body)" : "");
        }
    }
}

TEST(ShopLink, RequestHeadersAndHttpLinkAsHttps) {
    // Because keys have no scheme, the http link below still finds this entry.
    ScriptedPlatform platform({{"click.simba.taobao.com/a", WithHeader("url-hash", "https://shop9.taobao.com/")}});
    // The cookie carries a CRLF and an extra header line. The checks below expect the cookie
    // header to equal kCookie and no x-injected header to reach the server.
    auto got = GetTaobaoShopUrl("http://click.simba.taobao.com/a", std::string(kCookie) + "\r\nx-injected: 1", kAgent,
                                platform.Transport());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->shop_id, "9");

    auto requests = platform.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const PlatformRequest& r = requests[0];
    // The link was http, yet the request went out over TLS.
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.Header("cookie"), kCookie);
    EXPECT_FALSE(r.HasHeader("x-injected"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"cookie", kCookie},
        {"user-agent", kAgent},
        {"priority", "u=0, i"},
        {"sec-ch-ua", R"("Microsoft Edge";v="129", "Not=A?Brand";v="8", "Chromium";v="129")"},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-fetch-dest", "document"},
        {"sec-fetch-mode", "navigate"},
        {"sec-fetch-site", "none"},
        {"sec-fetch-user", "?1"},
        {"upgrade-insecure-requests", "1"},
    };
    // Keeps only the expected headers, in the order the request carried them, so the comparison
    // checks both their values and their order and ignores every other header.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : r.headers) {
        for (const auto& e : expected) {
            if (h.first == e.first) ours.push_back(h);
        }
    }
    EXPECT_EQ(ours, expected);
}

// The cookie goes to https addresses of the first host and its subdomains, and stops for good once a
// redirect has left them; the other headers go everywhere.
TEST(ShopLink, CookieStaysWithTheFirstHost) {
    // Step 1 redirects to a relative path on the same host. Step 2 goes to a subdomain, step 3
    // leaves for other.example, and step 4 comes back to the first host.
    ScriptedPlatform platform({
        {"click.simba.taobao.com/1", Redirect(302, "/2")},
        {"click.simba.taobao.com/2", Redirect(301, "https://sub.click.simba.taobao.com/3")},
        {"sub.click.simba.taobao.com/3", Redirect(307, "https://other.example/4")},
        {"other.example/4", Redirect(302, "https://click.simba.taobao.com/5")},
        {"click.simba.taobao.com/5", WithHeader("Location", "https://shop77.taobao.com/")},
    });
    auto got = GetTaobaoShopUrl("https://click.simba.taobao.com/1", kCookie, kAgent, platform.Transport());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->shop_id, "77");

    auto requests = platform.Requests();
    ASSERT_EQ(requests.size(), 5u);
    // The cookie is sent for steps 1 to 3 only. Coming back to the first host at step 5 does not
    // bring it back.
    const bool cookie_expected[] = {true, true, true, false, false};
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].HasHeader("cookie"), cookie_expected[i]) << requests[i].host << requests[i].target;
        EXPECT_EQ(requests[i].Header("user-agent"), kAgent);
    }
}

TEST(ShopLink, NoCookieOverPlainHttpRedirect) {
    // Same host, but a plain http target. The cookie is dropped even though the host did not
    // change.
    ScriptedPlatform platform({
        {"click.simba.taobao.com/1", Redirect(302, "http://click.simba.taobao.com/2")},
        {"click.simba.taobao.com/2", WithHeader("url-hash", "https://shop5.taobao.com/")},
    });
    auto got = GetTaobaoShopUrl("https://click.simba.taobao.com/1", kCookie, kAgent, platform.Transport());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->shop_id, "5");
    auto requests = platform.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].HasHeader("cookie"));
    EXPECT_FALSE(requests[1].tls);
    EXPECT_FALSE(requests[1].HasHeader("cookie"));
}

// A chain is cut after ten requests; a final 301/302 starts a new chain for its location, a bounded
// number of times, and then the link fails.
TEST(ShopLink, RedirectLoopEndsWithAnError) {
    ScriptedPlatform platform({{"click.simba.taobao.com/loop", Redirect(302, "https://click.simba.taobao.com/loop")}});
    auto got = GetTaobaoShopUrl("https://click.simba.taobao.com/loop", kCookie, kAgent, platform.Transport());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "too many redirects");
    // Forty requests at ten per chain: the looping link is tried in four chains before "too many
    // redirects".
    EXPECT_EQ(platform.Requests().size(), 40u);
}

TEST(ShopLink, TenthRedirectIsTheAnswer) {
    std::map<std::string, PlatformReply> script;
    for (int i = 1; i <= 10; ++i) {
        script["click.simba.taobao.com/" + std::to_string(i)] =
            Redirect(302, "https://click.simba.taobao.com/" + std::to_string(i + 1));
    }
    // This overwrites the /10 entry set in the loop, so the chain is /1 to /10 and the tenth
    // reply's Location is the answer without an eleventh request.
    script["click.simba.taobao.com/10"] = Redirect(302, "https://shop31.taobao.com/");
    ScriptedPlatform platform(script);
    auto got = GetTaobaoShopUrl("https://click.simba.taobao.com/1", kCookie, kAgent, platform.Transport());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->shop_id, "31");
    EXPECT_EQ(platform.Requests().size(), 10u);
}

// A final 302 whose location is a redirect link of its own is resolved again.
TEST(ShopLink, FinalRedirectIsResolvedAgain) {
    std::map<std::string, PlatformReply> script;
    for (int i = 1; i <= 10; ++i) {
        script["click.simba.taobao.com/" + std::to_string(i)] =
            Redirect(302, "https://click.simba.taobao.com/" + std::to_string(i + 1));
    }
    // The tenth reply redirects to a store page that is fetched as the start of a new chain. That
    // makes eleven requests in all: ten in the chain and one more.
    script["click.simba.taobao.com/10"] = Redirect(302, "https://store.taobao.com/s");
    script["store.taobao.com/s"] = WithHeader("url-hash", "https://shop8.taobao.com/");
    ScriptedPlatform platform(script);
    auto got = GetTaobaoShopUrl("https://click.simba.taobao.com/1", kCookie, kAgent, platform.Transport());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->shop_id, "8");
    EXPECT_EQ(platform.Requests().size(), 11u);
}

TEST(ShopLink, FailuresBecomeErrors) {
    // Every reply stalls its body. With a 2 s time-out, the error message is expected to mention
    // "time".
    PlatformServer hanging(kHostNames, [](const PlatformRequest&) { return PlatformReply{200, {}, "", true}; });
    ShopLinkTransport t;
    t.timeout = std::chrono::seconds(2);
    t.connect_to = hanging.ConnectTo();
    t.ca_pem = hanging.CertificatePem();
    auto hung = GetTaobaoShopUrl(kClick, kCookie, kAgent, t);
    ASSERT_FALSE(hung);
    EXPECT_NE(hung.error().message.find("time"), std::string::npos) << hung.error().message;

    // A certificate nobody vouches for.
    ShopLinkTransport untrusted = t;
    // A certificate from another PlatformServer instance. The transport trusts only that one, so
    // the hanging server's certificate fails verification.
    untrusted.ca_pem = PlatformServer(kHostNames, {}).CertificatePem();
    auto bad_cert = GetTaobaoShopUrl(kClick, kCookie, kAgent, untrusted);
    EXPECT_FALSE(bad_cert);

    ShopLinkTransport closed;
    // A default transport routed to port 1 on loopback, which nothing answers. Only a non-empty
    // error message is required.
    closed.connect_to = {":443:127.0.0.1:1"};
    auto refused = GetTaobaoShopUrl(kClick, kCookie, kAgent, closed);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message.empty());

    // A space in the path gives an error starting with "invalid link".
    auto unparsable = GetTaobaoShopUrl("https://click.simba.taobao.com/a b", kCookie, kAgent, closed);
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().message.starts_with("invalid link")) << unparsable.error().message;
}

TEST(ShopLink, OtherLinksAreNeverRequested) {
    // Both ports lead to port 1 on loopback, so any request would fail. A successful result in
    // each case shows the link was resolved without fetching anything.
    ShopLinkTransport nowhere;
    nowhere.connect_to = {":443:127.0.0.1:1", ":80:127.0.0.1:1"};
    struct Case {
        std::string link, shop_url, shop_id;
    };
    // Shop links come back as an https origin without path, query or port, with the shop id taken
    // from the host name. Links that are not shops come back unchanged with an empty id, and the
    // empty link gives empty fields.
    const Case cases[] = {
        {"", "", ""},
        {"https://shop123.taobao.com/", "https://shop123.taobao.com", "123"},
        {"http://shop123.taobao.com/index.htm?spm=1", "https://shop123.taobao.com", "123"},
        {"https://abc.tmall.com/shop/view_shop.htm", "https://abc.tmall.com", "abc"},
        {"https://abc.tmall.com", "https://abc.tmall.com", "abc"},
        {"https://xyz.tmall.com:443/", "https://xyz.tmall.com", "xyz"},
        // A Tmall address in the query of another link is no shop.
        {"https://s.click.taobao.com/t?e=1&u=https://detail.tmall.com/item.htm",
         "https://s.click.taobao.com/t?e=1&u=https://detail.tmall.com/item.htm", ""},
        {"https://abcXtmall.com/", "https://abcXtmall.com/", ""},
        {"https://item.taobao.com/item.htm?id=1", "https://item.taobao.com/item.htm?id=1", ""},
        // The click host over plain http without the path slash has no redirect prefix.
        {"http://click.simba.taobao.com", "http://click.simba.taobao.com", ""},
    };
    for (const Case& c : cases) {
        auto got = GetTaobaoShopUrl(c.link, kCookie, kAgent, nowhere);
        ASSERT_TRUE(got) << c.link << ": " << got.error().message;
        EXPECT_EQ(got->shop_url, c.shop_url) << c.link;
        EXPECT_EQ(got->shop_id, c.shop_id) << c.link;
    }
}

TEST(ShopLink, ShopLinkRecognition) {
    // A tmall host counts as a shop only with a /shop/ path; the bare host root does not.
    const std::pair<const char*, bool> cases[] = {
        {"https://shop123.taobao.com/", true},  {"http://shop1.taobao.com", true},
        {"https://abc.tmall.com/shop/x", true}, {"https://abc.tmall.com/", false},
        {"https://item.taobao.com/", false},    {"", false},
    };
    for (const auto& [link, shop] : cases) EXPECT_EQ(services::IsTaobaoShopUrl(link), shop) << link;
    // The click host passes over plain http, but the store page prefix needs https.
    EXPECT_TRUE(services::HasShopRedirectPrefix("http://click.simba.taobao.com/x"));
    EXPECT_TRUE(services::HasShopRedirectPrefix("https://store.taobao.com/shop/view_shop.htm"));
    EXPECT_FALSE(services::HasShopRedirectPrefix("http://store.taobao.com/shop/view_shop.htm"));
}

TEST(ShopLink, RandIntRange) {
    // Equal bounds give that bound. For (-1, 3) and (9, 2) the expected result is the second
    // argument.
    EXPECT_EQ(services::RandInt(5, 5), 5);
    EXPECT_EQ(services::RandInt(-1, 3), 3);
    EXPECT_EQ(services::RandInt(9, 2), 2);
    std::set<int64_t> drawn;
    // In 2000 draws from (20, 30), each value lies in the half-open range [20, 30), and more than
    // one distinct value must appear.
    for (int i = 0; i < 2000; ++i) {
        int64_t v = services::RandInt(20, 30);
        ASSERT_GE(v, 20);
        ASSERT_LT(v, 30);
        drawn.insert(v);
    }
    EXPECT_GT(drawn.size(), 1u);
}

}  // namespace
