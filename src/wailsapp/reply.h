#pragma once
// The reply object of the bridge methods: {errcode: 0} on success with the method's result keys, or
// {errcode: -1, errmsg: the failure's text}.

#include <string>

#include "util/json.h"

namespace wailsapp {

inline util::Json ReplyOk() {
    return util::Json{{"errcode", 0}};
}

inline util::Json ReplyFailed(const std::string& errmsg) {
    return util::Json{{"errcode", -1}, {"errmsg", errmsg}};
}

}  // namespace wailsapp
