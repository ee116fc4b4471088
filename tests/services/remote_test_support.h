#pragma once
// A fake remote service for the whole suite, with the client pointed at it and its caches emptied
// before every test.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/remote_service/fake_remote.h"
#include "httpbase/http_request.h"
#include "services/remote_client.h"

namespace services_test {

// The owner id the fake gives its development account.
inline constexpr const char* kDemoUserId = "6f1d2c3b4a5948e7a1b2c3d4e5f60718";

class RemoteClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fake_ = new fakes::FakeRemoteService();
        started_ = fake_->Start();
        if (started_) started_ = services::SetRemoteBaseUrl(fake_->BaseUrl());
    }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        // A failure here fails every test, rather than skipping them all as a suite set-up failure would.
        ASSERT_TRUE(started_) << started_.error().message;
        ASSERT_TRUE(fake_->Control("POST", "/__control/reset"));
        httpbase::ResumeRequests();  // a test of the shutdown may have aborted them
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession.clear();
        services::AuthData = nullptr;
        services::CollectSelectors = nullptr;
    }

    static size_t Sent(std::string_view target) { return fake_->Requests(target).size(); }

    static fakes::FakeRemoteService* fake_;
    static util::Status started_;
};
inline fakes::FakeRemoteService* RemoteClientTest::fake_ = nullptr;
inline util::Status RemoteClientTest::started_;

// A loopback HTTP server whose replies the test lets go: a request that the responder marks as held
// waits until Release(), so a test decides exactly when a request in flight gets its answer.
class HeldReplyServer {
  public:
    struct Request {
        std::string target;   // path and query
        std::string session;  // the Zq-Session header
    };
    struct Reply {
        util::Json body;
        bool held = false;
    };
    using Responder = std::function<Reply(const Request&)>;

    explicit HeldReplyServer(Responder responder) : responder_(std::move(responder)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 16) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
        accept_thread_ = std::thread([this] { AcceptLoop(); });
    }
    ~HeldReplyServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            released_ = true;
        }
        changed_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        accept_thread_.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& t : connections) t.join();
        ::close(listener_);
    }
    HeldReplyServer(const HeldReplyServer&) = delete;
    HeldReplyServer& operator=(const HeldReplyServer&) = delete;

    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Waits (at most 10 s) until `count` requests have arrived, answered or held.
    bool WaitForRequests(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
    }
    std::vector<Request> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Lets every held reply go, now and from now on.
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

  private:
    void AcceptLoop() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            connections_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    // Reads one request (headers and a body of Content-Length bytes) within 10 s; false when none came.
    static bool ReadRequest(int fd, std::string& head) {
        std::string data;
        size_t body_length = 0, head_end = std::string::npos;
        char buf[4096];
        for (;;) {
            if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<size_t>(n));
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                std::string lower = data.substr(0, head_end);
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
                if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                    body_length = std::stoul(lower.substr(at + 17));
            }
        }
        head = data.substr(0, head_end);
        return true;
    }

    static std::string Header(const std::string& head, std::string name) {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return {};
        size_t start = at + 3 + name.size();
        std::string value = head.substr(start, head.find("\r\n", start) - start);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }

    void Serve(int fd) {
        std::string head;
        if (ReadRequest(fd, head)) {
            Request request;
            size_t sp = head.find(' ');
            request.target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
            request.session = Header(head, "Zq-Session");
            Reply reply = responder_(request);
            {
                std::unique_lock lock(mutex_);
                requests_.push_back(request);
                changed_.notify_all();
                // Bounded, so that a test that forgets to release still ends.
                if (reply.held) changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
            }
            std::string body = reply.body.dump();
            std::string text = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
            (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }

    Responder responder_;
    int listener_ = -1;
    int port_ = 0;
    std::thread accept_thread_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::vector<Request> requests_;
    std::vector<std::thread> connections_;
    bool released_ = false;
    bool stopping_ = false;
};

// Points the remote client at `url` for the length of a scope, then back at the suite's fake.
class RemoteBaseUrlScope {
  public:
    RemoteBaseUrlScope(const std::string& url, std::string restore) : restore_(std::move(restore)) {
        EXPECT_TRUE(services::SetRemoteBaseUrl(url));
    }
    ~RemoteBaseUrlScope() { EXPECT_TRUE(services::SetRemoteBaseUrl(restore_)); }
    RemoteBaseUrlScope(const RemoteBaseUrlScope&) = delete;
    RemoteBaseUrlScope& operator=(const RemoteBaseUrlScope&) = delete;

  private:
    std::string restore_;
};

inline constexpr std::string_view kAuthTarget = "/local/auth.get";
inline constexpr std::string_view kSelectorTarget = "/collect_selectors.all?version=1.2.10";

}  // namespace services_test
