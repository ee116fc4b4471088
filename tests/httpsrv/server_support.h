#pragma once
// Runs the collector server on a free loopback port for a test, and connects collectors to it.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "fakes/collector/ws_client.h"
#include "httpbase/ws_local_conn.h"
#include "httpsrv/server.h"
#include "httpsrv/ws_local.h"
#include "services/task_queue.h"
#include "testutil/free_port.h"

namespace httpsrv_test {

inline constexpr int kWait = 10000;  // ms: generous bound for anything that should arrive

// ":" followed by the port (appended, which keeps g++ 12's -Wrestrict false alarm away).
inline std::string ListenAddress(int port) {
    std::string address = ":";
    address += std::to_string(port);
    return address;
}

using testutil::FreePort;

// Polls a condition until it holds or the bound passes.
template <class F>
bool WaitUntil(F cond, int ms = kWait) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// StartServer on a thread of its own; Stop() (or the destructor) stops it and collects its result.
class RunningServer {
  public:
    RunningServer() {
        for (int attempt = 0; attempt < 20 && !running_; ++attempt) {
            port_ = FreePort();
            auto promise = std::make_shared<std::promise<util::Status>>();
            result_ = promise->get_future();
            thread_ =
                std::thread([promise, port = port_] { promise->set_value(httpsrv::StartServer(ListenAddress(port))); });
            WaitUntil([&] {
                return httpsrv::IsServerRunning() ||
                       result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            });
            if (result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                thread_.join();
                continue;  // the port was taken meanwhile: try another
            }
            running_ = true;
        }
        EXPECT_TRUE(running_) << "the collector server did not start";
    }
    ~RunningServer() { Stop(); }

    // Stops the server and gives StartServer's result, once the commands read from its connections have
    // run (as the program does when it ends), so that none outlives the test that sent it.
    util::Status Stop() {
        if (!running_) return last_;
        (void)httpsrv::StopServer();
        last_ = result_.get();
        thread_.join();
        httpsrv::WaitCollectorSessionsIdle();
        running_ = false;
        return last_;
    }

    int port() const { return port_; }

  private:
    int port_ = 0;
    bool running_ = false;
    std::thread thread_;
    std::future<util::Status> result_;
    util::Status last_;
};

// Whether the slot is empty.
inline bool SlotEmpty() {
    std::lock_guard lock(httpbase::WsLocalConnLock);
    return httpbase::WsLocalConn == nullptr;
}

// A collector connected to "/wslocal" and known to be the current one: its "ping" came back as "pong".
inline void ConnectCollector(fakes::WsClient& ws, int port, const fakes::HeaderList& headers = {}) {
    ASSERT_TRUE(ws.Connect("127.0.0.1", port, "/wslocal", headers));
    ASSERT_TRUE(ws.SendText("ping"));
    auto reply = ws.Receive(kWait);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(*reply, "pong");
}

// What the dispatch worker does with a request: queued, taken off the queue and written to the current
// collector connection, which `ws` is; the collector then reads it.
inline void SendRequestOut(fakes::WsClient& ws, const services::PageRequest& request) {
    ASSERT_TRUE(services::ExecTaskEnqueue(request));
    auto taken = services::ExecTaskDequeue();
    ASSERT_TRUE(taken);
    uint64_t connection = 0;
    ASSERT_TRUE(httpbase::WsLocalConnWriteMessage(1, httpsrv::EncodeReply(services::ToJson(*taken)), &connection));
    services::ExecTaskSent(*taken, connection);
    auto sent = ws.Receive(kWait);
    ASSERT_TRUE(sent) << sent.error().message;
}

// Drops the connection and waits until its read loop has emptied the slot.
inline void Disconnect(fakes::WsClient& ws) {
    ws.Drop();
    EXPECT_TRUE(WaitUntil(SlotEmpty));
}

// Nothing more arrives within a short while (for "gets no answer" checks).
inline void ExpectQuiet(fakes::WsClient& ws, int ms = 300) {
    auto extra = ws.Receive(ms);
    EXPECT_FALSE(extra) << "unexpected message: " << *extra;
    if (!extra) {
        EXPECT_EQ(extra.error().message, "timeout");
    }
}

}  // namespace httpsrv_test
