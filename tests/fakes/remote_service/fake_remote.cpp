/*
 * Launches the fake remote service program as a child process and drives it over HTTP with
 * libcurl. Start forks and execs it on a system-chosen port, reads its first stdout line to learn
 * that port, and keeps the write end of its stdin pipe. Stop kills and reaps the child and closes
 * that pipe. Control, and the helpers built on it, send JSON to the /__control/ endpoints and
 * unwrap the errcode/errmsg/data envelope.
 */
#include "fakes/remote_service/fake_remote.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace fakes {

namespace {

// Serves as both the libcurl write and header callback. It appends each chunk, and returning the
// full size tells curl every byte was taken.
size_t Append(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

util::Result<RawResponse> RawHttp(std::string_view method, const std::string& url, const std::string& body,
                                  const std::vector<std::string>& headers) {
    static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)inited;
    CURL* c = curl_easy_init();
    if (!c) return util::Fail("curl_easy_init failed");
    RawResponse out;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    std::string m(method);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps curl from using signals for timeouts. NOPROXY "*" stops proxy environment
    // variables from rerouting loopback calls.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // Only POST carries the body. Any method other than GET and POST goes out as a custom verb
    // without one.
    if (m == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    } else if (m != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return util::Fail(curl_easy_strerror(rc));
    return out;
}

FakeRemoteService::~FakeRemoteService() {
    Stop();
}

util::Status FakeRemoteService::Start(const std::vector<std::string>& args) {
    int out[2], in[2];
    // Close-on-exec makes exec drop the unused pipe ends; dup2 below gives the kept ends new
    // descriptors without that flag.
    if (pipe2(out, O_CLOEXEC) != 0) return util::Fail("pipe failed");
    if (pipe2(in, O_CLOEXEC) != 0) return util::Fail("pipe failed");
    // "--port 0" comes first, so an extra "--port" in args, parsed later by the program, overrides
    // it.
    std::vector<std::string> argv_s = {FAKE_REMOTE_SERVICE_BIN, "--port", "0", "--exit-on-stdin-eof"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return util::Fail("fork failed");
    if (pid == 0) {
        // The child: stdout to the pipe, stdin from the pipe whose writer is the test process.
        dup2(out[1], 1);
        dup2(in[0], 0);
        // The child is killed when the parent thread that forked it dies, so no service outlives a
        // crashed test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    pid_ = pid;
    // Holding the write end open keeps the child running under --exit-on-stdin-eof; closing it in
    // Stop is the EOF the child exits on.
    stdin_fd_ = in[1];

    // The first line says where it listens: "... listening on http://127.0.0.1:PORT".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls in 200 ms steps for up to 30 s until a newline arrives. A read of 0, meaning the child
    // exited, ends the wait early.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    auto colon = line.rfind(':');
    if (line.find("listening on") == std::string::npos || colon == std::string::npos) {
        Stop();
        return util::Fail("the fake remote service did not start: " + line);
    }
    port_ = std::atoi(line.c_str() + colon + 1);
    return {};
}

void FakeRemoteService::Stop() {
    // The -1 sentinels make a second Stop, such as the destructor's after an explicit one, do
    // nothing.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

util::Result<util::Json> FakeRemoteService::Control(std::string_view method, std::string_view path,
                                                    const util::Json& body) {
    auto r = RawHttp(method, BaseUrl() + std::string(path), body.is_null() ? "" : body.dump(),
                     {"Content-Type: application/json"});
    if (!r) return util::Fail(r.error().message);
    util::Json reply;
    try {
        reply = util::Json::parse(r->body);
    } catch (const std::exception& e) {
        return util::Fail(e.what());
    }
    // A missing errcode counts as success. A failure carries errmsg, or a generic text when that
    // is absent.
    if (reply.value("errcode", 0) != 0) return util::Fail(reply.value("errmsg", std::string("control failed")));
    return reply.contains("data") ? reply["data"] : util::Json(nullptr);
}

util::Json FakeRemoteService::Requests(std::string_view target) {
    auto all = Control("GET", "/__control/requests");
    // A failed control call gives an empty array, the same as no requests.
    if (!all) return util::Json::array();
    if (target.empty()) return *all;
    util::Json out = util::Json::array();
    // Compares the logged target exactly, query string included.
    for (const auto& r : *all)
        if (r.value("target", std::string()) == target) out.push_back(r);
    return out;
}

std::string FakeRemoteService::NewSession() {
    auto data = Control("POST", "/__control/session");
    // Gives an empty string when the call fails.
    return data ? data->value("session_id", std::string()) : std::string();
}

void FakeRemoteService::Script(const util::Json& script) {
    (void)Control("POST", "/__control/script", script);
}

}  // namespace fakes
