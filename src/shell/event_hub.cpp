/*
 * Delivers page events to native handlers on one worker thread, which the constructor starts. Post
 * appends to a queue under the shared lock. Loop pops one event at a time, copies that event's
 * handlers and calls them with the lock released, so handlers may subscribe, unsubscribe or post
 * without deadlocking. One condition variable signals every change: a new event, the end of a
 * delivery, the stop request and the loop's end. The worker reaches the state through its own
 * shared pointer, so a detached worker never outlives it.
 */
#include "shell/event_hub.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

namespace shell {

struct EventHub::State {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::map<std::string, std::vector<EventHandler>> handlers;
    std::deque<std::pair<std::string, util::Json>> queue;
    bool delivering = false;
    bool stopping = false;
    bool finished = false;
};

EventHub::EventHub() : state_(std::make_shared<State>()) {
    thread_ = std::thread(&EventHub::Loop, state_);
}

EventHub::~EventHub() {
    Stop();
}

void EventHub::On(const std::string& name, EventHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handlers[name].push_back(std::move(handler));
}

void EventHub::Off(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    state_->handlers.erase(name);
}

void EventHub::Post(const std::string& name, util::Json data) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->queue.emplace_back(name, std::move(data));
    }
    state_->changed.notify_all();
}

void EventHub::WaitIdle() {
    std::unique_lock lock(state_->mutex);
    // Also returns once the loop has ended, so a wait after Stop does not hang on events that will
    // never be delivered.
    state_->changed.wait(lock, [&] { return (state_->queue.empty() && !state_->delivering) || state_->finished; });
}

void EventHub::Stop() {
    // After a join or a detach the thread is no longer joinable, so a second Stop, such as the
    // destructor's, returns at once.
    if (!thread_.joinable()) return;
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    bool done = state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->finished; });
    lock.unlock();
    if (done) {
        thread_.join();
        // Handlers often hold the context that holds this hub: dropping them breaks that cycle.
        std::map<std::string, std::vector<EventHandler>> handlers;
        std::lock_guard relock(state_->mutex);
        handlers.swap(state_->handlers);
    } else {
        std::fprintf(stderr, "shell: an event handler did not return; leaving it to the process's end\n");
        thread_.detach();
    }
}

void EventHub::Loop(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
        // On stop the loop breaks only once the queue is empty, so events queued before Stop are
        // still delivered.
        if (state->queue.empty()) break;
        auto [name, data] = std::move(state->queue.front());
        state->queue.pop_front();
        auto it = state->handlers.find(name);
        std::vector<EventHandler> handlers = it == state->handlers.end() ? std::vector<EventHandler>{} : it->second;
        state->delivering = true;
        lock.unlock();
        for (auto& handler : handlers) {
            try {
                handler(data);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "shell: handler of event %s failed: %s\n", name.c_str(), e.what());
            }
        }
        lock.lock();
        state->delivering = false;
        state->changed.notify_all();
    }
    state->finished = true;
    state->changed.notify_all();
}

}  // namespace shell
