// The dispatch pass while no user is signed in: after a session was taken over (the auth data then reads
// userId "none") or without any session, the queued requests wait for the next sign-in.

#include <functional>

#include "wailsapp/app_test_support.h"

namespace {

using util::Json;
using wailsapp_test::AppTest;
using wailsapp_test::QueuedRequest;
using wailsapp_test::kDemoUserId;

std::vector<int64_t> QueuedPages() {
    std::vector<int64_t> pages;
    std::lock_guard lock(services::QueueLock);
    for (const auto& r : services::ExecTaskQueue.Data()) pages.push_back(r.page);
    return pages;
}

class DispatchSignedOut : public AppTest {};

TEST_F(DispatchSignedOut, RequestsWaitForTheNextSignIn) {
    struct Case {
        const char* name;
        std::function<void(const std::string& session)> sign_out;
        const char* user_id;  // what the auth data then names
    };
    const Case cases[] = {
        {"session taken over elsewhere",
         [](const std::string& session) {
             ASSERT_TRUE(remote_->Control("POST", "/__control/takeover", {{"session", session}}));
             // What the session watch does every few seconds.
             ASSERT_TRUE(services::ReloadAuthData(true));
         },
         "none"},
        {"no session", [](const std::string&) { services::SetZqSession(""); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wailsapp_test::DrainQueue();
        std::string session = SignIn();
        auto collector = Connect();
        // More than one pass may send: none of them may be lost.
        for (int i = 1; i <= 12; ++i) ASSERT_TRUE(services::ExecTaskEnqueue(QueuedRequest(i, kDemoUserId)));
        c.sign_out(session);
        ASSERT_EQ(services::GetUserId(false).value_or("?"), c.user_id);

        EXPECT_TRUE(app_->doExecSearchTask());
        EXPECT_TRUE(collector->Requests().empty());
        auto waiting = QueuedPages();
        ASSERT_EQ(waiting.size(), 12u);
        EXPECT_EQ(waiting.front(), 1);

        // The user signs in again: the requests go out in their order.
        SignIn();
        EXPECT_TRUE(app_->doExecSearchTask());
        auto sent = collector->Requests();
        ASSERT_EQ(sent.size(), 10u);
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i]["page"], static_cast<int64_t>(i + 1));
        EXPECT_EQ(QueuedPages(), (std::vector<int64_t>{11, 12}));
    }
}

}  // namespace
