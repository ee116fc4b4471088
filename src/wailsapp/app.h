#pragma once
// The application object: the one object whose methods the web UI calls. It keeps the shell context,
// follows the page's login, logout and quit events, runs the dispatch worker and the session watch
// while a user is signed in, and answers the bridge calls with reply objects
// {errcode: 0 | -1, errmsg (failures only), data / extra / filePath / pageCount}.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/context.h"
#include "shell/options.h"
#include "util/error.h"
#include "util/json.h"

namespace wailsapp {

// The workers' pauses. Tests shorten them; every pause ends at once when the workers are stopped.
struct WorkerPauses {
    std::chrono::milliseconds dispatch_round{1000};  // between two dispatch passes
    std::chrono::milliseconds dispatch_send{3000};   // after each page request sent
    std::chrono::milliseconds watch_round{5000};     // between two session checks
};

// The text of a file write to a path that no save dialog of this program gave.
inline constexpr char kWriteNotChosen[] = "只能写入通过保存对话框选择的文件";

class App {
  public:
    explicit App(WorkerPauses pauses = {});
    ~App();  // Stop()
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- lifecycle hooks: called by the shell, never bound to the page --------------------------------
    // Keeps the context, subscribes to "qlapp-closed", "qlapp-login" and "qlapp-logout", initialises the
    // database (a failure is a console line) and starts the report-table clean-up worker.
    void Startup(const shell::ContextPtr& ctx);
    void DomReady(const shell::ContextPtr& ctx);
    // Refuses every close until the user confirmed quitting, telling the page with "wails-before-close".
    bool BeforeClose(const shell::ContextPtr& ctx);
    // Aborts every remote request in flight (and any later one), stops and joins the workers, stops the
    // collector server (which ends a pending StartHttpServer call), waits until the commands read from
    // the collector have been applied, then stops the shop-link background tasks.
    void Shutdown(const shell::ContextPtr& ctx);
    // The shell context kept by Startup; null before.
    shell::ContextPtr Context() const;

    // Every bridge method by the name the page calls it; the hooks, Context and the workers are not in it.
    shell::MethodTable BridgeMethods();

    // ---- local API dispatch ----------------------------------------------------------------------------
    util::Json LocalApiCommonQueryList(const std::string& api, const util::Json& request);
    util::Json LocalApiGet(const std::string& api, const std::string& id);
    util::Json LocalApiAdd(const std::string& api, const std::vector<std::string>& fields, const util::Json& data,
                           bool return_data);
    util::Json LocalApiSet(const std::string& api, const std::string& id, const std::vector<std::string>& fields,
                           const util::Json& data, bool return_data);
    // The task deletions take a task id (text); "task_result_goods.del_sku" a list of goods row ids. An
    // argument of another shape is refused like a wrongly typed argument of any bound method.
    util::Result<util::Json> LocalApiDel(const std::string& api, const util::Json& id);
    util::Json LocalApiClear(const std::string& api, const std::string& task_id);
    util::Json LocalApiPatchGet(const std::string& api, const std::vector<std::string>& ids);

    // ---- the other bridge methods ----------------------------------------------------------------------
    util::Json GetAppInfo();
    // Serves the collector server on all interfaces until it is stopped; only then replies.
    util::Json StartHttpServer(int64_t port);
    util::Json StopHttpServer();
    bool IsHttpServerRunning();
    util::Json DbInit();
    util::Json DbVacuum();
    util::Json GetAuthData();
    util::Json ShowSaveFileDialog(const std::string& default_filename, const std::string& title);
    util::Json ShowConfirmDialog(const std::string& message, const std::string& title);
    // Writes only to a path that ShowSaveFileDialog gave; replaces the file whole or leaves it as it was.
    util::Json WriteTextFile(const std::string& path, const std::string& content);
    util::Json AddLog(const std::string& text);
    std::string AS102CFText(const std::string& text);
    std::string DouYinCFText(const std::string& text);
    std::string ApiUrlBase();
    void SetZqSession(const std::string& session);
    util::Json ReloadAllCollectSelectors();

    // ---- the search-task queue ---------------------------------------------------------------------------
    // On success `data` tells what became of the request: "queued", or not queued because what it asks for
    // is "stored" already or its target's request is "on_its_way" (waiting or at the collector).
    util::Json ExecSearchTaskEnqueue(const util::Json& task, const std::string& platform, int64_t task_type,
                                     int64_t page, const std::string& page_url);
    util::Json ExecSearchTaskQueueRemove(int64_t index);
    util::Json ExecSearchTaskQueueDatas();
    util::Json ExecTaskQueueSum();

    // ---- workers ---------------------------------------------------------------------------------------
    // One pass of the dispatch worker: sends up to the collector's free capacity of queued page requests,
    // pausing after each; a request whose target has one out at the collector waits (ExecTaskDequeue).
    // Nothing is taken off the queue while no collector is connected; a request whose write fails goes
    // back to the head and the pass ends with the write's error.
    util::Status doExecSearchTask();
    // Stops the workers and joins them; later logins start none. Safe to call more than once.
    void Stop();
    // Worker threads alive right now: at most one dispatch worker and one session watch.
    int LiveWorkers() const { return live_workers.load(); }

  private:
    void OnLogin();
    void OnLogout();
    void execSearchTaskService();
    void authService();
    // Pauses for `d`; false when the workers are being stopped. With `until_logout` a logout ends the
    // pause early too (the caller then looks at `logined`).
    bool Pause(std::chrono::milliseconds d, bool until_logout);
    // Whether this worker goes on; when not, it is marked ended under the same lock that a login
    // looks at, so a login never counts on a worker that is just ending.
    bool KeepRunning(bool& running);

    const WorkerPauses pauses_;

    mutable std::mutex ctx_lock;  // guards ctx
    shell::ContextPtr ctx;
    std::atomic<bool> closed{false};   // the user confirmed quitting: closes go ahead
    std::atomic<bool> logined{false};  // a user is signed in: the workers run

    mutable std::mutex workers_lock;  // guards the worker threads, their running flags and stopping
    std::condition_variable workers_wake;
    std::thread dispatch_thread;
    std::thread watch_thread;
    bool dispatch_running = false;
    bool watch_running = false;
    bool stopping = false;
    std::atomic<int> live_workers{0};  // worker threads between their first and last step

    std::jthread clear_data_worker;  // the report-table clean-up, started by Startup

    std::mutex saved_paths_lock;        // guards saved_paths
    std::set<std::string> saved_paths;  // paths the save dialog gave, the only ones WriteTextFile writes
};

}  // namespace wailsapp
