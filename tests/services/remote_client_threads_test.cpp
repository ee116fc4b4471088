#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "httpbase/http_request.h"
#include "services/remote_client.h"
#include "services/remote_test_support.h"

namespace {

using services_test::kAuthTarget;
using services_test::kDemoUserId;
using services_test::kSelectorTarget;
using util::Json;

using services_test::HeldReplyServer;
using services_test::RemoteBaseUrlScope;

class RemoteClientThreads : public services_test::RemoteClientTest {};

// A slow reply for the session before a new login must not overwrite the new login's data.
TEST_F(RemoteClientThreads, StaleAuthReplyIsNotStored) {
    const std::string old_session = "old-session", new_session = "new-session";
    // The old session's reply waits for the test; the new one's comes at once.
    HeldReplyServer server([&](const HeldReplyServer::Request& r) {
        Json data = {{"userId", r.session == old_session ? "none" : kDemoUserId}, {"sessionId", r.session}};
        return HeldReplyServer::Reply{Json{{"errcode", 0}, {"data", data}}, r.session == old_session};
    });
    RemoteBaseUrlScope scope(server.BaseUrl(), fake_->BaseUrl());
    services::SetZqSession(old_session);
    util::Result<Json> slow = Json(nullptr);
    std::thread watcher([&] { slow = services::ReloadAuthData(true); });
    ASSERT_TRUE(server.WaitForRequests(1));

    services::SetZqSession(new_session);
    auto fresh = services::ReloadAuthData(true);
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["sessionId"], new_session);
    server.Release();
    watcher.join();

    // The late reply is dropped; its caller sees the data of the current session.
    ASSERT_TRUE(slow);
    EXPECT_EQ((*slow)["sessionId"], new_session);
    EXPECT_EQ((*slow)["userId"], kDemoUserId);
    EXPECT_EQ(*services::GetUserId(true), kDemoUserId);
    auto sent = server.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, kAuthTarget);
    EXPECT_EQ(sent[0].session, old_session);
}

TEST_F(RemoteClientThreads, StaleSelectorReplyIsNotStored) {
    std::atomic<int> asked{0};
    // The first selector request is answered at once; the second waits for the test and would empty the set.
    HeldReplyServer server([&](const HeldReplyServer::Request&) {
        if (asked++ == 0) {
            Json data = {{"taobao-0", {{"name", "taobao-0"}}}};
            return HeldReplyServer::Reply{Json{{"errcode", 0}, {"data", data}}, false};
        }
        return HeldReplyServer::Reply{Json{{"errcode", 0}, {"data", Json::object()}}, true};
    });
    RemoteBaseUrlScope scope(server.BaseUrl(), fake_->BaseUrl());
    services::SetZqSession("first-session");
    ASSERT_TRUE(services::ReloadAllCollectSelectors(true));
    std::thread reload([] { (void)services::ReloadAllCollectSelectors(true); });
    ASSERT_TRUE(server.WaitForRequests(2));
    services::SetZqSession("second-session");
    server.Release();
    reload.join();
    auto pair = services::GetCollectSelectors("taobao", 0);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->selectors.value("name", ""), "taobao-0");
    EXPECT_EQ(server.Requests().at(1).target, kSelectorTarget);
}

// At shutdown a request in flight ends at once instead of at its time limit, and later ones fail
// without being sent, until requests are allowed again.
TEST_F(RemoteClientThreads, AbortEndsARequestInFlightAndRefusesLaterOnes) {
    HeldReplyServer server([](const HeldReplyServer::Request& r) {
        Json data = {{"userId", "u1"}, {"sessionId", r.session}};
        return HeldReplyServer::Reply{Json{{"errcode", 0}, {"data", data}}, true};
    });
    RemoteBaseUrlScope scope(server.BaseUrl(), fake_->BaseUrl());
    services::SetZqSession("s1");
    util::Result<Json> in_flight = Json(nullptr);
    std::thread caller([&] { in_flight = services::ReloadAuthData(true); });
    ASSERT_TRUE(server.WaitForRequests(1));
    httpbase::AbortAllRequests();
    caller.join();  // the reply is still held: only the abort ends the call
    ASSERT_FALSE(in_flight);
    EXPECT_NE(in_flight.error().message.find("aborted"), std::string::npos) << in_flight.error().message;

    auto later = services::ReloadAuthData(true);
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().message.find("aborted"), std::string::npos) << later.error().message;
    EXPECT_EQ(server.Requests().size(), 1u);

    httpbase::ResumeRequests();
    server.Release();
    auto again = services::ReloadAuthData(true);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ((*again)["userId"], "u1");
}

// Logins, lookups and reloads from many threads at once: every reader sees whole values, and once the
// last login's reload is done every lookup answers for that login.
TEST_F(RemoteClientThreads, ConcurrentLoginsAndLookups) {
    constexpr int kReaders = 6, kLogins = 10;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                if (t % 2 == 0) {
                    auto id = services::GetUserId(false);
                    if (id && !id->empty() && *id != kDemoUserId) ++bad;
                } else {
                    auto pair = services::GetCollectSelectors("jd", t % 5);
                    if (pair && !pair->selectors.is_null() && !pair->selectors.is_object()) ++bad;
                    if (t == 1) (void)services::ReloadAllCollectSelectors(true);
                }
                std::string s = services::GetZqSession();
                if (!s.empty() && s.size() != 32) ++bad;
            }
        });
    std::string last;
    for (int i = 0; i < kLogins; ++i) {
        last = fake_->NewSession();
        services::SetZqSession(last);
        (void)services::ReloadAuthData(true);
    }
    stop = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(bad.load(), 0);
    auto data = services::ReloadAuthData(false);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["sessionId"], last);
}

}  // namespace
