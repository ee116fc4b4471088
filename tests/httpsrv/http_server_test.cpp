/*
 * Tests the HTTP server at three levels. The address check and target parsing are called directly
 * with a fake request, the routes go through a server shared by one suite, and the last tests
 * start and stop the server itself. The address check is expected to judge only the socket peer,
 * ignoring forwarding headers. Other peers are refused with status 200 and a JSON body carrying
 * errcode 400. The lifecycle tests use the process-wide server state, so each one ends with no
 * server running.
 */
#include <gtest/gtest.h>

#include <map>

#include "httpsrv/server_support.h"
#include "httpsrv/white_ip.h"
#include "services/font_text.h"

namespace {

using httpsrv_test::RunningServer;

// A request with a made-up peer, for the address check alone.
struct FakeRequest : httpsrv::Request {
    std::string method = "GET", target = "/ping", peer;
    std::map<std::string, std::string> headers;
    int status = 0;
    std::string body;
    const std::string& Method() const override { return method; }
    const std::string& Target() const override { return target; }
    std::optional<std::string> Header(std::string_view name) const override {
        auto it = headers.find(std::string(name));
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
    std::string PeerAddress() const override { return peer; }
    // Keeps the status and body the check writes when it refuses, so the test can compare them;
    // the type argument is ignored.
    util::Status WriteReply(int s, std::string_view, std::string b) override {
        status = s;
        body = std::move(b);
        return {};
    }
    util::Result<std::shared_ptr<httpsrv::WsStream>> UpgradeWebsocket() override { return util::Fail("no"); }
};

TEST(CheckWhiteIP, JudgesThePeerAddressAloneNeverForwardingHeaders) {
    struct Row {
        const char* peer;
        const char* forwarded;  // X-Forwarded-For and X-Real-Ip, or null
        bool admitted;
    };
    const Row rows[] = {
        {"127.0.0.1", nullptr, true},
        {"::1", nullptr, true},
        {"::ffff:127.0.0.1", nullptr, true},
        {"127.0.0.1", "10.1.2.3", true},  // a forwarding header cannot lock the machine out either
        {"10.1.2.3", "127.0.0.1", false},
        {"10.1.2.3", "127.0.0.1, 10.9.9.9", false},
        {"192.168.1.20", "::1", false},
        {"127.0.0.2", nullptr, false},
        {"::ffff:127.0.0.2", nullptr, false},
        {"::ffff:10.1.2.3", nullptr, false},
        {"", nullptr, false},
    };
    // A row counts as admitted when the wrapped handler ran. For refused rows, the check itself
    // must have written the refusal into the fake request.
    for (const Row& r : rows) {
        FakeRequest req;
        req.peer = r.peer;
        if (r.forwarded) req.headers = {{"X-Forwarded-For", r.forwarded}, {"X-Real-Ip", r.forwarded}};
        bool ran = false;
        // CheckWhiteIP wraps the handler and returns a new one, which is called at once with the
        // fake request.
        httpsrv::CheckWhiteIP([&](httpsrv::Request&) { ran = true; })(req);
        EXPECT_EQ(ran, r.admitted) << r.peer;
        if (!r.admitted) {
            EXPECT_EQ(req.status, 200) << r.peer;
            EXPECT_EQ(req.body, "{\"errcode\":400,\"errmsg\":\"只能本机才能访问\"}\n") << r.peer;
        }
    }
}

TEST(TargetQuery, DecodesTheFirstValue) {
    // With no query, or an empty value, the result is empty. In the third case '+' decodes to a
    // space and %2B to a plus, and only the first src is returned.
    EXPECT_EQ(httpsrv::TargetQueryValue("/as102cftext", "src"), "");
    EXPECT_EQ(httpsrv::TargetQueryValue("/x?src=", "src"), "");
    EXPECT_EQ(httpsrv::TargetQueryValue("/x?a=1&src=%E4%B8%AD+b%2B&src=2", "src"), "中 b+");
    EXPECT_EQ(httpsrv::TargetQueryValue("/x?src=%zz&src=ok", "src"), "ok");  // a bad escape skips the pair
    EXPECT_EQ(httpsrv::TargetPath("/ping?x=1"), "/ping");
}

class HttpRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new RunningServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Calls go to the suite's shared server. When from is set, it is the local address the client
    // sends from; that is how the refusal tests pose as 127.0.0.2.
    static fakes::HttpResult Call(const std::string& method, const std::string& target,
                                  const fakes::HeaderList& headers = {}, const std::string& from = {}) {
        auto r = fakes::HttpCall("127.0.0.1", server_->port(), method, target, headers, {}, from);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : fakes::HttpResult{};
    }
    static RunningServer* server_;
};
RunningServer* HttpRoutes::server_ = nullptr;

TEST_F(HttpRoutes, RoutesAnswerPlainText) {
    // A text written with the private digit font: whatever the tables make of it, the route gives the same.
    std::string src =
        "\xEE\x9A\x8A\xEE\x9A\x8B"
        "12";  // U+E68A U+E68B "12"
    // Every byte of src is percent-escaped, ASCII digits included ('1', 0x31, becomes %31), so the
    // route must decode the exact bytes back.
    std::string escaped;
    for (unsigned char c : src) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        escaped += hex;
    }
    struct Row {
        std::string method, target;
        int status;
        std::string body;
    };
    // The expected bodies come from calling the conversion functions directly, so the rows check
    // that the route passes the decoded src through them, whatever they produce. /ping answers any
    // method, while the text routes and /wslocal reject POST with 405.
    const Row rows[] = {
        {"GET", "/ping", 200, "pong"},
        {"POST", "/ping", 200, "pong"},
        {"DELETE", "/ping?x=1", 200, "pong"},
        {"GET", "/as102cftext", 200, ""},
        {"GET", "/as102cftext?src=" + escaped, 200, services::AS102CFText(src)},
        {"GET", "/douyincftext?src=" + escaped, 200, services::DouYinCFText(src)},
        {"POST", "/as102cftext", 405, ""},
        {"POST", "/wslocal", 405, ""},
        {"GET", "/nope", 404, ""},
    };
    for (const Row& r : rows) {
        auto res = Call(r.method, r.target);
        EXPECT_EQ(res.status, r.status) << r.method << " " << r.target;
        // Body and content type are checked only for 200 replies.
        if (r.status == 200) {
            EXPECT_EQ(res.body, r.body) << r.target;
            EXPECT_NE(res.headers.find("Content-Type: text/plain; charset=UTF-8"), std::string::npos) << res.headers;
        }
    }
    EXPECT_EQ(Call("GET", "/douyincftext?src=abc").body, "abc");  // unknown characters are kept
}

