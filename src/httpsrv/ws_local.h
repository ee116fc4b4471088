#pragma once
// The browser collector's WebSocket protocol on "/wslocal": the handshake, one read loop per
// connection, the collector commands and every reply and notice written back.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpsrv/request.h"
#include "util/error.h"
#include "util/json.h"

namespace httpsrv {

// The number of tasks the current collector connection last reported as running ("taskcount-N"), as
// reported: negative and large values included. 0 at start, and 0 again when the current connection
// ends, since a collector that is gone runs nothing; the end of an older, replaced connection leaves
// it alone.
extern std::atomic<int64_t> RunningTaskCount;

// How many queued page requests one dispatch pass may send: 10 less RunningTaskCount, the count taken
// as 0 to 10 so that no reported value can overflow or give more than 10.
int64_t DispatchBudget();

// Whether a WebSocket handshake's Origin header admits the request: absent or empty (a local program)
// or a browser extension's origin (chrome-extension://, moz-extension://, safari-web-extension://).
// Web pages' origins, "null" and file origins are refused, so that no page in the user's browser can
// take the collector's place.
bool IsCollectorOrigin(const std::optional<std::string>& origin);

// The handler of "/wslocal": checks the peer and the Origin, completes the handshake, puts the
// connection into the slot and reads it until it ends, running each command on a task of its own.
void EchoWebsocketLocal(Request& request);

// Writes an object as one JSON text message to the current collector; a failure is logged and returned.
util::Status EchoWebsocketLocalWriteObjectMessage(const util::Json& object);

// The JSON text of a reply: compact, keys in ascending byte order, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026.
std::string EncodeReply(const util::Json& object);

// Runs one collector command as the read loop does: "ping", "apiinfo", "taskcount-N" or a prefixed
// payload command; other texts are ignored. Commands other than "taskcount-" run on a task of their
// own. `stop` is the connection's stop flag, set when a "ping" or "apiinfo" answer cannot be written.
void DispatchCollectorCommand(const std::string& message, const std::shared_ptr<std::atomic<bool>>& stop);

}  // namespace httpsrv
