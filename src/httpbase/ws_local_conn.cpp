#include "httpbase/ws_local_conn.h"

#include <cstdio>
#include <string>
#include <utility>

namespace httpbase {

std::mutex WsLocalConnLock;
std::shared_ptr<WsConnection> WsLocalConn;

void WsLocalConnSet(std::shared_ptr<WsConnection> conn) {
    std::shared_ptr<WsConnection> previous;
    std::lock_guard lock(WsLocalConnLock);
    previous = std::exchange(WsLocalConn, std::move(conn));
    // The replaced connection stays open: its own read loop still owns it.
}

util::Status WsLocalConnWriteMessage(int type, std::string_view data) {
    std::lock_guard lock(WsLocalConnLock);
    if (!WsLocalConn) return util::Fail(std::string(kWsNotConnected));
    auto st = WsLocalConn->WriteMessage(type, data);
    if (!st) LogConsoleError("collector write: " + st.error().message);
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
