/*
 * Checks the JSON error replies against a writer that records what it is handed. Every error is
 * expected to go out with HTTP status 200, an application/json type and an errcode/errmsg object
 * followed by a newline. When the write itself fails, its error is expected to come back as the
 * reply's own status.
 */
#include "httpbase/json_reply.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace {

// Stands in for the reply sink: WriteReply stores status, type and body, then returns whatever
// result holds, so a test can make the write fail by setting it beforehand.
struct RecordingWriter : httpbase::ReplyWriter {
    int status = 0;
    std::string content_type;
    std::string body;
    util::Status result;
    util::Status WriteReply(int s, std::string_view type, std::string b) override {
        status = s;
        content_type = type;
        body = std::move(b);
        return result;
    }
};

TEST(JsonReply, RequestErrorBodies) {
    struct Row {
        const char* errmsg;
        const char* body;
    };
    // An empty message is expected to become the default "Bad Request" text, non-ASCII text to
    // pass through unescaped, and quotes and newlines to be escaped as JSON requires.
    const Row rows[] = {
        {"", "{\"errcode\":400,\"errmsg\":\"Bad Request\"}\n"},
        {"缺少参数", "{\"errcode\":400,\"errmsg\":\"缺少参数\"}\n"},
        {"a \"quoted\"\nline", "{\"errcode\":400,\"errmsg\":\"a \\\"quoted\\\"\\nline\"}\n"},
    };
    for (const auto& r : rows) {
        RecordingWriter w;
        ASSERT_TRUE(httpbase::EchoJsonReplyRequestError(w, r.errmsg));
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.content_type, "application/json");
        EXPECT_EQ(w.body, r.body);
    }
}

TEST(JsonReply, ErrorCodeAndWriteFailure) {
    RecordingWriter w;
    ASSERT_TRUE(httpbase::EchoJsonReplyError(w, 500, "服务内部错误"));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"errcode\":500,\"errmsg\":\"服务内部错误\"}\n");

    RecordingWriter broken;
    broken.result = util::Fail("broken pipe");
    auto st = httpbase::EchoJsonReplyError(broken, 1, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "broken pipe");
}

}  // namespace
