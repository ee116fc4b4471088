/*
 * Implements FakeShell on one State object shared by the shell and its FakeContext, so the context
 * keeps working on it from other threads. Window operations, page events, opened URLs and dialog
 * requests are appended under State::mutex and announced on State::changed, which the Wait methods
 * and blocked dialogs wait on. Page calls run through State::calls and page events through
 * State::hub; Finish stops both after the shutdown hook. A close is decided on a copy of the
 * CloseGate, so the application's before-close hook runs without the lock.
 */
#include "shell/fake_shell.h"

#include <utility>

#include "shell/bridge.h"
#include "shell/close_gate.h"

namespace shell {

constexpr char kWindowClosed[] = "the window is closed";

// Owned through shared_ptr by FakeShell and FakeContext; State holds the context only weakly, so
// the two do not keep each other alive.
struct FakeShell::State {
    EventHub hub;
    CallRunner calls;
    std::function<bool(const ContextPtr&)> before_close;
    std::weak_ptr<Context> context;

    mutable std::mutex mutex;  // guards everything below
    // Notified after each change a waiter may be looking for: a new record, a close, a queued
    // answer or Finish.
    std::condition_variable changed;
    std::vector<WindowOp> ops;
    std::vector<PageEvent> page_events;
    std::vector<std::string> urls;
    std::vector<MessageDialogOptions> message_dialogs;
    std::vector<SaveDialogOptions> save_dialogs;
    std::deque<util::Result<std::string>> message_answers;
    std::deque<util::Result<std::string>> save_answers;
    CloseGate close_gate;  // the real window's rule for putting a close to the page
    // Set once a close is allowed or on Finish; after that, close requests succeed without asking
    // and blocked dialogs wake.
    bool closed = false;
    bool finished = false;

    // Returns false if the timeout passes with pred still false; pred runs under mutex, so it may
    // read the guarded vectors directly.
    template <class Pred>
    bool WaitFor(Timeout timeout, Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }

    // The lock is released before notifying, so woken waiters do not immediately block on it.
    void Record(WindowOp op) {
        {
            std::lock_guard lock(mutex);
            ops.push_back(std::move(op));
        }
        changed.notify_all();
    }

    // The real window's rule, decided on a copy: the hook runs without the lock, since it may emit
    // events, which take it.
    bool Close() {
        // Only the outcome of the copy's decision is carried back: on allowance the shared gate is
        // marked closing, on refusal it stays as it was.
        CloseGate gate;
        {
            std::lock_guard lock(mutex);
            // Once closed, later requests (Quit after a close, a second click) succeed without
            // asking the hook.
            if (closed) return true;
            gate = close_gate;
        }
        bool allowed = gate.Allow([&] {
            auto ctx = context.lock();
            // An expired context or a missing hook counts as not refusing, so the close goes
            // ahead.
            return ctx && before_close && before_close(ctx);
        });
        if (!allowed) return false;
        {
            std::lock_guard lock(mutex);
            close_gate.MarkClosing();
            closed = true;
        }
        // Wakes WaitUntilClosed and any dialog blocked in Dialog, whose predicate checks closed.
        changed.notify_all();
        return true;
    }

    // The member pointer picks which answer queue to serve, so both dialog kinds share one waiting
    // path. A queued answer is handed out even after closing; only an empty queue gives the closed
    // error.
    util::Result<std::string> Dialog(std::deque<util::Result<std::string>> State::*answers) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !(this->*answers).empty() || finished || closed; });
        if ((this->*answers).empty()) return util::Fail(kWindowClosed);
        auto answer = std::move((this->*answers).front());
        (this->*answers).pop_front();
        return answer;
    }
};

// The application's side of the window: each request is recorded in State under the lock, then
// announced; subscriptions go to the hub and dialogs block in State::Dialog.
class FakeShell::FakeContext final : public Context {
  public:
    explicit FakeContext(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void WindowSetTitle(const std::string& title) override { state_->Record({"WindowSetTitle", title}); }
    void WindowShow() override { state_->Record({"WindowShow", nullptr}); }
    void WindowSetAlwaysOnTop(bool on_top) override { state_->Record({"WindowSetAlwaysOnTop", on_top}); }
    void Quit() override {
        // Recorded before closing, so the op is listed even when the hook refuses the close.
        state_->Record({"Quit", nullptr});
        state_->Close();
    }
    void EventsEmit(const std::string& name, const util::Json& data) override {
        {
            std::lock_guard lock(state_->mutex);
            // A non-array value is wrapped in a one-element list, the same shape Emit gives page
            // events.
            state_->page_events.push_back({name, data.is_array() ? data : util::Json::array({data})});
        }
        state_->changed.notify_all();
    }
    void EventsOn(const std::string& name, EventHandler handler) override { state_->hub.On(name, std::move(handler)); }
    void EventsOff(const std::string& name) override { state_->hub.Off(name); }

    util::Result<std::string> MessageDialog(const MessageDialogOptions& options) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->message_dialogs.push_back(options);
        }
        state_->changed.notify_all();
        return state_->Dialog(&State::message_answers);
    }
    util::Result<std::string> SaveFileDialog(const SaveDialogOptions& options) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->save_dialogs.push_back(options);
        }
        state_->changed.notify_all();
        return state_->Dialog(&State::save_answers);
    }
    void BrowserOpenURL(const std::string& url) override {
        // Addresses IsExternalLink rejects are dropped without a record.
        if (!IsExternalLink(url)) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->urls.push_back(url);
        }
        state_->changed.notify_all();
    }

  private:
    std::shared_ptr<State> state_;
};

