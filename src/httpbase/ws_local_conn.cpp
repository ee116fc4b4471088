/*
 * Holds the one current collector connection in a global slot guarded by WsLocalConnLock, with a
 * serial number per connection taken from an atomic counter. WsLocalConnSet fills the slot and
 * WsLocalConnWriteMessage writes a whole message while holding the lock. CloseWsLocalConn empties
 * the slot only while it still holds the given connection.
 */
#include "httpbase/ws_local_conn.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

namespace httpbase {

std::mutex WsLocalConnLock;
std::shared_ptr<WsConnection> WsLocalConn;
uint64_t WsLocalConnSerial = 0;

namespace {
// Pre-incremented, so the first serial is 1 and 0 is left to mean an empty slot.
std::atomic<uint64_t> last_serial{0};
}  // namespace

uint64_t NewWsConnSerial() {
    return ++last_serial;
}

uint64_t WsLocalConnSet(std::shared_ptr<WsConnection> conn, uint64_t serial) {
    if (serial == 0) serial = NewWsConnSerial();
    // Declared before the lock guard, so the replaced connection's reference is dropped only after
    // the lock is released.
    std::shared_ptr<WsConnection> previous;
    std::lock_guard lock(WsLocalConnLock);
    previous = std::exchange(WsLocalConn, std::move(conn));
    WsLocalConnSerial = serial;
    // The replaced connection stays open: its own read loop still owns it.
    return serial;
}

util::Status WsLocalConnWriteMessage(int type, std::string_view data, uint64_t* written_to) {
    std::lock_guard lock(WsLocalConnLock);
    if (!WsLocalConn) return util::Fail(std::string(kWsNotConnected));
    auto st = WsLocalConn->WriteMessage(type, data);
    if (!st) {
        LogConsoleError("collector write: " + st.error().message);
    } else if (written_to) {
        *written_to = WsLocalConnSerial;
    }
    return st;
}

void CloseWsLocalConn(const std::shared_ptr<WsConnection>& conn, const std::function<void()>& on_emptied) {
    if (!conn) return;
    conn->CloseStream();
    std::shared_ptr<WsConnection> removed;
    {
        std::lock_guard lock(WsLocalConnLock);
        if (WsLocalConn != conn) return;
        removed = std::exchange(WsLocalConn, nullptr);
        WsLocalConnSerial = 0;
        if (on_emptied) on_emptied();
    }
}

void LogConsoleError(std::string_view text) {
    std::string line = "[error] ";
    line.append(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace httpbase
