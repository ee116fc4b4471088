#pragma once
// JSON error replies of the collector server, written against a small response interface so that they
// do not depend on the server library.

#include <string>
#include <string_view>

#include "util/error.h"

namespace httpbase {

// The one thing the error replies need of a server's request: writing a whole response.
class ReplyWriter {
  public:
    virtual ~ReplyWriter() = default;
    // Writes the response with the status, content type and body; returns the write's error.
    virtual util::Status WriteReply(int status, std::string_view content_type, std::string body) = 0;
};

// The body of a JSON error reply: {"errcode":errcode,"errmsg":errmsg} compactly, then a line feed.
std::string JsonErrorBody(int errcode, std::string_view errmsg);

// Answers with status 200 and the JSON error body; returns the error of writing it.
util::Status EchoJsonReplyError(ReplyWriter& reply, int errcode, std::string_view errmsg);

// EchoJsonReplyError with errcode 400; an empty text becomes "Bad Request".
util::Status EchoJsonReplyRequestError(ReplyWriter& reply, std::string_view errmsg);

}  // namespace httpbase
