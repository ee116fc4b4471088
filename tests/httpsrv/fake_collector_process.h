#pragma once
// Runs the fake collector program as a child process and collects what it prints.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace httpsrv_test {

class FakeCollectorProcess {
  public:
    ~FakeCollectorProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (in_ >= 0) close(in_);
    }

    bool Start(const std::vector<std::string>& args) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        std::vector<std::string> all = {FAKE_COLLECTOR_BIN, "--exit-on-stdin-eof"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, FAKE_COLLECTOR_BIN, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // Reads output until a line starting with `prefix` has come (true) or the program ended or the
    // bound passed (false).
    bool WaitForLine(const std::string& prefix, int ms = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t pos = 0; pos < output_.size();) {
                auto end = output_.find('\n', pos);
                if (end == std::string::npos) break;
                if (output_.compare(pos, prefix.size(), prefix) == 0 && checked_ <= pos) {
                    checked_ = end + 1;
                    return true;
                }
                pos = end + 1;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
        }
    }

    // Waits for the program's end and gives its exit code (-1 when it did not end in time).
    int Wait(int ms = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            ReadSome(20);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                while (ReadSome(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
        }
    }

    const std::string& output() const { return output_; }

  private:
    // Reads what is there; false at the end of the output or when nothing came in time.
    bool ReadSome(int ms) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string output_;
    size_t checked_ = 0;
};

}  // namespace httpsrv_test
