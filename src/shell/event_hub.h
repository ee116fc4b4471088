#pragma once
// Native subscribers of the page's events. Events are queued as they arrive and handed to the
// subscribers on one thread of the hub's own, so they are seen in the order the page sent them and a
// slow handler never stalls the window.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/context.h"
#include "util/json.h"

namespace shell {

class EventHub {
  public:
    EventHub();
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    void On(const std::string& name, EventHandler handler);
    void Off(const std::string& name);
    // Queues one event; ignored after Stop.
    void Post(const std::string& name, util::Json data);
    // Waits until every event posted so far has been handed out.
    void WaitIdle();
    // Hands out what is queued, then ends the thread (waiting at most a few seconds for a handler that
    // hangs, which is then left to the process's end) and drops the handlers.
    void Stop();

  private:
    struct State;
    static void Loop(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace shell