TEST_F(HttpRoutes, OtherPeersAreRefusedWhateverTheirHeadersSay) {
    // 127.0.0.2 is another address than the machine's own as far as the check goes.
    for (std::string target : {"/ping", "/as102cftext?src=1", "/nope", "/wslocal"}) {
        auto res =
            Call("GET", target, {{"X-Forwarded-For", "127.0.0.1, 10.0.0.1"}, {"X-Real-Ip", "127.0.0.1"}}, "127.0.0.2");
        EXPECT_EQ(res.status, 200) << target;
        EXPECT_EQ(res.body, "{\"errcode\":400,\"errmsg\":\"只能本机才能访问\"}\n") << target;
        EXPECT_NE(res.headers.find("application/json"), std::string::npos);
    }
    // A WebSocket handshake from there gets the same refusal and no upgrade.
    fakes::WsClient ws;
    // The handshake is answered with an ordinary 200 reply carrying the refusal text, so Connect
    // fails without an upgrade.
    ASSERT_FALSE(ws.Connect("127.0.0.1", server_->port(), "/wslocal", {}, "127.0.0.2"));
    EXPECT_EQ(ws.status(), 200);
    EXPECT_NE(ws.response().find("只能本机才能访问"), std::string::npos);

    // The machine itself is admitted even with a header naming another machine.
    EXPECT_EQ(Call("GET", "/ping", {{"X-Forwarded-For", "10.1.2.3"}}).body, "pong");
}

TEST_F(HttpRoutes, IPv6LoopbackIsAdmitted) {
    auto r = fakes::HttpCall("::1", server_->port(), "GET", "/ping");
    // Skips rather than fails where no IPv6 loopback is available to connect to.
    if (!r) GTEST_SKIP() << "no IPv6 loopback here: " << r.error().message;
    EXPECT_EQ(r->body, "pong");
}

// ---- start and stop --------------------------------------------------------------------------------

