/*
 * Tests the collector's websocket endpoint "/wslocal" and the helpers behind it. The plain TEST
 * cases call the origin filter, the reply encoder, the JSON depth counter and the dispatch budget
 * directly, with no server. The WsProtocol fixture shares one RunningServer across its tests and,
 * before each test, clears the session and the running-task count, since both are process-wide.
 * Connection tests rely on one current-connection slot: WsLocalConnWriteMessage reaches only the
 * newest collector. The last test stops the server, checks that this ends every connection, and
 * then starts a new server for the suite.
 */
#include <gtest/gtest.h>

#include "httpsrv/server_support.h"
#include "httpsrv/ws_local.h"
#include "services/remote_client.h"
#include "util/cipher.h"
#include "util/json.h"

namespace {

using httpsrv_test::ConnectCollector;
using httpsrv_test::kWait;
using httpsrv_test::RunningServer;
using util::Json;

class WsProtocol : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new RunningServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        services::SetZqSession("");
        // Process-wide and changed by other tests: reset so each test starts with a count of 0.
        httpsrv::RunningTaskCount.store(0);
    }
    static int port() { return server_->port(); }
    static Json ReceiveJson(fakes::WsClient& ws) {
        auto m = ws.Receive(kWait);
        EXPECT_TRUE(m) << (m ? "" : m.error().message);
        return m ? Json::parse(*m, nullptr, false) : Json();
    }
    static RunningServer* server_;
};
RunningServer* WsProtocol::server_ = nullptr;

TEST(CollectorOrigin, OnlyExtensionsAndLocalPrograms) {
    struct Row {
        std::optional<std::string> origin;
        bool allowed;
    };
    const Row rows[] = {
        {std::nullopt, true},
        {"", true},
        {"chrome-extension://abcdefghijklmnop", true},
        {"moz-extension://0b8e5c3a-1111-2222-3333-444455556666", true},
        {"safari-web-extension://ABCD-1234", true},
        {"chrome-extension://", false},
        {"https://evil.example", false},
        {"http://127.0.0.1:8899", false},
        {"null", false},
        {"file://", false},
        {"app://localhost", false},
        {"https://chrome-extension://x", false},
    };
    // Only an absent or empty origin, or an extension scheme followed by something, passes. A page
    // origin, "null", file, app or a URL that merely contains an extension scheme is refused.
    for (const Row& r : rows) EXPECT_EQ(httpsrv::IsCollectorOrigin(r.origin), r.allowed) << r.origin.value_or("(none)");
}

TEST(EncodeReply, CompactSortedAndEscaped) {
    Json obj = {{"value", "<b>&</b>"}, {"cmd", "notify"}, {"api", "x"}};
    EXPECT_EQ(httpsrv::EncodeReply(obj),
              "{\"api\":\"x\",\"cmd\":\"notify\",\"value\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\"}");
}

TEST(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
    struct Row {
        std::string text;
        size_t depth;
    };
    const Row rows[] = {
        {"", 0},
        {"5", 0},
        {"{}", 1},
        {"[[1],{\"a\":[2,{}]}]", 4},
        {"\"[[[{{\"", 0},           // inside a string
        {"{\"a\":\"\\\"[[\"}", 1},  // an escaped quote does not end the string
        {"[\"\\\\\",[1]]", 2},      // an escaped backslash does
        {"]]}}[", 1},               // stray closers do not go below the top
        {"{not json [", 2},         // no parse: only the brackets count
        {std::string(600, '[') + std::string(600, ']'), 600},
    };
    for (const Row& r : rows) EXPECT_EQ(util::JsonNestingDepth(r.text), r.depth) << r.text;
    // The count stops once past the limit.
    EXPECT_EQ(util::JsonNestingDepth(std::string(100000, '['), 10), 11u);

    auto nested = [](size_t levels) { return std::string(levels, '{') + std::string(levels, '}'); };
    // The limit is inclusive: exactly kJsonMaxDepth passes, one more is refused, and an explicit
    // limit of 4 refuses depth 5.
    EXPECT_TRUE(util::CheckJsonDepth(nested(util::kJsonMaxDepth)));
    EXPECT_FALSE(util::CheckJsonDepth(nested(util::kJsonMaxDepth + 1)));
    EXPECT_FALSE(util::CheckJsonDepth(nested(5), 4));
    EXPECT_NE(util::JsonTooDeepMessage().find("nested too deeply"), std::string::npos);
}

TEST(DispatchBudget, ClampsTheReportedCount) {
    struct Row {
        int64_t count, budget;
    };
    const Row rows[] = {{0, 10}, {3, 7}, {10, 0}, {11, 0}, {-2, 10}, {INT64_MIN, 10}, {INT64_MAX, 0}};
    for (const Row& r : rows) {
        httpsrv::RunningTaskCount.store(r.count);
        // The rows give 10 minus the count, kept between 0 and 10: 3 gives 7, 11 gives 0, -2 gives
        // 10 rather than 12, and INT64_MIN and INT64_MAX give 10 and 0.
        EXPECT_EQ(httpsrv::DispatchBudget(), r.budget) << r.count;
    }
    httpsrv::RunningTaskCount.store(0);
}

TEST_F(WsProtocol, WebOriginsAreRefusedAndLeaveTheSlotAlone) {
    fakes::WsClient current;
    ConnectCollector(current, port(), {{"Origin", "chrome-extension://abcdef"}});
    for (std::string origin : {"https://evil.example", "null", "file://"}) {
        fakes::WsClient page;
        ASSERT_FALSE(page.Connect("127.0.0.1", port(), "/wslocal", {{"Origin", origin}}));
        // Refused with 403 before any upgrade.
        EXPECT_EQ(page.status(), 403) << origin;
    }
    // A plain GET without upgrade headers fails its handshake, also without touching the slot.
    auto plain = fakes::HttpCall("127.0.0.1", port(), "GET", "/wslocal");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    // The slot still holds the extension's connection, so a write reaches it.
    ASSERT_TRUE(httpbase::WsLocalConnWriteMessage(1, "still here"));
    EXPECT_EQ(*current.Receive(kWait), "still here");
    httpsrv_test::Disconnect(current);
}

