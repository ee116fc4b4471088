// RFC 6455 conformance of the collector endpoint, frame by frame: fragmentation, control frames, close
// codes for protocol faults, large messages and many connections at once.

#include <gtest/gtest.h>

#include "httpsrv/server_support.h"

namespace {

using httpsrv_test::kWait;
using httpsrv_test::RunningServer;

class Conformance : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new RunningServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static int port() { return server_->port(); }
    void Open(fakes::WsClient& ws) { ASSERT_TRUE(ws.Connect("127.0.0.1", port(), "/wslocal")); }
    // The close code the server ends with, or -1 when it just dropped the connection.
    static int CloseCode(fakes::WsClient& ws) {
        for (;;) {
            auto f = ws.ReceiveFrame(kWait);
            if (!f) return f.error().message == "eof" ? -1 : -2;
            if (f->opcode == 8)
                return f->payload.size() >= 2 ? (static_cast<unsigned char>(f->payload[0]) << 8) |
                                                    static_cast<unsigned char>(f->payload[1])
                                              : 1005;
        }
    }
    static RunningServer* server_;
};
RunningServer* Conformance::server_ = nullptr;

TEST_F(Conformance, FragmentedTextIsReassembled) {
    fakes::WsClient ws;
    Open(ws);
    ASSERT_TRUE(ws.SendFrame(1, "pi", false));
    ASSERT_TRUE(ws.SendFrame(9, "between"));  // a control frame may come between fragments
    ASSERT_TRUE(ws.SendFrame(0, "ng", true));
    auto pong = ws.ReceiveFrame(kWait);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10);
    EXPECT_EQ(pong->payload, "between");
    EXPECT_EQ(*ws.Receive(kWait), "pong");
}

TEST_F(Conformance, PingGetsPongWithTheSamePayloadAndCloseIsEchoed) {
    fakes::WsClient ws;
    Open(ws);
    ASSERT_TRUE(ws.SendFrame(9, "p1"));
    auto f = ws.ReceiveFrame(kWait);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 10);
    EXPECT_EQ(f->payload, "p1");
    ASSERT_TRUE(ws.SendClose(1000));
    EXPECT_EQ(CloseCode(ws), 1000);
}

TEST_F(Conformance, LargeMessagesTravelBothWays) {
    fakes::WsClient ws;
    Open(ws);
    // 300 kB inbound (64-bit length) is read whole: the command after it is still understood.
    ASSERT_TRUE(ws.SendText("taskcount-" + std::string(300000, '0')));
    ASSERT_TRUE(ws.SendText("ping"));
    EXPECT_EQ(*ws.Receive(kWait), "pong");
    // 300 kB outbound through the slot.
    std::string big(300000, 'x');
    ASSERT_TRUE(httpbase::WsLocalConnWriteMessage(1, big));
    EXPECT_EQ(*ws.Receive(kWait), big);
}

TEST_F(Conformance, ProtocolFaultsCloseTheConnection) {
    struct Row {
        const char* name;
        int opcode;
        std::string payload;
        bool mask;
        int code;  // -1: dropped without a close frame is accepted too
    };
    const Row rows[] = {
        {"invalid UTF-8 text", 1, std::string("\xc3\x28"), true, 1007},
        {"reserved opcode", 3, "z", true, 1002},
        {"control frame over 125 bytes", 9, std::string(130, 'p'), true, 1002},
        {"unmasked client frame", 1, "unmasked", false, 1002},
        {"continuation without a message", 0, "x", true, 1002},
    };
    for (const Row& r : rows) {
        fakes::WsClient ws;
        Open(ws);
        ASSERT_TRUE(ws.SendFrame(r.opcode, r.payload, true, r.mask)) << r.name;
        int code = CloseCode(ws);
        EXPECT_TRUE(code == r.code || code == -1) << r.name << ": " << code;
    }
}

TEST_F(Conformance, ManyConnectionsAtOnce) {
    constexpr int kCount = 20;
    std::vector<std::unique_ptr<fakes::WsClient>> clients;
    for (int i = 0; i < kCount; ++i) {
        clients.push_back(std::make_unique<fakes::WsClient>());
        Open(*clients.back());
    }
    // Each connection is read by its own loop and answers its own pings.
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(clients[i]->SendFrame(9, std::to_string(i * 7)));
    for (int i = 0; i < kCount; ++i) {
        auto f = clients[i]->ReceiveFrame(kWait);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->opcode, 10);
        EXPECT_EQ(f->payload, std::to_string(i * 7));
    }
}

TEST_F(Conformance, UpgradeElsewhereIsRefused) {
    fakes::WsClient ws;
    EXPECT_FALSE(ws.Connect("127.0.0.1", port(), "/other"));
    EXPECT_EQ(ws.status(), 404);
    EXPECT_FALSE(ws.Connect("127.0.0.1", port(), "/ping"));
    EXPECT_EQ(ws.status(), 200);  // "/ping" answers every method with "pong", no upgrade
}

}  // namespace
