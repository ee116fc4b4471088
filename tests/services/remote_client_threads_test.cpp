#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "services/remote_client.h"
#include "services/remote_test_support.h"

namespace {

using services_test::kAuthTarget;
using services_test::kDemoUserId;
using services_test::kSelectorTarget;
using util::Json;

class RemoteClientThreads : public services_test::RemoteClientTest {
  protected:
    // Waits until the fake has received `count` requests to the target (the reply may still be held back).
    static void AwaitRequests(std::string_view target, size_t count) {
        for (int i = 0; i < 1000 && Sent(target) < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(Sent(target), count);
    }
};

// A slow reply for the session before a new login must not overwrite the new login's data.
TEST_F(RemoteClientThreads, StaleAuthReplyIsNotStored) {
    std::string old_session = fake_->NewSession();
    std::string new_session = fake_->NewSession();
    fake_->Script({{"path", std::string(kAuthTarget)},
                   {"session", old_session},
                   {"delay_ms", 1500},
                   {"json", {{"errcode", 0}, {"data", {{"userId", "none"}, {"sessionId", old_session}}}}}});
    services::SetZqSession(old_session);
    util::Result<Json> slow = Json(nullptr);
    std::thread watcher([&] { slow = services::ReloadAuthData(true); });
    AwaitRequests(kAuthTarget, 1);

    services::SetZqSession(new_session);
    auto fresh = services::ReloadAuthData(true);
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["sessionId"], new_session);
    watcher.join();

    // The late reply is dropped; its caller sees the data of the current session.
    ASSERT_TRUE(slow);
    EXPECT_EQ((*slow)["sessionId"], new_session);
    EXPECT_EQ((*slow)["userId"], kDemoUserId);
    EXPECT_EQ(*services::GetUserId(true), kDemoUserId);
}

TEST_F(RemoteClientThreads, StaleSelectorReplyIsNotStored) {
    services::SetZqSession(fake_->NewSession());
    ASSERT_TRUE(services::ReloadAllCollectSelectors(true));
    fake_->Script(
        {{"path", "/collect_selectors.all"}, {"delay_ms", 1500}, {"json", {{"errcode", 0}, {"data", Json::object()}}}});
    std::thread reload([] { (void)services::ReloadAllCollectSelectors(true); });
    AwaitRequests(kSelectorTarget, 2);
    services::SetZqSession(fake_->NewSession());
    reload.join();
    auto pair = services::GetCollectSelectors("taobao", 0);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->selectors.value("name", ""), "taobao-0");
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
