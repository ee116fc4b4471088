/*
 * Starts each submitted function on its own thread, keeps the threads in a map keyed by a rising
 * id, and joins them either along the way or at shutdown. A worker adds its id to the shared
 * finished list and lowers the running count under the shared lock. Run and Stop then join and
 * erase those entries while holding the same lock. Every worker also holds the state through a
 * shared pointer, so a detached worker can still update it after the runner is gone. Once Stop has
 * begun, Run refuses work.
 */
#include "shell/call_runner.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace shell {

struct CallRunner::State {
    std::mutex mutex;  // guards everything below and the owner's thread map
    std::condition_variable changed;
    std::vector<unsigned long> finished;  // calls whose threads can be joined
    unsigned long next_id = 0;
    std::size_t running = 0;
    bool stopping = false;
    bool left_running = false;  // a call outlived the first Stop's wait and was detached
};

CallRunner::CallRunner() : state_(std::make_shared<State>()) {}

CallRunner::~CallRunner() {
    Stop();
}

bool CallRunner::Run(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return false;
    // Joining here keeps the map from growing with every finished call. A listed thread has
    // already left its locked section, so join only waits for it to exit.
    ReapFinished();
    unsigned long id = state_->next_id++;
    ++state_->running;
    threads_.emplace(id, std::thread([state = state_, id, work = std::move(work)] {
                         work();
                         std::lock_guard inner(state->mutex);
                         state->finished.push_back(id);
                         --state->running;
                         state->changed.notify_all();
                     }));
    return true;
}

void CallRunner::ReapFinished() {
    for (unsigned long id : state_->finished) {
        auto it = threads_.find(id);
        if (it != threads_.end()) {
            it->second.join();
            threads_.erase(it);
        }
    }
    state_->finished.clear();
}

bool CallRunner::Stop(std::chrono::milliseconds grace) {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping) return !state_->left_running;  // the first Stop has waited already
    state_->stopping = true;
    state_->changed.wait_for(lock, grace, [&] { return state_->running == 0; });
    ReapFinished();
    // A thread still in the map is not on the finished list, so it is still running. With three
    // calls of which two end within the grace time, two are joined, one is detached and false is
    // returned.
    if (!threads_.empty()) {
        std::fprintf(stderr, "shell: %zu call(s) still running at the end; leaving them to the process's end\n",
                     threads_.size());
        for (auto& [id, thread] : threads_) thread.detach();
        threads_.clear();
        state_->left_running = true;
        return false;
    }
    return true;
}

}  // namespace shell
