#pragma once
// What the collector server's handlers see of a request and of a WebSocket connection, without the
// server library: the Beast code behind them lives in one source file of its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpbase/json_reply.h"
#include "httpbase/ws_local_conn.h"
#include "util/error.h"

namespace httpsrv {

// A server-side WebSocket connection with its one reader.
class WsStream : public httpbase::WsConnection {
  public:
    // Blocks until the next whole data message and gives its payload, whatever the frame type; fails
    // with the connection's error once it has ended. Control frames are answered underneath.
    virtual util::Result<std::string> ReadMessage() = 0;
};

// One HTTP request; answering it is WriteReply (httpbase::ReplyWriter) or UpgradeWebsocket.
class Request : public httpbase::ReplyWriter {
  public:
    virtual const std::string& Method() const = 0;
    // The request target as sent: path and query.
    virtual const std::string& Target() const = 0;
    // A request header by name (case-insensitive); none when absent.
    virtual std::optional<std::string> Header(std::string_view name) const = 0;
    // The host part of the peer's socket address, e.g. "127.0.0.1", "::1" or "::ffff:127.0.0.1".
    virtual std::string PeerAddress() const = 0;
    // Completes the WebSocket handshake and takes the connection over from the HTTP server. On failure
    // the HTTP error answer has already been written and the error tells why.
    virtual util::Result<std::shared_ptr<WsStream>> UpgradeWebsocket() = 0;
};

using Handler = std::function<void(Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The path part of a target (before "?").
std::string_view TargetPath(std::string_view target);
// The first value of a query parameter of a target, percent-decoded with "+" as blank; empty when
// missing. Pairs that do not decode are skipped.
std::string TargetQueryValue(std::string_view target, std::string_view name);

}  // namespace httpsrv
