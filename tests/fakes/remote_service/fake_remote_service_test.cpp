#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/remote_service/fake_remote.h"

namespace {

using fakes::FakeRemoteService;
using fakes::RawHttp;

class FakeRemoteServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(fake_.Start(Args())); }
    virtual std::vector<std::string> Args() const { return {}; }

    // A call with the given Host header; "" sends none at all.
    long Status(const std::string& method, const std::string& path, const std::string& host,
                const std::string& body = {}) {
        std::vector<std::string> headers = {"Content-Type: application/json", "Host: " + host};
        if (host.empty()) headers.back() = "Host:";
        auto r = RawHttp(method, fake_.BaseUrl() + path, body, headers);
        EXPECT_TRUE(r) << path << " " << host << ": " << (r ? "" : r.error().message);
        return r ? r->status : 0;
    }

    FakeRemoteService fake_;
};

// A web page can reach the port under a name of its own (DNS rebinding); only loopback names with the
// service's own port are answered, on the control paths and the remote ones alike.
TEST_F(FakeRemoteServiceTest, AnswersOnlyLoopbackHostsWithItsPort) {
    const std::string port = std::to_string(fake_.port());
    const std::string other_port = std::to_string(fake_.port() == 65535 ? 1 : fake_.port() + 1);
    struct Case {
        std::string host;
        bool answered;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, true},
        {"localhost:" + port, true},
        {"LocalHost:" + port, true},
        {"[::1]:" + port, true},
        {"rebound.example:" + port, false},
        {"127.0.0.1.rebound.example:" + port, false},
        {"localhost." + port, false},
        {"127.0.0.1", false},
        {"localhost", false},
        {"127.0.0.1:" + other_port, false},
        {"localhost:" + port + "0", false},
        {"", false},
    };
    const std::string login = R"({"usercode":"demo","password":"1b2a5c9e8a5bd4e5c44c0e5f2c1f3c2e","version":"1"})";
    size_t answered = 0;
    for (const Case& c : cases) {
        const long want = c.answered ? 200 : 403;
        EXPECT_EQ(Status("GET", "/__control/requests", c.host), want) << c.host;
        EXPECT_EQ(Status("POST", "/local/login", c.host, login), want) << c.host;
        EXPECT_EQ(Status("GET", "/docs/home.html", c.host), want) << c.host;
        answered += c.answered;
    }
    // Refused requests are not kept either: the log holds the login and page of each answered host.
    EXPECT_EQ(fake_.Requests().size(), 2 * answered);
}

// A scripted reply that HTTP cannot carry is refused with its reason, and the service answers on: a
// test's mistake must not take the service away from the requests after it.
TEST_F(FakeRemoteServiceTest, SurvivesAScriptedReplyHttpCannotCarry) {
    for (unsigned status : {204u, 304u}) {
        fake_.Script({{"path", "/local/login"}, {"status", status}, {"body", "not allowed here"}});
        auto r = RawHttp("POST", fake_.BaseUrl() + "/local/login", "{}");
        ASSERT_TRUE(r) << status << ": " << r.error().message;
        EXPECT_EQ(r->status, 500) << status;
        EXPECT_NE(r->body.find("invalid response body"), std::string::npos) << r->body;
    }
    // The same script without a body goes out as it is.
    fake_.Script({{"path", "/local/login"}, {"status", 204}});
    auto empty = RawHttp("POST", fake_.BaseUrl() + "/local/login", "{}");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->status, 204);
    auto page = RawHttp("GET", fake_.BaseUrl() + "/docs/home.html");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->status, 200);
}

class FakeRemoteServiceSmallLog : public FakeRemoteServiceTest {
  protected:
    std::vector<std::string> Args() const override { return {"--max-logged-requests", "3"}; }
};

// A trial runs for days; the request log keeps only the newest requests.
TEST_F(FakeRemoteServiceSmallLog, KeepsTheNewestRequests) {
    for (int i = 1; i <= 5; ++i) {
        auto r = RawHttp("GET", fake_.BaseUrl() + "/docs/home.html?n=" + std::to_string(i));
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(r->status, 200);
    }
    auto log = fake_.Requests();
    ASSERT_EQ(log.size(), 3u) << log.dump();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].value("target", ""), "/docs/home.html?n=" + std::to_string(i + 3));
    }
    // A reset empties it, and it fills again up to the same bound.
    ASSERT_TRUE(fake_.Control("POST", "/__control/reset"));
    EXPECT_TRUE(fake_.Requests().empty());
    ASSERT_TRUE(RawHttp("GET", fake_.BaseUrl() + "/docs/help.html"));
    ASSERT_EQ(fake_.Requests().size(), 1u);
}

}  // namespace
