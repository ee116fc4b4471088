#pragma once
// The collector server's address check: only the machine itself may use the server.

#include <string_view>

#include "httpsrv/request.h"

namespace httpsrv {

// The text of a refused request's JSON error reply.
inline constexpr std::string_view kOnlyLocal = "只能本机才能访问";

// Whether a peer socket address is the machine itself: exactly "127.0.0.1", "::1" or the IPv4-mapped
// "::ffff:127.0.0.1". Forwarding headers are never consulted: any machine could send them.
bool IsLocalPeer(std::string_view peer_address);

// Middleware: a request from another peer gets the JSON error reply {"errcode":400,"errmsg":
// "只能本机才能访问"} (status 200) and the next handler does not run.
Handler CheckWhiteIP(Handler next);

}  // namespace httpsrv
