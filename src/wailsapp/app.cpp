// The application object's lifecycle, the page's events and the two workers of a signed-in user.

#include "wailsapp/app.h"

#include <utility>

#include "common/dbutil/local_db.h"
#include "daemons/clear_data.h"
#include "httpbase/http_request.h"
#include "httpbase/ws_local_conn.h"
#include "httpsrv/server.h"
#include "httpsrv/ws_local.h"
#include "services/remote_client.h"
#include "services/shop_link_task.h"
#include "services/task_queue.h"
#include "util/convert.h"
#include "wailsapp/console.h"

namespace wailsapp {

namespace {

constexpr char kTakeoverTitle[] = "确认信息";
constexpr char kTakeoverMessage[] = "检测到登录异常或重复登录，将重新登录";
constexpr char kTakeoverButton[] = "确定";

// Counts a worker thread from its first to its last step.
class LiveWorker {
  public:
    explicit LiveWorker(std::atomic<int>& count) : count_(count) { ++count_; }
    ~LiveWorker() { --count_; }
    LiveWorker(const LiveWorker&) = delete;
    LiveWorker& operator=(const LiveWorker&) = delete;

  private:
    std::atomic<int>& count_;
};

// The user id of the auth data names a signed-in user: "none" marks a session taken over elsewhere.
bool IsSignedInUser(const std::string& user_id) {
    return !user_id.empty() && user_id != "none";
}

bool CollectorConnected() {
    std::lock_guard lock(httpbase::WsLocalConnLock);
    return httpbase::WsLocalConn != nullptr;
}

}  // namespace

App::App(WorkerPauses pauses) : pauses_(pauses) {}

App::~App() {
    Stop();
}

void App::Startup(const shell::ContextPtr& context) {
    {
        std::lock_guard lock(ctx_lock);
        ctx = context;
    }
    context->EventsOn("qlapp-closed", [this, context](const util::Json&) {
        // Set first, so that the quit's own pass through BeforeClose goes ahead.
        closed = true;
        context->Quit();
    });
    context->EventsOn("qlapp-login", [this](const util::Json&) { OnLogin(); });
    context->EventsOn("qlapp-logout", [this](const util::Json&) { OnLogout(); });

    if (auto st = dbutil::InitLocalDB(); !st) ConsoleError("database initialisation: " + st.error().message);

    std::lock_guard lock(workers_lock);
    if (!stopping && !clear_data_worker.joinable()) {
        clear_data_worker = std::jthread([](std::stop_token stop) { daemons::ClearDataService(stop); });
    }
}

void App::DomReady(const shell::ContextPtr&) {}

bool App::BeforeClose(const shell::ContextPtr& context) {
    if (closed) return false;
    context->EventsEmit("wails-before-close");
    return true;
}

void App::Shutdown(const shell::ContextPtr&) {
    // Remote requests in flight (a bridge call, the session watch) end now rather than at their time
    // limit, so that joining the workers and the page's calls does not wait on the network.
    httpbase::AbortAllRequests();
    Stop();
    // The collector server and the shop-link tasks belong to the process; it ends now. The commands
    // read from the collector before its connections ended are still applied, and a goods batch among
    // them hands its shop links to the background tasks: those stop only after them.
    (void)httpsrv::StopServer();
    httpsrv::WaitCollectorSessionsIdle();
    services::ShopLinkBackground().Stop();
}

shell::ContextPtr App::Context() const {
    std::lock_guard lock(ctx_lock);
    return ctx;
}

void App::Stop() {
    std::thread dispatch, watch;
    std::jthread clear_data;
    {
        std::lock_guard lock(workers_lock);
        stopping = true;
        dispatch = std::move(dispatch_thread);
        watch = std::move(watch_thread);
        clear_data = std::move(clear_data_worker);
    }
    workers_wake.notify_all();
    if (dispatch.joinable()) dispatch.join();
    if (watch.joinable()) watch.join();
    // The jthread asks its loop to stop and joins it as it goes out of scope.
}

// A login starts the workers that are not running. Workers of an earlier login that are still running
// simply go on: after a session takeover the page's logout may never come, and a second pair would send
// twice as many page requests and show the takeover dialog twice.
void App::OnLogin() {
    std::lock_guard lock(workers_lock);
    logined = true;
    if (stopping) return;
    if (!dispatch_running) {
        if (dispatch_thread.joinable()) dispatch_thread.join();  // it has ended: only its last steps remain
        dispatch_running = true;
        dispatch_thread = std::thread([this] { execSearchTaskService(); });
    }
    if (!watch_running) {
        if (watch_thread.joinable()) watch_thread.join();
        watch_running = true;
        watch_thread = std::thread([this] { authService(); });
    }
}

void App::OnLogout() {
    {
        std::lock_guard lock(workers_lock);
        logined = false;
    }
    workers_wake.notify_all();
}

bool App::KeepRunning(bool& running) {
    std::lock_guard lock(workers_lock);
    if (stopping || !logined) {
        running = false;
        return false;
    }
    return true;
}

bool App::Pause(std::chrono::milliseconds d, bool until_logout) {
    std::unique_lock lock(workers_lock);
    workers_wake.wait_for(lock, d, [&] { return stopping || (until_logout && !logined); });
    return !stopping;
}

void App::execSearchTaskService() {
    LiveWorker live(live_workers);
    while (KeepRunning(dispatch_running)) {
        if (auto st = doExecSearchTask(); !st) ConsoleError("page request dispatch: " + st.error().message);
        Pause(pauses_.dispatch_round, true);
    }
}

util::Status App::doExecSearchTask() {
    // The collector's free capacity, read once per pass.
    int64_t budget = httpsrv::DispatchBudget();
    while (budget > 0) {
        // Without a collector nothing is taken off the queue: the requests wait for one to connect.
        if (!CollectorConnected()) return {};
        auto request = services::ExecTaskDequeue();
        if (!request) return {};
        // The rows a request brings are stored for whoever is signed in when they arrive.
        auto current = services::GetUserId(false);
        if (!current) {
            // Whose rows they would be cannot be told now: the request waits for the next pass.
            services::ExecTaskRequeue(std::move(*request));
            return std::unexpected(current.error());
        }
        if (!IsSignedInUser(*current)) {
            // No one is signed in right now (a session taken over elsewhere reads "none"): the requests,
            // those that belong to no one yet too, wait for the next sign-in, which decides whose they are.
            services::ExecTaskRequeue(std::move(*request));
            return {};
        }
        if (!request->user_id.empty() && *current != request->user_id) {
            // Its rows would be stored as the current user's.
            ConsoleError("page request dropped: it was queued by another user: " +
                         (request->page_url.empty() ? util::ToText(util::Member(request->value, "search_url"))
                                                    : request->page_url));
            services::ExecTaskDropped(*request);
            continue;
        }
        std::string text = httpsrv::EncodeReply(services::ToJson(*request));
        uint64_t connection = 0;
        if (auto st = httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, text, &connection); !st) {
            services::ExecTaskRequeue(std::move(*request));
            return st;
        }
        services::ExecTaskSent(*request, connection);
        if (!Pause(pauses_.dispatch_send, false)) return {};
        --budget;
    }
    return {};
}

