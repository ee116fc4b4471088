#pragma once
// The application object under test: bound to the fake shell, with a database in a temporary folder,
// the fake remote service for the whole suite, and a stand-in collector connection in the slot.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/remote_service/fake_remote.h"
#include "httpbase/http_request.h"
#include "httpbase/ws_local_conn.h"
#include "httpsrv/ws_local.h"
#include "services/remote_client.h"
#include "services/task_queue.h"
#include "shell/fake_shell.h"
#include "testutil/free_port.h"
#include "testutil/temp_local_db.h"
#include "util/json.h"
#include "wailsapp/app.h"

namespace wailsapp_test {

using util::Json;

// The owner id the fake remote service gives its development account.
inline constexpr const char* kDemoUserId = "6f1d2c3b4a5948e7a1b2c3d4e5f60718";

// A collector connection that keeps what was written to it and fails writes on demand.
class RecordingConnection : public httpbase::WsConnection {
  public:
    util::Status WriteMessage(int type, std::string_view data) override {
        std::lock_guard lock(mutex_);
        if (fail_) return util::Fail("write: broken pipe");
        messages_.push_back({type, std::string(data)});
        return {};
    }
    void CloseStream() override {}

    void SetFailing(bool fail) {
        std::lock_guard lock(mutex_);
        fail_ = fail;
    }
    // The texts written, in order.
    std::vector<std::string> Texts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& m : messages_) out.push_back(m.second);
        return out;
    }
    // The page requests written, decoded.
    std::vector<Json> Requests() const {
        std::vector<Json> out;
        for (const auto& t : Texts()) {
            if (t != "ping") out.push_back(Json::parse(t));
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;  // guards messages_ and fail_
    std::vector<std::pair<int, std::string>> messages_;
    bool fail_ = false;
};

inline void ClearSlot() {
    std::lock_guard lock(httpbase::WsLocalConnLock);
    httpbase::WsLocalConn.reset();
}

// A queued keyword-search page request, owned by `user_id` (empty: by no one). Each page is of a task
// of its own ("t" and the page), since a task has one request on its way at a time.
inline services::PageRequest QueuedRequest(int64_t page, std::string user_id = "") {
    services::PageRequest r;
    r.platform = "taobao";
    r.value = {{"id", "t" + std::to_string(page)}, {"search_url", "https://s.taobao.com/search?q=tea"}};
    r.page = page;
    r.created_at = util::Clock::now();
    r.user_id = std::move(user_id);
    return r;
}

// Empties the queue; what it takes is dropped, so that nothing counts as out at the collector.
inline void DrainQueue() {
    while (auto request = services::ExecTaskDequeue()) services::ExecTaskDropped(*request);
}

// Polls a condition until it holds or the bound passes.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

using testutil::FreePort;

// Pauses short enough that the workers go round many times within a test.
inline wailsapp::WorkerPauses FastPauses() {
    using std::chrono::milliseconds;
    return {milliseconds(5), milliseconds(1), milliseconds(5)};
}

class AppTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        remote_ = new fakes::FakeRemoteService();
        remote_started_ = remote_->Start();
        if (remote_started_) remote_started_ = services::SetRemoteBaseUrl(remote_->BaseUrl());
    }
    static void TearDownTestSuite() {
        delete remote_;
        remote_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(remote_started_) << remote_started_.error().message;
        ASSERT_TRUE(remote_->Control("POST", "/__control/reset"));
        httpbase::ResumeRequests();  // an earlier test's shutdown aborted them
        {
            std::lock_guard lock(services::AuthDataLock);
            services::ZqSession.clear();
            services::AuthData = nullptr;
            services::CollectSelectors = nullptr;
        }
        DrainQueue();
        ClearSlot();
        httpsrv::RunningTaskCount = 0;
        db_ = std::make_unique<testutil::TempLocalDB>();
        app_ = std::make_unique<wailsapp::App>(Pauses());
        shell::Options options;
        options.hooks.on_startup = [app = app_.get()](const shell::ContextPtr& c) { app->Startup(c); };
        options.hooks.on_dom_ready = [app = app_.get()](const shell::ContextPtr& c) { app->DomReady(c); };
        options.hooks.on_before_close = [app = app_.get()](const shell::ContextPtr& c) { return app->BeforeClose(c); };
        options.methods = app_->BridgeMethods();
        shell_ = std::make_unique<shell::FakeShell>(std::move(options));
        shell_->Start();
    }

    void TearDown() override {
        shell_.reset();  // the shell goes first: its event handlers reach the application object
        app_.reset();
        EndConnection();
        ClearSlot();
        DrainQueue();
        httpsrv::RunningTaskCount = 0;
        services::SetZqSession("");
        db_.reset();
    }

    virtual wailsapp::WorkerPauses Pauses() const { return FastPauses(); }

    // Calls a bound method as the page does; a call the bridge refuses fails the test.
    Json Call(const std::string& method, Json args = Json::array()) {
        auto reply = shell_->Call(method, std::move(args));
        EXPECT_TRUE(reply) << method << ": " << (reply ? "" : reply.error().message);
        return reply ? *reply : Json();
    }

    // A signed-in session of the development account, handed over as the page does after its login.
    std::string SignIn() {
        std::string session = remote_->NewSession();
        Call("SetZqSession", Json::array({session}));
        return session;
    }

    // A collector in the slot, connected as the collector server connects one; the one before ends.
    std::shared_ptr<RecordingConnection> Connect() {
        EndConnection();
        auto conn = std::make_shared<RecordingConnection>();
        connection_ = httpbase::NewWsConnSerial();
        services::CollectorConnectionOpened(connection_);
        httpbase::WsLocalConnSet(conn, connection_);
        return conn;
    }
    // The collector connected last ends: the requests sent to it are out no more.
    void EndConnection() {
        if (connection_ != 0) services::CollectorConnectionEnded(connection_);
        connection_ = 0;
    }

    static fakes::FakeRemoteService* remote_;
    static util::Status remote_started_;
    std::unique_ptr<testutil::TempLocalDB> db_;
    std::unique_ptr<wailsapp::App> app_;
    std::unique_ptr<shell::FakeShell> shell_;
    uint64_t connection_ = 0;  // the serial number of the collector connected last
};
inline fakes::FakeRemoteService* AppTest::remote_ = nullptr;
inline util::Status AppTest::remote_started_;

}  // namespace wailsapp_test
