#pragma once
// A stand-in for the shopping platform's web servers: answers https (with a certificate made for the
// given host names) and plain http on loopback ports chosen by the system, records every request and
// lets a test script the answers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

struct PlatformRequest {
    bool tls = false;
    std::string host;  // Host header without the port
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names lower-cased

    // The first value of a header, "" when absent.
    std::string Header(const std::string& lower_name) const;
    bool HasHeader(const std::string& lower_name) const;
};

struct PlatformReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body = "<html></html>";
    bool hang = false;        // read the request and never answer
    bool stall_body = false;  // send the status line and headers, then never the body
};

class PlatformServer {
  public:
    using Handler = std::function<PlatformReply(const PlatformRequest&)>;

    PlatformServer(const std::vector<std::string>& host_names, Handler handler);
    ~PlatformServer();
    PlatformServer(const PlatformServer&) = delete;
    PlatformServer& operator=(const PlatformServer&) = delete;

    uint16_t TlsPort() const;
    uint16_t PlainPort() const;
    // The self-signed certificate the https side presents.
    const std::string& CertificatePem() const;
    // libcurl CONNECT_TO entries that send every https (443) and http (80) request here.
    std::vector<std::string> ConnectTo() const;

    std::vector<PlatformRequest> Requests() const;

    // While held, requests are taken in and recorded (the handler sees them at once) but their answers
    // wait; Release sends every waiting answer and lets later ones go out at once.
    void Hold();
    void Release();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
