#pragma once
// A fake remote service for the whole suite, with the client pointed at it and its caches emptied
// before every test.

#include <gtest/gtest.h>

#include "fakes/remote_service/fake_remote.h"
#include "services/remote_client.h"

namespace services_test {

// The owner id the fake gives its development account.
inline constexpr const char* kDemoUserId = "6f1d2c3b4a5948e7a1b2c3d4e5f60718";

class RemoteClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fake_ = new fakes::FakeRemoteService();
        started_ = fake_->Start();
        if (started_) started_ = services::SetRemoteBaseUrl(fake_->BaseUrl());
    }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        // A failure here fails every test, rather than skipping them all as a suite set-up failure would.
        ASSERT_TRUE(started_) << started_.error().message;
        ASSERT_TRUE(fake_->Control("POST", "/__control/reset"));
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession.clear();
        services::AuthData = nullptr;
        services::CollectSelectors = nullptr;
    }

    static size_t Sent(std::string_view target) { return fake_->Requests(target).size(); }

    static fakes::FakeRemoteService* fake_;
    static util::Status started_;
};
inline fakes::FakeRemoteService* RemoteClientTest::fake_ = nullptr;
inline util::Status RemoteClientTest::started_;

inline constexpr std::string_view kAuthTarget = "/local/auth.get";
inline constexpr std::string_view kSelectorTarget = "/collect_selectors.all?version=1.2.10";

}  // namespace services_test
