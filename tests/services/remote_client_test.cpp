/*
 * Exercises the remote client against the suite's fake service: how the cached login data and the
 * selector set are loaded, reused, kept when a reload fails and cleared, and which base URLs the
 * client accepts. Every fixture test starts with the fake reset and the session, auth data and
 * selector set emptied, so the request counts read through Sent begin at zero. Tests steer the
 * fake's replies with Script and Control and read what the client sent with Requests.
 */
#include "services/remote_client.h"

#include <gtest/gtest.h>

#include "services/remote_test_support.h"

namespace {

using services_test::kAuthTarget;
using services_test::kDemoUserId;
using services_test::kSelectorTarget;
using util::Json;

// Gives the shared fixture, with its per-test reset, a local name for these tests.
class RemoteClient : public services_test::RemoteClientTest {};

// With no session stored, GetUserId(true) fails with the no-login message, GetUserId(false)
// succeeds with an empty id, and even a forced reload returns null without sending anything.
TEST_F(RemoteClient, BeforeAnyLoginNothingIsAsked) {
    {
        // Stale data is planted under AuthDataLock, the lock the fixture also takes for this
        // state, so the test can show that a look without a session discards it.
        std::lock_guard lock(services::AuthDataLock);
        services::AuthData = Json{{"userId", "left-over"}};
    }
    auto must = services::GetUserId(true);
    ASSERT_FALSE(must);
    EXPECT_EQ(must.error().message, "没有登录用户信息");
    auto may = services::GetUserId(false);
    ASSERT_TRUE(may);
    EXPECT_EQ(*may, "");
    // Forced or not, a reload without a session succeeds with null and asks nothing.
    auto forced = services::ReloadAuthData(true);
    ASSERT_TRUE(forced);
    EXPECT_TRUE(forced->is_null());
    EXPECT_EQ(Sent(kAuthTarget), 0u);
    // AuthData is read under the same lock as it was written.
    std::lock_guard lock(services::AuthDataLock);
    EXPECT_TRUE(services::AuthData.is_null());
}

// After a login the forced reload asks with the new session and the body null; later lookups use the
// cache until the next forced reload.
TEST_F(RemoteClient, ForcedReloadThenCache) {
    std::string session = fake_->NewSession();
    services::SetZqSession(session);
    EXPECT_EQ(services::GetZqSession(), session);
    // The forced reload must reach the fake and come back with the demo account and the session it
    // was sent with.
    auto data = services::ReloadAuthData(true);
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ((*data)["userId"], kDemoUserId);
    EXPECT_EQ((*data)["sessionId"], session);

    // The request is a POST whose body is the JSON null dumped as text, carrying the session and a
    // JSON content type.
    auto sent = fake_->Requests(kAuthTarget);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["body"], "null");
    EXPECT_EQ(sent[0]["headers"].value("Zq-Session", ""), session);
    EXPECT_EQ(sent[0]["headers"].value("Content-Type", ""), "application/json");

    // Three lookups are served from the cache, so the count stays at one until the forced reload
    // below adds the second request.
    for (int i = 0; i < 3; ++i) {
        auto id = services::GetUserId(true);
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, kDemoUserId);
    }
    EXPECT_EQ(Sent(kAuthTarget), 1u);
    ASSERT_TRUE(services::ReloadAuthData(true));
    EXPECT_EQ(Sent(kAuthTarget), 2u);
}

// The "data" of a reply is read leniently; an empty result makes the next lazy lookup ask again.
TEST_F(RemoteClient, AuthDataReadLeniently) {
    services::SetZqSession(fake_->NewSession());
    struct Row {
        Json reply;
        Json expect;
    };
    // A reply without data or with non-object data yields an empty object, a string data is parsed
    // as JSON, and a missing errcode still counts as success.
    const Row rows[] = {
        {Json{{"errcode", 0}}, Json::object()},
        {Json{{"errcode", 0}, {"data", 12}}, Json::object()},
        {Json{{"errcode", 0}, {"data", R"({"userId":"u-text"})"}}, Json{{"userId", "u-text"}}},
        {Json{{"data", {{"userId", 42}}}}, Json{{"userId", 42}}},
    };
    for (const auto& r : rows) {
        fake_->Script({{"path", std::string(kAuthTarget)}, {"json", r.reply}});
        auto data = services::ReloadAuthData(true);
        ASSERT_TRUE(data) << data.error().message;
        EXPECT_EQ(*data, r.expect) << r.reply.dump();
    }
    // The last row left userId as the number 42, which GetUserId returns as the text "42".
    EXPECT_EQ(*services::GetUserId(true), "42");

    // A reply with no data leaves an empty object cached, which the next lookup treats as nothing
    // cached.
    fake_->Script({{"path", std::string(kAuthTarget)}, {"json", {{"errcode", 0}}}});
    ASSERT_TRUE(services::ReloadAuthData(true));
    size_t before = Sent(kAuthTarget);
    auto id = services::GetUserId(true);  // the cache is empty: asks again and finds the real user
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, kDemoUserId);
    // Exactly one more request: the lookup reloaded once and then had its answer.
    EXPECT_EQ(Sent(kAuthTarget), before + 1);
}

