#include "httpbase/http_request.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/platform_server.h"
#include "fakes/remote_service/fake_remote.h"

namespace {

using util::Json;

class HttpRequestTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fake_ = new fakes::FakeRemoteService();
        started_ = fake_->Start();
    }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(started_) << started_.error().message;
        ASSERT_TRUE(fake_->Control("POST", "/__control/reset"));
    }

    std::string Url(const std::string& path) const { return fake_->BaseUrl() + path; }

    static fakes::FakeRemoteService* fake_;
    static util::Status started_;
};
fakes::FakeRemoteService* HttpRequestTest::fake_ = nullptr;
util::Status HttpRequestTest::started_;

// The reply envelope: errcode absent, 0 or "0" passes whatever the HTTP status; anything else fails with
// the text of errmsg or "未知错误"; a reply that is no object or no JSON fails before the envelope.
TEST_F(HttpRequestTest, ReplyEnvelope) {
    struct Row {
        int status;
        const char* body;
        bool ok;
        const char* error;  // exact text; nullptr: the decoder's own text
    };
    const Row rows[] = {
        {200, R"({"errcode":0,"data":{"a":1}})", true, ""},
        {200, R"({"errcode":"0","data":1})", true, ""},
        {200, R"({"data":[]})", true, ""},
        {200, R"({"errcode":0.0})", true, ""},
        {500, R"({"errcode":0})", true, ""},
        {200, R"({"errcode":401,"errmsg":"会话已失效"})", false, "会话已失效"},
        {200, R"({"errcode":1})", false, "未知错误"},
        {200, R"({"errcode":"00","errmsg":"two zeros"})", false, "two zeros"},
        {200, R"({"errcode":null,"errmsg":"null code"})", false, "null code"},
        {200, R"({"errcode":false,"errmsg":"false code"})", false, "false code"},
        {200, R"({"errcode":"x","errmsg":12.5})", false, "12.5"},
        {200, R"({"errcode":3,"errmsg":42})", false, "42"},
        {200, R"([])", false, "返回的数据不是map格式"},
        {200, R"("text")", false, "返回的数据不是map格式"},
        {200, R"(null)", false, "返回的数据不是map格式"},
        {200, R"(7)", false, "返回的数据不是map格式"},
        {200, "", false, nullptr},
        {200, "<html>busy</html>", false, nullptr},
    };
    for (const auto& r : rows) {
        fake_->Script({{"path", "/local/auth.get"}, {"status", r.status}, {"body", r.body}});
        auto reply = httpbase::HttpJsonPostBase(Url("/local/auth.get"), Json(nullptr));
        SCOPED_TRACE(r.body);
        ASSERT_EQ(reply.ok(), r.ok) << (reply.ok() ? "" : reply.error());
        EXPECT_EQ(reply.body, r.body);
        if (r.ok) {
            ASSERT_TRUE(reply.object.has_value());
            EXPECT_EQ(*reply.object, Json::parse(r.body));
        } else {
            EXPECT_FALSE(reply.object.has_value());
            if (r.error)
                EXPECT_EQ(reply.error(), r.error);
            else
                EXPECT_NE(reply.error().find("parse"), std::string::npos) << reply.error();
        }
    }
}

// What goes out: POST, the JSON body (null for no payload, bytes unchanged), the given headers under
// their canonical names, and "Content-Type: application/json" replacing a caller's own.
TEST_F(HttpRequestTest, RequestForm) {
    struct Row {
        std::function<httpbase::HttpReply(const std::string&)> call;
        std::string body;
    };
    const httpbase::HttpHeaders headers = {{"zq-session", "s-1"}, {"content-type", "text/plain"}};
    const Row rows[] = {
        {[&](const std::string& u) { return httpbase::HttpJsonPostBase(u, Json(nullptr), headers); }, "null"},
        {[&](const std::string& u) {
             return httpbase::HttpJsonPostBase(u, Json{{"k", "<v>"}}, headers);
         },
         R"({"k":"<v>"})"},
        {[&](const std::string& u) { return httpbase::HttpJsonPostBase(u, Json("text"), headers); }, R"("text")"},
        {[&](const std::string& u) {
             return httpbase::HttpJsonPostBase(u, httpbase::HttpBytes{std::string("\x01raw {\0", 7)}, headers);
         },
         std::string("\x01raw {\0", 7)},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(fake_->Control("POST", "/__control/reset"));
        fake_->Script({{"path", "/collect_selectors.all"}, {"json", {{"errcode", 0}}}});
        auto reply = r.call(Url("/collect_selectors.all?version=1.2.10"));
        ASSERT_TRUE(reply.ok()) << reply.error();
        auto sent = fake_->Requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["method"], "POST");
        EXPECT_EQ(sent[0]["target"], "/collect_selectors.all?version=1.2.10");
        EXPECT_EQ(sent[0]["body"], r.body);
        const Json& h = sent[0]["headers"];
        EXPECT_EQ(h.value("Zq-Session", ""), "s-1") << h.dump();
        EXPECT_EQ(h.value("Content-Type", ""), "application/json") << h.dump();
        EXPECT_FALSE(h.contains("zq-session"));
        EXPECT_FALSE(h.contains("content-type"));
    }
}

