/*
 * Provides a test-side HTTP and WebSocket client over blocking TCP sockets to numeric IPv4 or IPv6
 * addresses, with every wait bounded by poll and an overall deadline. OpenSocket connects,
 * optionally from a given local address, and WriteAll and ReadSome move the bytes. HttpCall sends
 * one request with "Connection: close" and reads until the declared body has arrived or the peer
 * closes. WsClient::Connect performs the upgrade handshake and checks the accept key. ReceiveFrame
 * parses single frames out of the shared buf_, and Receive joins fragments, answers pings and
 * reports a close as a failure. fd_ of -1 means not connected, and Drop is the one place that
 * closes it.
 */
#include "fakes/collector/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace fakes {

namespace {

std::string Base64(const unsigned char* data, size_t len) {
    // The buffer is sized for padded output: 16 bytes give 4*6 = 24 characters, and a 20-byte
    // SHA-1 digest gives 28. The resize then trims to the count EVP_EncodeBlock reports.
    std::string out(4 * ((len + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A header's value from a raw header block (first match, case-insensitive name).
std::string HeaderValue(const std::string& block, const std::string& name) {
    // Lowering the whole block keeps its length, so positions found in the lowered copy index the
    // original block too.
    std::string lower = Lower(block);
    // The leading CRLF means a header matches only after a preceding line, so the block must start
    // with the status line. Callers also keep the last header's CRLF so the value's end can be
    // found.
    std::string key = "\r\n" + Lower(name) + ":";
    auto pos = lower.find(key);
    if (pos == std::string::npos) return {};
    pos += key.size();
    auto end = block.find("\r\n", pos);
    // If no CRLF follows, end is npos and substr takes the rest of the block.
    std::string v = block.substr(pos, end - pos);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    return v;
}

util::Result<int> OpenSocket(const std::string& host, int port, const std::string& bind_address) {
    bool v6 = host.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return util::Fail(std::string("socket: ") + std::strerror(errno));
    auto fail = [&](const char* what) {
        // The errno text is captured before close, which could overwrite errno.
        std::string text = std::string(what) + ": " + std::strerror(errno);
        close(fd);
        return util::Fail(text);
    };
    if (v6) {
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        if (!bind_address.empty()) {
            if (inet_pton(AF_INET6, bind_address.c_str(), &local.sin6_addr) != 1) return fail("bind address");
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
        }
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr) != 1) return fail("address");
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connect");
    } else {
        if (!bind_address.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (inet_pton(AF_INET, bind_address.c_str(), &local.sin_addr) != 1) return fail("bind address");
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail("address");
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connect");
    }
    int one = 1;
    // Disables Nagle so small frames go out without delay; a failure here is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a peer-closed socket fail with EPIPE instead of raising
        // SIGPIPE.
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte send counts as failure so the loop cannot spin forever.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads what is there into buf, waiting at most timeout_ms; false on timeout, error or end.
util::Status ReadSome(int fd, std::string& buf, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    // The messages "timeout" and "eof" are compared as text by callers, so they must stay exactly
    // as written.
    if (r == 0) return util::Fail("timeout");
    if (r < 0) return util::Fail(std::string("poll: ") + std::strerror(errno));
    char tmp[65536];
    ssize_t n;
    do {
        // One call reads at most 64 KiB; callers loop until they have what they need.
        n = recv(fd, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return util::Fail("eof");
    if (n < 0) return util::Fail(std::string("recv: ") + std::strerror(errno));
    buf.append(tmp, static_cast<size_t>(n));
    return {};
}

using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamping at zero turns a passed deadline into an immediate poll; a negative value would make
    // poll wait forever.
    return ms < 0 ? 0 : static_cast<int>(ms);
}

}  // namespace

std::string WsAcceptKey(const std::string& key) {
    // Appends the fixed GUID that the WebSocket handshake defines, then base64-encodes the SHA-1
    // of the result.
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
    return Base64(digest, len);
}

util::Result<HttpResult> HttpCall(const std::string& host, int port, const std::string& method,
                                  const std::string& target, const HeaderList& headers, const std::string& body,
                                  const std::string& bind_address) {
    auto fd = OpenSocket(host, port, bind_address);
    if (!fd) return std::unexpected(fd.error());
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // An empty POST still gets "Content-Length: 0", while other empty-bodied methods send no
    // length.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!WriteAll(*fd, req)) {
        close(*fd);
        return util::Fail("write failed");
    }
    std::string buf;
    // One 30-second deadline covers every read of the response, not each read separately.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    HttpResult out;
    size_t header_end = std::string::npos;
    for (;;) {
        header_end = buf.find("\r\n\r\n");
        if (header_end != std::string::npos) {
            std::string length = HeaderValue(buf.substr(0, header_end + 2), "Content-Length");
            // Stops once headers plus the declared body are buffered. With header_end 100 and
            // Content-Length 5, buf must hold at least 109 bytes. Without a length, reading goes
            // on until EOF.
            if (!length.empty() && buf.size() >= header_end + 4 + std::stoul(length)) break;
        }
        auto st = ReadSome(*fd, buf, Remaining(deadline));
        if (!st) {
            // Because of "Connection: close", EOF after the headers is a normal end; EOF before
            // them is an error.
            if (st.error().message == "eof" && header_end != std::string::npos) break;
            close(*fd);
            return util::Fail("http: " + st.error().message);
        }
    }
    close(*fd);
    out.headers = buf.substr(0, header_end + 2);
    out.body = buf.substr(header_end + 4);
    std::string length = HeaderValue(out.headers, "Content-Length");
    // Anything past Content-Length is cut off from the body.
    if (!length.empty()) out.body.resize(std::min<size_t>(out.body.size(), std::stoul(length)));
    // "HTTP/1.1 " is 9 characters, so atoi reads the status digits, e.g. 200. The size check makes
    // sure the three digits exist.
    if (out.headers.size() > 12) out.status = std::atoi(out.headers.c_str() + 9);
    return out;
}

WsClient::~WsClient() {
    Drop();
}

void WsClient::Drop() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

util::Status WsClient::Connect(const std::string& host, int port, const std::string& path, const HeaderList& headers,
                               const std::string& bind_address) {
    // Connect can be called again on the same object; all state from an earlier connection is
    // cleared first.
    Drop();
    buf_.clear();
    status_ = 0;
    response_.clear();
    auto fd = OpenSocket(host, port, bind_address);
    if (!fd) return std::unexpected(fd.error());
    fd_ = *fd;
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    // A random 16-byte nonce encodes to a 24-character key, which the server must echo back
    // transformed.
    std::string key = Base64(nonce, sizeof nonce);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    if (!WriteAll(fd_, req)) {
        Drop();
        return util::Fail("handshake write failed");
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    size_t end;
    // Reads only until the blank line; frames the server sends right after it stay in buf_ for
    // ReceiveFrame.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        auto st = ReadSome(fd_, buf_, Remaining(deadline));
        if (!st) {
            Drop();
            return util::Fail("handshake: " + st.error().message);
        }
    }
    response_ = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (response_.size() > 12) status_ = std::atoi(response_.c_str() + 9);
    if (status_ != 101) {
        // Keep what body came with the refusal, for the caller to look at.
        std::string length = HeaderValue(response_, "Content-Length");
        if (!length.empty()) {
            size_t want = std::stoul(length);
            // Reads the refusal body up to its Content-Length within the same deadline; a read
            // failure just ends the loop quietly.
            while (buf_.size() < want && ReadSome(fd_, buf_, Remaining(deadline))) {
            }
        }
        // response_ already ends in CRLF, so this adds the blank line and then the body, giving a
        // full response text.
        response_ += "\r\n" + buf_;
        Drop();
        return util::Fail("handshake refused with status " + std::to_string(status_));
    }
    // Compares against the value computed from this connection's own key, so a reply to another
    // handshake is rejected.
    if (HeaderValue(response_, "Sec-WebSocket-Accept") != WsAcceptKey(key)) {
        Drop();
        return util::Fail("handshake: wrong Sec-WebSocket-Accept");
    }
    return {};
}

util::Status WsClient::SendRaw(std::string_view bytes) {
    if (fd_ < 0) return util::Fail("not connected");
    if (!WriteAll(fd_, bytes)) return util::Fail(std::string("send: ") + std::strerror(errno));
    return {};
}

util::Status WsClient::SendFrame(int opcode, std::string_view payload, bool fin, bool mask) {
    std::string frame;
    // The top bit is FIN and the low four bits are the opcode, e.g. a final text frame gives 0x81.
    frame += static_cast<char>((fin ? 0x80 : 0) | (opcode & 15));
    unsigned char mbit = mask ? 0x80 : 0;
    size_t len = payload.size();
    if (len < 126) {
        frame += static_cast<char>(mbit | len);
    } else if (len < 65536) {
        frame += static_cast<char>(mbit | 126);
        frame += static_cast<char>((len >> 8) & 255);
        frame += static_cast<char>(len & 255);
    } else {
        frame += static_cast<char>(mbit | 127);
        // Payloads of 65536 bytes or more use marker 127 and an 8-byte big-endian length.
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((len >> (8 * i)) & 255);
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (mask) {
        RAND_bytes(key, 4);
        frame.append(reinterpret_cast<char*>(key), 4);
    }
    size_t start = frame.size();
    frame.append(payload);
    if (mask)
        for (size_t i = 0; i < len; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ key[i % 4]);
    return SendRaw(frame);
}

util::Status WsClient::SendClose(int code) {
    std::string payload;
    // The close code goes big-endian into two bytes, e.g. 1000 becomes 0x03 0xE8.
    payload += static_cast<char>((code >> 8) & 255);
    payload += static_cast<char>(code & 255);
    return SendFrame(8, payload);
}

util::Status WsClient::FillTo(size_t n, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // May read past n; the extra bytes stay in buf_ for the next frame.
    while (buf_.size() < n) {
        auto st = ReadSome(fd_, buf_, Remaining(deadline));
        if (!st) return st;
    }
    return {};
}

util::Result<WsFrame> WsClient::ReceiveFrame(int timeout_ms) {
    if (fd_ < 0) return util::Fail("not connected");
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Every FillTo call shares the deadline, so timeout_ms bounds the whole frame.
    if (auto st = FillTo(2, Remaining(deadline)); !st) return std::unexpected(st.error());
    auto b0 = static_cast<unsigned char>(buf_[0]);
    auto b1 = static_cast<unsigned char>(buf_[1]);
    size_t off = 2;
    uint64_t len = b1 & 127;
    if (len == 126) {
        if (auto st = FillTo(4, Remaining(deadline)); !st) return std::unexpected(st.error());
        len = (static_cast<uint64_t>(static_cast<unsigned char>(buf_[2])) << 8) | static_cast<unsigned char>(buf_[3]);
        off = 4;
    } else if (len == 127) {
        if (auto st = FillTo(10, Remaining(deadline)); !st) return std::unexpected(st.error());
        len = 0;
        // Builds the 64-bit length from eight big-endian bytes.
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
        off = 10;
    }
    bool masked = (b1 & 0x80) != 0;
    size_t key_at = off;
    if (masked) off += 4;
    // Waits for the whole frame before taking any of it. A timeout therefore leaves buf_ intact,
    // and a later call can still read the frame.
    if (auto st = FillTo(off + len, Remaining(deadline)); !st) return std::unexpected(st.error());
    WsFrame f;
    f.opcode = b0 & 15;
    f.fin = (b0 & 0x80) != 0;
    f.payload = buf_.substr(off, len);
    if (masked)
        for (size_t i = 0; i < f.payload.size(); ++i)
            f.payload[i] = static_cast<char>(f.payload[i] ^ buf_[key_at + i % 4]);
    // Only now is the frame removed from buf_.
    buf_.erase(0, off + len);
    return f;
}

util::Result<std::string> WsClient::Receive(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string message;
    bool in_message = false;
    for (;;) {
        auto f = ReceiveFrame(Remaining(deadline));
        if (!f) return std::unexpected(f.error());
        switch (f->opcode) {
            case 9:
                (void)SendFrame(10, f->payload);
                continue;
            case 10:
                continue;
            case 8: {
                int code = f->payload.size() >= 2 ? (static_cast<unsigned char>(f->payload[0]) << 8) |
                                                        static_cast<unsigned char>(f->payload[1])
                                                  : 1005;
                return util::Fail("closed " + std::to_string(code));
            }
            case 0:
                // Control frames may arrive between fragments without disturbing the message being
                // assembled.
                if (!in_message) return util::Fail("protocol: continuation without a message");
                message += f->payload;
                break;
            case 1:
            case 2:
                if (in_message) return util::Fail("protocol: new message inside a fragmented one");
                message = f->payload;
                in_message = true;
                break;
            default:
                return util::Fail("protocol: opcode " + std::to_string(f->opcode));
        }
        // Returns only when a data or continuation frame carries FIN, e.g. a text frame with FIN
        // cleared followed by a continuation frame with FIN set yields both payloads joined.
        if (f->fin) return message;
    }
}

}  // namespace fakes