// A failed reload returns the service's text and leaves the earlier data in place.
TEST_F(RemoteClient, FailedReloadKeepsAuthData) {
    services::SetZqSession(fake_->NewSession());
    ASSERT_TRUE(services::ReloadAuthData(true));
    // The scripted error reply carries errcode 7 and a message, which the reload must pass back as
    // its error text.
    fake_->Script({{"path", std::string(kAuthTarget)}, {"json", {{"errcode", 7}, {"errmsg", "服务维护中"}}}});
    auto failed = services::ReloadAuthData(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "服务维护中");
    // The data from the first reload still answers lookups after the failure.
    EXPECT_EQ(*services::GetUserId(true), kDemoUserId);

    // An ended session: the service answers 401 with its envelope; the cache still stays.
    ASSERT_TRUE(fake_->Control("POST", "/__control/expire"));
    auto expired = services::ReloadAuthData(true);
    ASSERT_FALSE(expired);
    EXPECT_FALSE(expired.error().message.empty());
    EXPECT_EQ(*services::GetUserId(true), kDemoUserId);
}

// Once the fake marks the session as taken over, a reload stores the user id "none" with the same
// session, and GetUserId returns it as an id rather than failing.
TEST_F(RemoteClient, TakenOverSession) {
    std::string session = fake_->NewSession();
    services::SetZqSession(session);
    ASSERT_TRUE(services::ReloadAuthData(true));
    ASSERT_TRUE(fake_->Control("POST", "/__control/takeover", Json{{"session", session}}));
    auto data = services::ReloadAuthData(true);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["userId"], "none");
    EXPECT_EQ((*data)["sessionId"], session);
    EXPECT_EQ(*services::GetUserId(true), "none");
}

// An empty session (only stored before the first login) clears the cached data on the next look.
TEST_F(RemoteClient, EmptySessionClearsAuthData) {
    services::SetZqSession(fake_->NewSession());
    ASSERT_TRUE(services::ReloadAuthData(true));
    services::SetZqSession("");
    // Not forced and with an empty session, the reload returns null and sends nothing, which is
    // why the count below stays at the first login's one request.
    auto data = services::ReloadAuthData(false);
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->is_null());
    EXPECT_FALSE(services::GetUserId(true));
    EXPECT_EQ(Sent(kAuthTarget), 1u);
}

TEST_F(RemoteClient, SelectorLookup) {
    struct Row {
        const char* platform;
        int type;
        const char* first;  // nullptr: no pair
        const char* second;
    };
    // Other types map to "<platform>-<type>" keys, but the type whose keys end in "-sku" differs
    // by platform, and the second selector adds "-1"; an unlisted platform, a capitalised name, or
    // a type out of range or negative gives a pair of nulls, still as success.
    const Row rows[] = {
        {"taobao", 0, "taobao-0", "taobao-0-1"},
        {"taobao", 1, "taobao-1", "taobao-1-1"},
        {"taobao", 3, "taobao-sku", "taobao-sku-1"},
        {"tmall", 2, "tmall-sku", "tmall-sku-1"},
        {"jd", 1, "jd-1", "jd-1-1"},
        {"jd", 4, "jd-sku", "jd-sku-1"},
        {"douyin", 4, "douyin-sku", "douyin-sku-1"},
        {"douyin", 0, nullptr, nullptr},
        {"douyin", 1, nullptr, nullptr},
        {"pdd", 2, nullptr, nullptr},
        {"xiaohongshu", 3, nullptr, nullptr},
        {"taobao", 5, nullptr, nullptr},
        {"Taobao", 0, nullptr, nullptr},
        {"taobao", -1, nullptr, nullptr},
    };
    for (const auto& r : rows) {
        auto pair = services::GetCollectSelectors(r.platform, r.type);
        ASSERT_TRUE(pair) << pair.error().message;
        SCOPED_TRACE(std::string(r.platform) + " " + std::to_string(r.type));
        // A row with no names expects both selectors null rather than empty objects.
        if (!r.first) {
            EXPECT_TRUE(pair->selectors.is_null());
            EXPECT_TRUE(pair->selectors1.is_null());
        } else {
            EXPECT_EQ(pair->selectors.value("name", ""), r.first);
            EXPECT_EQ(pair->selectors1.value("name", ""), r.second);
        }
    }
    // Loaded once, on first need, with the session header even though no one is logged in.
    auto sent = fake_->Requests(kSelectorTarget);
    // One request serves every row, so the set was loaded on the first lookup and reused; the
    // session header is sent even while empty.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"], "null");
    ASSERT_TRUE(sent[0]["headers"].contains("Zq-Session")) << sent[0]["headers"].dump();
    EXPECT_EQ(sent[0]["headers"]["Zq-Session"], "");
}

