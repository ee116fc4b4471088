#pragma once
// Runs the fake remote service as a child process on a loopback port chosen by the system, and talks
// to its control endpoints. The child ends with this object, or with the test process if that dies.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace fakes {

class FakeRemoteService {
  public:
    FakeRemoteService() = default;
    ~FakeRemoteService();
    FakeRemoteService(const FakeRemoteService&) = delete;
    FakeRemoteService& operator=(const FakeRemoteService&) = delete;

    // Starts the program with the given extra arguments and waits until it listens.
    util::Status Start(const std::vector<std::string>& args = {});
    void Stop();

    int port() const { return port_; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // One control call; gives the reply's "data" (null when absent), or the reply's error.
    util::Result<util::Json> Control(std::string_view method, std::string_view path, const util::Json& body = nullptr);
    // The remote requests received so far, only those whose target is `target` when one is given.
    util::Json Requests(std::string_view target = {});
    // A new signed-in session of the development account.
    std::string NewSession();
    // Queues a scripted reply (see the program's header comment for the fields).
    void Script(const util::Json& script);

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

// A plain HTTP call to any URL, without the code under test: gives the status and the body.
struct RawResponse {
    long status = 0;
    std::string body;
    std::string headers;  // the raw header block
};
util::Result<RawResponse> RawHttp(std::string_view method, const std::string& url, const std::string& body = {},
                                  const std::vector<std::string>& headers = {});

}  // namespace fakes
