#pragma once
// The slot of the current browser-collector connection and its locked writer: every message the
// program sends to the collector goes through here, one whole message at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "util/error.h"

namespace httpbase {

// WebSocket data message types (RFC 6455 frame opcodes).
inline constexpr int kWsTextMessage = 1;
inline constexpr int kWsBinaryMessage = 2;

// The text of a write while no collector is connected.
inline constexpr std::string_view kWsNotConnected = "浏览器插件服务还未启动或未连接";

// One server-side WebSocket connection, as the slot needs it. The collector server implements it.
class WsConnection {
  public:
    virtual ~WsConnection() = default;
    // Writes one whole data message of the given type; returns the write's own error.
    virtual util::Status WriteMessage(int type, std::string_view data) = 0;
    // Closes the network stream at once, without a close frame; a write blocked on it fails.
    virtual void CloseStream() = 0;
};

// WsLocalConnLock guards WsLocalConn and WsLocalConnSerial: held to fill the slot, to empty it and for
// the whole of each write.
extern std::mutex WsLocalConnLock;
// The current collector connection; empty at start and after its read loop ended.
extern std::shared_ptr<WsConnection> WsLocalConn;
// The serial number of the connection in the slot (0 while it is empty).
extern uint64_t WsLocalConnSerial;

// A new connection serial number: each collector connection gets one at its handshake, so that what
// was written to it can be told from what went to a connection before or after it. Never 0.
uint64_t NewWsConnSerial();

// Puts a newly accepted connection into the slot under its serial number (0: a new one); the one
// before is neither closed nor told. Gives the serial number.
uint64_t WsLocalConnSet(std::shared_ptr<WsConnection> conn, uint64_t serial = 0);

// Writes one message to the current connection. Fails with kWsNotConnected while the slot is empty;
// a write error is logged and returned unchanged. On success `written_to`, when given, receives the
// serial number of the connection the message went to.
util::Status WsLocalConnWriteMessage(int type, std::string_view data, uint64_t* written_to = nullptr);

// For a connection whose read loop ended: closes its stream (without waiting for the lock, so that a
// writer blocked on it gives the lock back), then empties the slot if it still holds that connection.
// `on_emptied` runs only when the slot is emptied, still under the lock, so that nothing of a newer
// connection (which fills the slot under the same lock) can come before it.
void CloseWsLocalConn(const std::shared_ptr<WsConnection>& conn, const std::function<void()>& on_emptied = {});

// Writes one error-level line with the text to the console.
void LogConsoleError(std::string_view text);

}  // namespace httpbase