// A set loaded empty stays in use: no further requests, and every pair is two empty objects. A key the
// set lacks gives an empty object, not none.
TEST_F(RemoteClient, EmptyAndPartialSelectorSets) {
    // The fake now hands out an empty selector set.
    ASSERT_TRUE(fake_->Control("POST", "/__control/selectors", Json::object()));
    auto set = services::ReloadAllCollectSelectors(true);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, Json::object());
    // Unlike empty auth data, an empty set counts as loaded: the lookups below send nothing more.
    for (int i = 0; i < 3; ++i) {
        auto pair = services::GetCollectSelectors("taobao", 0);
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->selectors, Json::object());
        EXPECT_EQ(pair->selectors1, Json::object());
    }
    EXPECT_EQ(Sent(kSelectorTarget), 1u);

    // One entry is an object and its partner a JSON string, which the client parses into an object
    // as well.
    ASSERT_TRUE(fake_->Control("POST", "/__control/selectors", Json(R"({"jd-0":{"k":1},"jd-0-1":"{\"k\":2}"})")));
    ASSERT_TRUE(services::ReloadAllCollectSelectors(true));
    auto jd = services::GetCollectSelectors("jd", 0);
    ASSERT_TRUE(jd);
    EXPECT_EQ(jd->selectors, (Json{{"k", 1}}));
    EXPECT_EQ(jd->selectors1, (Json{{"k", 2}}));
    // Keys absent from the set give empty objects, not nulls.
    auto jd_sku = services::GetCollectSelectors("jd", 2);
    ASSERT_TRUE(jd_sku);
    EXPECT_EQ(jd_sku->selectors, Json::object());
    EXPECT_EQ(jd_sku->selectors1, Json::object());
}

TEST_F(RemoteClient, FailedSelectorReloadKeepsSet) {
    // Not forced, this still loads, since SetUp left no set cached.
    ASSERT_TRUE(services::ReloadAllCollectSelectors(false));
    fake_->Script({{"path", "/collect_selectors.all"}, {"json", {{"errcode", 3}, {"errmsg", "版本过低"}}}});
    auto failed = services::ReloadAllCollectSelectors(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "版本过低");
    // The set loaded before the failed reload still answers.
    auto pair = services::GetCollectSelectors("tmall", 0);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->selectors.value("name", ""), "tmall-0");

    // Never loaded and the service fails: the lookup fails with its text and no selectors.
    {
        // The selector set is cleared under AuthDataLock, as SetUp does, so the next lookup has to
        // load it.
        std::lock_guard lock(services::AuthDataLock);
        services::CollectSelectors = nullptr;
    }
    // A 502 whose body is an array, not a map, makes the lookup fail, and that text becomes its
    // error.
    fake_->Script({{"path", "/collect_selectors.all"}, {"status", 502}, {"body", "[]"}});
    auto none = services::GetCollectSelectors("tmall", 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "返回的数据不是map格式");
}

// https is accepted for any host, plain http only for a loopback host; a host that merely begins
// with a loopback address, user info, other schemes, an empty host, a query or fragment, and the
// empty string are refused.
TEST(RemoteBaseUrl, AcceptedForms) {
    const std::pair<const char*, bool> rows[] = {
        {"https://api.example.com", true},
        {"https://api.example.com/", true},
        {"https://api.example.com:8443/v2", true},
        {"http://127.0.0.1:18700", true},
        {"http://127.1.2.3", true},
        {"http://localhost:9000", true},
        {"http://[::1]:8080", true},
        {"http://example.com", false},
        {"http://127.0.0.1.example.com", false},
        {"http://127.0.0.1@example.com", false},
        {"http://10.0.0.1", false},
        {"http://[::2]:80", false},
        {"ftp://127.0.0.1", false},
        {"https://", false},
        {"https://api.example.com/?x=1", false},
        {"https://api.example.com/#top", false},
        {"", false},
    };
    for (const auto& [url, ok] : rows) EXPECT_EQ(services::IsAcceptableRemoteBaseUrl(url), ok) << url;
    // The built-in default base URL must pass the same check.
    EXPECT_TRUE(services::IsAcceptableRemoteBaseUrl(services::kRemoteBaseUrl)) << services::kRemoteBaseUrl;
    // SetRemoteBaseUrl refuses a URL the check rejects.
    EXPECT_FALSE(services::SetRemoteBaseUrl("http://example.com"));
}

}  // namespace