TEST(ServerLifecycle, StartStopRestartAndASecondStart) {
    // Before any start, no server runs, and stopping then returns success.
    EXPECT_FALSE(httpsrv::IsServerRunning());
    EXPECT_TRUE(httpsrv::StopServer());  // nothing to stop: no error

    auto first = std::make_unique<RunningServer>();
    int port = first->port();
    ASSERT_TRUE(httpsrv::IsServerRunning());
    // EchoServer hands out the running instance, whose port is the one RunningServer picked.
    auto instance = httpsrv::EchoServer();
    EXPECT_EQ(instance->Port(), port);

    // A second start leaves the running server visible and stoppable, and ends with it.
    std::promise<util::Status> second_result;
    // The second StartServer on the same port does not return within 200 ms while the first server
    // runs. It is expected to return only after the first server is stopped, with the same closed
    // error.
    std::thread second([&] { second_result.set_value(httpsrv::StartServer(httpsrv_test::ListenAddress(port))); });
    auto second_future = second_result.get_future();
    EXPECT_EQ(second_future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(httpsrv::IsServerRunning());
    EXPECT_EQ(fakes::HttpCall("127.0.0.1", port, "GET", "/ping")->body, "pong");

    // Stopping the first server makes both StartServer calls end with "http: Server closed": the
    // first through Stop's result, the second through its future.
    auto st = first->Stop();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "http: Server closed");
    auto st2 = second_future.get();
    second.join();
    ASSERT_FALSE(st2);
    EXPECT_EQ(st2.error().message, "http: Server closed");
    EXPECT_FALSE(httpsrv::IsServerRunning());
    EXPECT_FALSE(fakes::HttpCall("127.0.0.1", port, "GET", "/ping"));  // nobody listens

    // The same port serves again at once, with a fresh instance.
    std::promise<util::Status> again;
    // StartServer blocks in its thread, so WaitUntil polls IsServerRunning until the restart on
    // the same port is up.
    std::thread t([&] { again.set_value(httpsrv::StartServer(httpsrv_test::ListenAddress(port))); });
    ASSERT_TRUE(httpsrv_test::WaitUntil(httpsrv::IsServerRunning));
    // The restarted server is a new instance, not the one that was stopped.
    EXPECT_NE(httpsrv::EchoServer(), instance);
    EXPECT_EQ(fakes::HttpCall("127.0.0.1", port, "GET", "/ping")->body, "pong");
    EXPECT_TRUE(httpsrv::StopServer());
    EXPECT_EQ(again.get_future().get().error().message, "http: Server closed");
    t.join();
    EXPECT_FALSE(httpsrv::IsServerRunning());
}

TEST(ServerLifecycle, WithoutIPv6AllInterfacesAreTheIPv4Ones) {
    // Scoped guard: IPv6 is marked unsupported for this test and restored on every exit, a failed
    // ASSERT included.
    struct NoIPv6 {
        NoIPv6() { httpsrv::SetIPv6UnsupportedForTesting(true); }
        ~NoIPv6() { httpsrv::SetIPv6UnsupportedForTesting(false); }
    } no_ipv6;
    // An IPv6 address named outright has nothing to fall back to.
    auto v6 = httpsrv::StartServer("[::1]:" + std::to_string(httpsrv_test::FreePort()));
    ASSERT_FALSE(v6);
    EXPECT_NE(v6.error().message.find("address family not supported"), std::string::npos) << v6.error().message;
    EXPECT_FALSE(httpsrv::IsServerRunning());
    {
        RunningServer server;
        ASSERT_TRUE(httpsrv::IsServerRunning());
        // The machine's own IPv4 address is admitted, for plain requests and for the collector.
        auto r = fakes::HttpCall("127.0.0.1", server.port(), "GET", "/ping");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, "pong");
        fakes::WsClient ws;
        httpsrv_test::ConnectCollector(ws, server.port());
        httpsrv_test::Disconnect(ws);
        // Another address still is not.
        auto other = fakes::HttpCall("127.0.0.1", server.port(), "GET", "/ping", {}, {}, "127.0.0.2");
        ASSERT_TRUE(other) << other.error().message;
        EXPECT_EQ(other->body, "{\"errcode\":400,\"errmsg\":\"只能本机才能访问\"}\n");
        // Nothing listens on IPv6.
        EXPECT_FALSE(fakes::HttpCall("::1", server.port(), "GET", "/ping"));
        EXPECT_EQ(server.Stop().error().message, "http: Server closed");
    }
}

TEST(ServerLifecycle, APortInUseOrOutOfRangeFailsAtOnce) {
    // Another program holds the port.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    // getsockname reads back the port the system chose for the port-0 bind.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin6_port));

    auto st = httpsrv::StartServer(":" + port);
    // The port is released only after StartServer has returned, so the bind is sure to collide.
    close(fd);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("bind: address already in use"), std::string::npos) << st.error().message;
    EXPECT_FALSE(httpsrv::IsServerRunning());

    // Port 0, ports past 65535, negative or named ports, an address with no colon and one with a
    // host name must each be rejected at once, with the address repeated in the error text.
    for (std::string address : {":0", ":65536", ":-1", ":http", "8899", "example.com:8899"}) {
        auto bad = httpsrv::StartServer(address);
        ASSERT_FALSE(bad) << address;
        EXPECT_NE(bad.error().message.find(address), std::string::npos) << bad.error().message;
        EXPECT_FALSE(httpsrv::IsServerRunning());
    }
}

}  // namespace
