#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include "httpsrv/server_support.h"

namespace {

using httpsrv_test::ConnectCollector;
using httpsrv_test::kWait;
using httpsrv_test::RunningServer;

class WsThreads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new RunningServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void TearDown() override { httpsrv::SetCollectorWriteTimeoutForTesting(10000); }
    static int port() { return server_->port(); }
    static RunningServer* server_;
};
RunningServer* WsThreads::server_ = nullptr;

TEST_F(WsThreads, ConcurrentWritersDeliverWholeMessages) {
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    std::set<std::string> expected;
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        for (int i = 0; i < 40; ++i)
            expected.insert(std::to_string(t) + "/" + std::to_string(i) + std::string(2000 + t * 500, 'a' + t));
        writers.emplace_back([t] {
            for (int i = 0; i < 40; ++i) {
                auto msg = std::to_string(t) + "/" + std::to_string(i) + std::string(2000 + t * 500, 'a' + t);
                EXPECT_TRUE(httpbase::WsLocalConnWriteMessage(1, msg));
            }
        });
    }
    // Commands answered on tasks of their own write at the same time.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ws.SendText("ping"));
    std::set<std::string> got;
    int pongs = 0;
    for (size_t n = 0; n < expected.size() + 20; ++n) {
        auto m = ws.Receive(kWait);
        ASSERT_TRUE(m) << m.error().message;
        if (*m == "pong")
            ++pongs;
        else
            got.insert(*m);
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(pongs, 20);
    EXPECT_EQ(got, expected);
    httpsrv_test::Disconnect(ws);
}

// Writes 1 MiB messages until one fails (a peer that does not read fills every buffer on the way).
util::Status WriteUntilFailure() {
    std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 512; ++i) {
        auto st = httpbase::WsLocalConnWriteMessage(1, chunk);
        if (!st) return st;
    }
    return {};
}

TEST_F(WsThreads, AWriteToACollectorThatStoppedReadingGivesUp) {
    httpsrv::SetCollectorWriteTimeoutForTesting(300);
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    // The collector no longer reads anything.
    auto st = WriteUntilFailure();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("timed out"), std::string::npos) << st.error().message;
    // The connection was closed: its loop ends and the slot empties; later writers are not held up.
    EXPECT_TRUE(httpsrv_test::WaitUntil(httpsrv_test::SlotEmpty));
}

TEST_F(WsThreads, AWriteBlockedOnAConnectionIsReleasedWhenItsLoopEnds) {
    httpsrv::SetCollectorWriteTimeoutForTesting(600000);  // only the close can release the writer
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    std::atomic<bool> finished{false};
    util::Status result;
    std::thread writer([&] {
        result = WriteUntilFailure();
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the buffers fill
    // The collector goes away: its read loop ends and closes the connection under the writer.
    shutdown(ws.fd(), SHUT_WR);
    writer.join();
    ASSERT_FALSE(result);
    EXPECT_TRUE(httpsrv_test::WaitUntil(httpsrv_test::SlotEmpty));
}

}  // namespace