TEST_F(WsProtocol, PingAnswersOnlyTheExactWord) {
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    for (std::string text : {"PING", "ping ", " ping", "Ping", "hello", ""}) ASSERT_TRUE(ws.SendText(text));
    ASSERT_TRUE(ws.SendFrame(2, "ping"));  // a binary frame is read as text too
    // The single pong, with quiet after it, shows that none of the six variants was answered.
    EXPECT_EQ(*ws.Receive(kWait), "pong");
    httpsrv_test::ExpectQuiet(ws);
    httpsrv_test::Disconnect(ws);
}

TEST_F(WsProtocol, ApiInfoBeforeAndAfterASession) {
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    ASSERT_TRUE(ws.SendText("apiinfo"));
    Json info = ReceiveJson(ws);
    EXPECT_EQ(info, (Json{{"cmd", "apiinfo"},
                          {"value", {{"apiUrlBase", services::RemoteBaseUrl()}, {"zqsession", ""}, {"zskey", ""}}}}));

    // The "<&>" in the session checks the escaping of the reply.
    const std::string session = "a5f0c3e9d1b24f6e8a7c0b1d2e3f4a5b<&>";
    services::SetZqSession(session);
    ASSERT_TRUE(ws.SendText("apiinfo"));
    auto raw = ws.Receive(kWait);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->find('<'), std::string::npos);  // written as \u003c
    info = Json::parse(*raw);
    EXPECT_EQ(info["value"]["zqsession"], session);
    // zskey is the session passed through EncryptStr; with no session both fields are empty.
    EXPECT_EQ(info["value"]["zskey"], *util::EncryptStr(session));
    httpsrv_test::Disconnect(ws);
}

TEST_F(WsProtocol, TaskCountKeepsTheReportedNumber) {
    fakes::WsClient ws;
    ConnectCollector(ws, port());
    struct Row {
        const char* text;
        int64_t count;
    };
    const Row rows[] = {{"3", 3},   {"a", 0},    {"", 0},
                        {"3.5", 0}, {"4.00", 4}, {"0x10", 16},
                        {"-2", -2}, {"12", 12},  {"-9223372036854775808", INT64_MIN}};
    for (const Row& r : rows) {
        // Starting from 99 each time shows that unparsable text stores 0 rather than keeping the
        // old count.
        httpsrv::RunningTaskCount.store(99);
        ASSERT_TRUE(ws.SendText(std::string("taskcount-") + r.text));
        // The count is set on the connection's own loop, before the next message is read.
        ASSERT_TRUE(ws.SendText("ping"));
        ASSERT_EQ(*ws.Receive(kWait), "pong");
        EXPECT_EQ(httpsrv::RunningTaskCount.load(), r.count) << r.text;
    }
    // The collector goes away: it runs nothing any more.
    httpsrv_test::Disconnect(ws);
    EXPECT_EQ(httpsrv::RunningTaskCount.load(), 0);
}

TEST_F(WsProtocol, TheNewestConnectionReceivesEveryReply) {
    fakes::WsClient first, second;
    ConnectCollector(first, port());
    ConnectCollector(second, port());
    // The first one is still read: its command is answered, on the second.
    ASSERT_TRUE(first.SendText("ping"));
    // The first connection's command is answered on the second, the current one.
    EXPECT_EQ(*second.Receive(kWait), "pong");
    httpsrv_test::ExpectQuiet(first, 200);
    // The older one leaves: writes still reach the newer one.
    first.Drop();
    ASSERT_TRUE(second.SendText("apiinfo"));
    EXPECT_EQ(ReceiveJson(second)["cmd"], "apiinfo");
    httpsrv_test::Disconnect(second);
    auto st = httpbase::WsLocalConnWriteMessage(1, "x");
    // With both connections gone, a write fails with the not-connected message.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "浏览器插件服务还未启动或未连接");
}

TEST_F(WsProtocol, StoppingTheServerEndsTheCollectorConnections) {
    fakes::WsClient older, current;
    ConnectCollector(older, port());
    ConnectCollector(current, port());
    ASSERT_TRUE(current.SendText("taskcount-4"));
    ASSERT_TRUE(current.SendText("ping"));
    ASSERT_EQ(*current.Receive(kWait), "pong");
    EXPECT_EQ(httpsrv::RunningTaskCount.load(), 4);

    // Stop gives StartServer's result, which is the "http: Server closed" error.
    EXPECT_EQ(server_->Stop().error().message, "http: Server closed");
    EXPECT_FALSE(httpsrv::IsServerRunning());
    // Once the stop has returned, no page request reaches a collector.
    auto st = httpbase::WsLocalConnWriteMessage(1, "page request");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "浏览器插件服务还未启动或未连接");
    // Stopping also resets the count reported by the collector.
    EXPECT_EQ(httpsrv::RunningTaskCount.load(), 0);
    // Both connections, the replaced one too, have ended.
    for (fakes::WsClient* ws : {&older, &current}) {
        auto m = ws->Receive(kWait);
        ASSERT_FALSE(m) << *m;
        // Receive fails because the connection closed, not by a timeout.
        EXPECT_NE(m.error().message, "timeout");
    }
    // Later tests in the suite need a running server again.
    delete server_;  // the suite's server, started anew for the tests after this one
    server_ = new RunningServer();
}

}  // namespace