TEST_F(HttpRequestTest, CanonicalHeaderNames) {
    const std::pair<const char*, const char*> rows[] = {
        {"zq-session", "Zq-Session"}, {"CONTENT-TYPE", "Content-Type"}, {"x", "X"}, {"a--b", "A--B"},
        {"bad name", "bad name"},     {"Already-Fine", "Already-Fine"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(httpbase::CanonicalHeaderName(in), out) << in;
}

// A redirect is not followed: its own reply is what the call sees, and the session header never
// reaches the place it points to.
TEST_F(HttpRequestTest, RedirectNotFollowed) {
    fake_->Script({{"path", "/local/auth.get"},
                   {"status", 302},
                   {"headers", {{"Location", Url("/elsewhere")}}},
                   {"json", {{"errcode", 0}, {"moved", true}}}});
    auto reply = httpbase::HttpJsonPostBase(Url("/local/auth.get"), Json(nullptr), {{"Zq-Session", "s"}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ((*reply.object)["moved"], true);
    auto sent = fake_->Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], "/local/auth.get");
}

// Requests that cannot be built fail before anything is sent: a line break in a header value (it would
// add headers of its own), a payload that is not valid UTF-8, a bad method, URLs that are not http(s).
TEST_F(HttpRequestTest, UnbuildableRequestsSendNothing) {
    auto url = Url("/local/auth.get");
    std::vector<httpbase::HttpReply> replies;
    replies.push_back(httpbase::HttpJsonPostBase(url, Json(nullptr), {{"Zq-Session", "s\r\nX-Injected: 1"}}));
    replies.push_back(httpbase::HttpJsonPostBase(url, Json(nullptr), {{"Bad Name", "v"}}));
    replies.push_back(httpbase::HttpJsonPostBase(url, Json(std::string("\xff\xfe"))));
    httpbase::HttpRequestParam p;
    p.Url = url;
    p.Method = "PO ST";
    replies.push_back(httpbase::HttpRequest(p));
    for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url", ""}) {
        replies.push_back(httpbase::HttpJsonPostBase(bad, Json(nullptr)));
    }
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_FALSE(replies[i].ok()) << i;
        if (!replies[i].ok()) {
            EXPECT_FALSE(replies[i].error().empty()) << i;
        }
        EXPECT_TRUE(replies[i].body.empty()) << i;
    }
    EXPECT_EQ(fake_->Requests().size(), 0u);
}

// Raw replies and replies that are not to be decoded come back as they are, with no object.
TEST_F(HttpRequestTest, RawAndUndecodedReplies) {
    for (bool raw : {true, false}) {
        fake_->Script({{"path", "/docs/x"}, {"status", 404}, {"body", "not json"}});
        httpbase::HttpRequestParam p;
        p.Url = Url("/docs/x");
        p.Method = "GET";
        p.RawReply = raw;   // raw wins over decoding
        p.ParseJson = raw;  // not raw: decoding is off
        p.CheckErrcode = true;
        auto reply = httpbase::HttpRequest(p);
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply.body, "not json");
        EXPECT_FALSE(reply.object.has_value());
    }
    auto sent = fake_->Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["method"], "GET");
    EXPECT_FALSE(sent[0]["headers"].contains("Content-Type"));
}

TEST_F(HttpRequestTest, TransportFailures) {
    // Nothing listens on the port the fake had before it stopped.
    fakes::FakeRemoteService gone;
    ASSERT_TRUE(gone.Start());
    std::string url = gone.BaseUrl() + "/local/auth.get";
    gone.Stop();
    auto refused = httpbase::HttpJsonPostBase(url, Json(nullptr));
    EXPECT_FALSE(refused.ok());

    // A reply slower than the time limit fails with the client's time-out.
    fake_->Script({{"path", "/local/auth.get"}, {"delay_ms", 5000}, {"json", {{"errcode", 0}}}});
    httpbase::HttpRequestParam p;
    p.Url = Url("/local/auth.get");
    p.Method = "POST";
    p.Timeout = 1;
    p.ParseJson = true;
    auto slow = httpbase::HttpRequest(p);
    ASSERT_FALSE(slow.ok());
    EXPECT_NE(slow.error().find("Timeout"), std::string::npos) << slow.error();
}

// Certificate checks stay on: a server whose certificate no trusted authority signed is refused before
// any request reaches it.
TEST(HttpRequestTls, UntrustedCertificateRefused) {
    fakes::PlatformServer server({"localhost"}, [](const fakes::PlatformRequest&) {
        return fakes::PlatformReply{200, {{"Content-Type", "application/json"}}, R"({"errcode":0})"};
    });
    auto reply = httpbase::HttpJsonPostBase("https://localhost:" + std::to_string(server.TlsPort()) + "/local/auth.get",
                                            Json(nullptr), {{"Zq-Session", "secret"}});
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();
    EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpJsonCheckError, EarlierErrorAndCheckFlag) {
    util::Status earlier = util::Fail("earlier");
    auto st = httpbase::HttpJsonCheckError(Json{{"errcode", 0}}, earlier, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "earlier");
    EXPECT_TRUE(httpbase::HttpJsonCheckError(Json::array(), {}, false));
    EXPECT_TRUE(httpbase::HttpJsonCheckError(Json{{"errcode", 5}}, {}, false));
    auto obj = httpbase::HttpJsonCheckError(Json{{"errcode", 5}, {"errmsg", {{"a", 1}}}}, {}, true);
    ASSERT_FALSE(obj);
    EXPECT_EQ(obj.error().message, R"({"a":1})");
}

}  // namespace
