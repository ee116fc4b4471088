/*
 * Tests the page bridge: parsing the messages a page sends, dispatching calls through a method
 * table, serializing JSON for the page, classifying addresses as app or external, and generating
 * the page script that exposes the bound methods. Most tests are tables of inputs and expected
 * outcomes, so each new rule adds one row.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace shell {
namespace {

using util::Json;

TEST(BridgeTest, ReadsThePageMessagesAndRejectsMalformedOnes) {
    using Kind = PageMessage::Kind;
    // name holds the method name for calls and the event name for events; url is filled only for
    // open messages.
    struct Case {
        const char* text;
        Kind kind;
        const char* name;
        Json args;
        const char* url;
    };
    // Missing or non-list args become an empty list; a non-text method, an event without a name,
    // an unknown tag, a non-object or non-JSON text all give kInvalid with empty fields.
    const Case cases[] = {
        {R"({"t":"call","method":"Echo","args":["a",1]})", Kind::kCall, "Echo", Json::array({"a", 1}), ""},
        {R"({"t":"call","method":"Echo"})", Kind::kCall, "Echo", Json::array(), ""},
        {R"({"t":"call","method":"Echo","args":{"0":1}})", Kind::kCall, "Echo", Json::array(), ""},
        {R"({"t":"call","method":5,"args":[]})", Kind::kInvalid, "", Json::array(), ""},
        {R"({"t":"event","name":"qlapp-login","data":[]})", Kind::kEvent, "qlapp-login", Json::array(), ""},
        {R"({"t":"event","name":"x","data":[{"a":1}]})", Kind::kEvent, "x", Json::array({Json{{"a", 1}}}), ""},
        {R"({"t":"event"})", Kind::kInvalid, "", Json::array(), ""},
        {R"({"t":"open","url":"https://a.example/"})", Kind::kOpenUrl, "", Json::array(), "https://a.example/"},
        {R"({"t":"quit"})", Kind::kQuit, "", Json::array(), ""},
        {R"({"t":"eval","code":"x"})", Kind::kInvalid, "", Json::array(), ""},
        {R"(["call"])", Kind::kInvalid, "", Json::array(), ""},
        {"not json", Kind::kInvalid, "", Json::array(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PageMessage m = ParsePageMessage(c.text);
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.name, c.name);
        EXPECT_EQ(m.args, c.args);
        EXPECT_EQ(m.url, c.url);
    }
}

TEST(BridgeTest, OnlyBoundMethodsAreCalledAndTheirFailuresBecomeErrors) {
    MethodTable methods;
    methods["Ok"] = [](const Json& args) -> util::Result<Json> { return args; };
    methods["Throws"] = [](const Json&) -> util::Result<Json> { throw std::runtime_error("boom"); };

    EXPECT_EQ(*InvokeMethod(methods, "Ok", Json::array({1})), Json::array({1}));
    // An unbound name comes back as an error result naming the method, rather than throwing.
    auto unknown = InvokeMethod(methods, "Startup", Json::array());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown method: Startup");
    // An exception thrown by the method is caught and becomes an error prefixed with the method
    // name.
    auto thrown = InvokeMethod(methods, "Throws", Json::array());
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message, "Throws: boom");
}

TEST(BridgeTest, PageJsonSurvivesInvalidText) {
    // The value holds a byte that is not valid UTF-8, between two ordinary characters.
    Json value = {{"bad", std::string("a\xff"
                                      "b")},
                  {"ok", "中"}};
    // The bad byte is replaced by a fixed three-byte sequence while the text around it and the
    // other key stay intact, so serialization never fails on bad text.
    EXPECT_EQ(ToPageJson(value),
              "{\"bad\":\"a\xEF\xBF\xBD"
              "b\",\"ok\":\"中\"}");
}

TEST(BridgeTest, AddressRules) {
    struct Case {
        const char* url;
        bool app;
        bool external;
    };
    // An app address needs exactly host localhost with no port; external needs http or https in
    // any case, a non-empty host and no spaces or control characters. All other schemes and the
    // empty string are neither, and no row is both.
    const Case cases[] = {
        {"app://localhost/", true, false},
        {"app://localhost", true, false},
        {"app://localhost/#/login?redirect=/x", true, false},
        {"app://localhost.example/", false, false},
        {"app://localhost:8080/", false, false},
        {"app://other/", false, false},
        {"https://example.com/docs/help.html", false, true},
        {"HTTP://example.com", false, true},
        {"http://127.0.0.1:8899/ping", false, true},
        {"https://", false, false},
        {"https:///path", false, false},
        {"http://exa mple.com/", false, false},
        {"http://example.com/\n", false, false},
        {"javascript:alert(1)", false, false},
        {"file:///etc/passwd", false, false},
        {"data:text/html,x", false, false},
        {"ftp://example.com/", false, false},
        {"//example.com/", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(IsAppUri(c.url), c.app);
        EXPECT_EQ(IsExternalLink(c.url), c.external);
    }
}

TEST(BridgeTest, PageScriptBindsExactlyTheTableMethods) {
    MethodTable methods;
    methods["GetAppInfo"] = [](const Json&) -> util::Result<Json> { return nullptr; };
    methods["LocalApiGet"] = [](const Json&) -> util::Result<Json> { return nullptr; };
    std::string script = PageScript(methods);
    // The table's names appear as one JSON array in the script, and no __METHODS__ marker is left
    // behind.
    EXPECT_NE(script.find(R"(["GetAppInfo","LocalApiGet"])"), std::string::npos);
    EXPECT_EQ(script.find("__METHODS__"), std::string::npos);
}

}  // namespace
}  // namespace shell
