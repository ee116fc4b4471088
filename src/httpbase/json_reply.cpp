#include "httpbase/json_reply.h"

#include "util/json.h"

namespace httpbase {

std::string JsonErrorBody(int errcode, std::string_view errmsg) {
    util::Json obj = util::Json::object();
    obj["errcode"] = errcode;
    obj["errmsg"] = std::string(errmsg);
    // Keys come out in ascending order, which is errcode then errmsg; bad UTF-8 is replaced, not thrown.
    return obj.dump(-1, ' ', false, util::Json::error_handler_t::replace) + "\n";
}

util::Status EchoJsonReplyError(ReplyWriter& reply, int errcode, std::string_view errmsg) {
    return reply.WriteReply(200, "application/json", JsonErrorBody(errcode, errmsg));
}

util::Status EchoJsonReplyRequestError(ReplyWriter& reply, std::string_view errmsg) {
    return EchoJsonReplyError(reply, 400, errmsg.empty() ? std::string_view("Bad Request") : errmsg);
}

}  // namespace httpbase
