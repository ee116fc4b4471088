#pragma once
// Runs each call of the page on a thread of its own (a call may stay open for a long time, for example
// while it serves), and keeps every such thread so that the shell can join them when it ends.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace shell {

class CallRunner {
  public:
    CallRunner();
    ~CallRunner();
    CallRunner(const CallRunner&) = delete;
    CallRunner& operator=(const CallRunner&) = delete;

    // Starts `work` on a new thread; false (and nothing runs) once Stop has begun.
    bool Run(std::function<void()> work);
    // Refuses new calls, waits up to `grace` for the running ones and joins them. A call still running
    // then is detached and the answer is false: the process must then end without running destructors
    // under it (see the program's entry point).
    bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  private:
    struct State;
    void ReapFinished();
    std::shared_ptr<State> state_;
    std::map<unsigned long, std::thread> threads_;  // owned by the callers of Run/Stop (under state lock)
};

}  // namespace shell