// before_close is copied into State before the context exists, and State gets the context only as
// a weak reference.
FakeShell::FakeShell(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {
    state_->before_close = options_.hooks.on_before_close;
    context_ = std::make_shared<FakeContext>(state_);
    state_->context = context_;
}

FakeShell::~FakeShell() {
    // Does nothing when the test already called Finish, since Finish returns early once finished
    // is set.
    Finish();
}

// Order follows the real shell: start-up hook, then only for a loading page an embedded load
// through the gate and the DOM-ready hook. Without a load the gate never lets a close reach the
// hook.
void FakeShell::Start(bool page_loads) {
    if (options_.hooks.on_startup) options_.hooks.on_startup(context_);
    if (!page_loads) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->close_gate.LoadStarted();
        state_->close_gate.LoadFinished(true);
    }
    if (options_.hooks.on_dom_ready) options_.hooks.on_dom_ready(context_);
}

void FakeShell::PageCrashed() {
    std::lock_guard lock(state_->mutex);
    state_->close_gate.PageGone();
}

// Setting closed and notifying before the hooks wakes blocked dialogs, which then fail with the
// closed error unless an answer is queued; the hub and the call runner are stopped only after the
// shutdown hook.
void FakeShell::Finish() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) return;
        state_->finished = true;
        state_->closed = true;
    }
    state_->changed.notify_all();
    if (options_.hooks.on_shutdown) options_.hooks.on_shutdown(context_);
    state_->hub.Stop();
    state_->calls.Stop();
}

bool FakeShell::RequestClose() {
    return state_->Close();
}

bool FakeShell::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

bool FakeShell::WaitUntilClosed(Timeout timeout) {
    return state_->WaitFor(timeout, [&] { return state_->closed; });
}

std::future<util::Result<util::Json>> FakeShell::CallAsync(const std::string& method, util::Json args) {
    auto promise = std::make_shared<std::promise<util::Result<util::Json>>>();
    auto future = promise->get_future();
    const MethodTable* methods = &options_.methods;
    // The promise is shared because the task outlives this function; methods points into options_
    // rather than copying the table.
    bool started = state_->calls.Run([promise, methods, method, args = std::move(args)] {
        // The page receives the result as JSON text, so it goes through the same encoding.
        auto result = InvokeMethod(*methods, method, args);
        // A result goes through ToPageJson and back, so the test sees what the page's text would
        // hold, with pre-serialized text turned into ordinary JSON.
        if (result) result = util::Json::parse(ToPageJson(*result));
        promise->set_value(std::move(result));
    });
    // Run refuses once the runner is stopped; the promise is set here so Call returns instead of
    // blocking forever.
    if (!started) promise->set_value(util::Fail(kWindowClosed));
    return future;
}

util::Result<util::Json> FakeShell::Call(const std::string& method, util::Json args) {
    return CallAsync(method, std::move(args)).get();
}

void FakeShell::Emit(const std::string& name, util::Json data) {
    // Same wrapping as EventsEmit: a single value becomes a one-element list.
    state_->hub.Post(name, data.is_array() ? std::move(data) : util::Json::array({std::move(data)}));
}

void FakeShell::WaitEventsDelivered() {
    state_->hub.WaitIdle();
}

std::vector<PageEvent> FakeShell::page_events() const {
    std::lock_guard lock(state_->mutex);
    return state_->page_events;
}

// Counts at least count, so events beyond it still satisfy the wait.
bool FakeShell::WaitForPageEvents(std::size_t count, Timeout timeout) {
    return state_->WaitFor(timeout, [&] { return state_->page_events.size() >= count; });
}

std::vector<WindowOp> FakeShell::window_ops() const {
    std::lock_guard lock(state_->mutex);
    return state_->ops;
}

bool FakeShell::WaitForWindowOps(std::size_t count, Timeout timeout) {
    return state_->WaitFor(timeout, [&] { return state_->ops.size() >= count; });
}

std::vector<std::string> FakeShell::opened_urls() const {
    std::lock_guard lock(state_->mutex);
    return state_->urls;
}

// Answers may be queued before their dialog opens; dialogs take them first in, first out.
void FakeShell::AnswerMessageDialog(util::Result<std::string> answer) {
    {
        std::lock_guard lock(state_->mutex);
        state_->message_answers.push_back(std::move(answer));
    }
    state_->changed.notify_all();
}

void FakeShell::AnswerSaveDialog(util::Result<std::string> answer) {
    {
        std::lock_guard lock(state_->mutex);
        state_->save_answers.push_back(std::move(answer));
    }
    state_->changed.notify_all();
}

std::vector<MessageDialogOptions> FakeShell::message_dialogs() const {
    std::lock_guard lock(state_->mutex);
    return state_->message_dialogs;
}

std::vector<SaveDialogOptions> FakeShell::save_dialogs() const {
    std::lock_guard lock(state_->mutex);
    return state_->save_dialogs;
}

bool FakeShell::WaitForMessageDialogs(std::size_t count, Timeout timeout) {
    return state_->WaitFor(timeout, [&] { return state_->message_dialogs.size() >= count; });
}

bool FakeShell::WaitForSaveDialogs(std::size_t count, Timeout timeout) {
    return state_->WaitFor(timeout, [&] { return state_->save_dialogs.size() >= count; });
}

}  // namespace shell