void App::authService() {
    LiveWorker live(live_workers);
    while (KeepRunning(watch_running)) {
        auto reloaded = services::ReloadAuthData(true);
        util::Json data;
        if (reloaded) {
            data = *reloaded;
        } else {
            ConsoleError("session check: " + reloaded.error().message);
        }
        bool taken_over = !util::ToText(util::Member(data, "sessionId")).empty() &&
                          util::ToText(util::Member(data, "userId")) == "none";
        if (taken_over) {
            shell::ContextPtr context = Context();
            shell::MessageDialogOptions dialog;
            dialog.type = shell::DialogType::kQuestion;
            dialog.title = kTakeoverTitle;
            dialog.message = kTakeoverMessage;
            dialog.buttons = {kTakeoverButton};
            dialog.default_button = kTakeoverButton;
            auto answer = context ? context->MessageDialog(dialog) : util::Result<std::string>(util::Fail("no window"));
            if (answer) {
                // Marked ended first, so that a login that follows at once starts a new watch.
                {
                    std::lock_guard lock(workers_lock);
                    watch_running = false;
                }
                // The page logs out and shows the login page; its logout ends the dispatch worker.
                context->EventsEmit("wails-relogin");
                return;
            }
            ConsoleError("session takeover dialog: " + answer.error().message);
        }
        Pause(pauses_.watch_round, true);
    }
}

}  // namespace wailsapp
