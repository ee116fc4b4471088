#pragma once
// A small RFC 6455 client on plain sockets, for the fake collector and for tests that need to send
// exact bytes (unmasked or fragmented frames, a chosen local address, a forged header).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One plain HTTP/1.1 exchange on a fresh connection ("Connection: close").
struct HttpResult {
    int status = 0;
    std::string headers;  // the raw header block
    std::string body;
};
// host is an IP literal; bind_address, when given, is the local address to connect from.
util::Result<HttpResult> HttpCall(const std::string& host, int port, const std::string& method,
                                  const std::string& target, const HeaderList& headers = {},
                                  const std::string& body = {}, const std::string& bind_address = {});

struct WsFrame {
    int opcode = 0;
    bool fin = true;
    std::string payload;
};

class WsClient {
  public:
    WsClient() = default;
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects and sends the handshake; succeeds only on "101 Switching Protocols" with the right
    // Sec-WebSocket-Accept. Otherwise the error names the status, and status()/response() tell more.
    util::Status Connect(const std::string& host, int port, const std::string& path, const HeaderList& headers = {},
                         const std::string& bind_address = {});
    int status() const { return status_; }
    const std::string& response() const { return response_; }  // header block and any body read
    bool connected() const { return fd_ >= 0; }

    util::Status SendText(std::string_view text) { return SendFrame(1, text); }
    util::Status SendFrame(int opcode, std::string_view payload, bool fin = true, bool mask = true);
    util::Status SendRaw(std::string_view bytes);
    // Sends a close frame with the code.
    util::Status SendClose(int code);

    // The next whole data message; pings are answered and fragments joined. A close frame gives the
    // error "closed <code>", the peer's end of the stream "eof", no message in time "timeout".
    util::Result<std::string> Receive(int timeout_ms);
    // The next frame as it comes, nothing answered.
    util::Result<WsFrame> ReceiveFrame(int timeout_ms);

    // Ends the TCP connection without a close frame.
    void Drop();
    // Stops reading from the socket without closing it (the peer's writes then pile up).
    int fd() const { return fd_; }

  private:
    util::Status FillTo(size_t n, int timeout_ms);
    int fd_ = -1;
    int status_ = 0;
    std::string response_;
    std::string buf_;  // bytes read and not yet taken
};

// The Sec-WebSocket-Accept value for a key.
std::string WsAcceptKey(const std::string& key);

}  // namespace fakes
