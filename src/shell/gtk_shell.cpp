/*
 * Runs the GTK window with its WebKit view, serves the embedded page from GResources, and carries
 * calls, events and dialogs between the page, the application and worker threads. GTK and WebKit
 * objects are used on the UI thread. Other threads hand that thread closures through Post, which
 * batches them into one idle callback and drops them once the window is gone. Core is shared by
 * the context, idle callbacks and call threads, while WindowState lives on RunGtk's stack and is
 * reached by the signal handlers. RunGtk builds everything and runs the main loop, then refuses
 * new work, releases waiting callers, and stops the event hub and the call runner in that order.
 */
#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/bridge.h"
#include "shell/call_runner.h"
#include "shell/close_gate.h"
#include "shell/event_hub.h"

namespace shell {
namespace {

constexpr char kWindowClosed[] = "the window is closed";

struct WindowState;

// One answer that a worker thread waits for while the UI thread shows a dialog.
class Waiter {
  public:
    // Only the first value is kept: when a dialog is answered and then destroyed, the later
    // window-closed failure from the destroy handler is ignored.
    void Set(util::Result<std::string> value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_ = std::move(value);
        }
        ready_.notify_all();
    }
    util::Result<std::string> Wait() {
        std::unique_lock lock(mutex_);
        // Blocks until some Set call arrives, from a dialog answer, a dialog's destroy or the
        // sweep at the end of RunGtk.
        ready_.wait(lock, [&] { return value_.has_value(); });
        return *value_;
    }

  private:
    std::mutex mutex_;  // guards value_
    std::condition_variable ready_;
    std::optional<util::Result<std::string>> value_;
};

// State shared by the UI thread and every holder of the context; it outlives the window, so that a
// context kept by the application turns into a harmless no-op once the window is gone.
struct Core {
    std::thread::id ui_thread;
    EventHub hub;
    CallRunner calls;

    std::mutex mutex;  // guards open, queue, scheduled and waiters
    // Set true just before the main loop runs and false right after it ends; Post refuses work
    // while it is false.
    bool open = false;
    // True while one idle callback is already queued, so a burst of posts costs a single wakeup.
    bool scheduled = false;
    std::deque<std::function<void(WindowState&)>> queue;
    // Weak entries for callers waiting on a dialog, so the end of RunGtk can release them even
    // when their show task was dropped.
    std::vector<std::weak_ptr<Waiter>> waiters;

    WindowState* window = nullptr;  // only touched on the UI thread

    bool OnUiThread() const { return std::this_thread::get_id() == ui_thread; }
};

// Queues work for the UI thread; false (and `task` left untouched) when the window is gone.
bool Post(const std::shared_ptr<Core>& core, std::function<void(WindowState&)>&& task) {
    std::lock_guard lock(core->mutex);
    if (!core->open) return false;
    core->queue.push_back(std::move(task));
    if (!core->scheduled) {
        core->scheduled = true;
        // The idle callback holds its own heap copy of the core pointer, freed by the destroy
        // notify, so the core outlives every queued callback.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto& c = *static_cast<std::shared_ptr<Core>*>(p);
                std::deque<std::function<void(WindowState&)>> tasks;
                {
                    std::lock_guard inner(c->mutex);
                    tasks.swap(c->queue);
                    // Cleared before the tasks run, so a task that posts more work schedules a
                    // fresh idle callback instead of leaving it unscheduled.
                    c->scheduled = false;
                }
                for (auto& task : tasks) {
                    // Once OnDestroy has cleared the window pointer, tasks are dropped without
                    // running.
                    if (c->window) task(*c->window);
                }
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<Core>(core), [](gpointer p) { delete static_cast<std::shared_ptr<Core>*>(p); });
    }
    return true;
}

// Holds a pending reply of the page's call until the UI thread answers it.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    // Takes its own references, so the reply and the JavaScript context stay valid until a
    // worker's result comes back.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)) {
        js = JSC_CONTEXT(g_object_ref(c));
    }
    ~PendingReply() {
        if (reply) webkit_script_message_reply_unref(reply);
        if (js) g_object_unref(js);
    }
    // The window is gone and this is not the UI thread: the references are left to the process's end.
    void Abandon() { reply = nullptr, js = nullptr; }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
};

struct WindowState {
    const Options* options = nullptr;
    std::shared_ptr<Core> core;
    ContextPtr context;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web = nullptr;
    CloseGate close_gate;  // whether a close is put to the page, and whether one is under way
    // Set when an automation session takes the view, so a second request for a new view gets none.
    bool view_handed_out = false;
};

// ---- dialogs (UI thread) ----------------------------------------------------------------------------

GtkMessageType MessageType(DialogType type) {
    switch (type) {
        case DialogType::kWarning:
            return GTK_MESSAGE_WARNING;
        case DialogType::kError:
            return GTK_MESSAGE_ERROR;
        case DialogType::kQuestion:
            return GTK_MESSAGE_QUESTION;
        case DialogType::kInfo:
            break;
    }
    return GTK_MESSAGE_INFO;
}

struct MessageDialogRun {
    std::vector<std::string> labels;
    std::string cancel_label;
    std::string Answer(int response) const {
        // Each button's response id is its index, and GTK's own responses, such as closing the
        // dialog, are negative. With buttons Yes and No, pressing No gives 1 and the label No,
        // while closing gives the cancel label, which may be empty.
        if (response >= 0 && static_cast<std::size_t>(response) < labels.size()) return labels[response];
        return cancel_label;
    }
};

GtkWidget* NewMessageDialog(WindowState& ws, const MessageDialogOptions& o, MessageDialogRun& run) {
    GtkWidget* dialog =
        gtk_message_dialog_new(GTK_WINDOW(ws.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               MessageType(o.type), GTK_BUTTONS_NONE, "%s", o.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
    run.labels = o.buttons.empty() ? std::vector<std::string>{"OK"} : o.buttons;
    run.cancel_label = o.cancel_button;
    for (std::size_t i = 0; i < run.labels.size(); ++i) {
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), run.labels[i].c_str(), static_cast<int>(i));
        // Labels are shown as written, with no underscore turned into a mnemonic.
        gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
        // Matched by label; if several buttons share the default label, the last of them becomes
        // the default.
        if (run.labels[i] == o.default_button) gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(i));
    }
    return dialog;
}

GtkWidget* NewSaveDialog(WindowState& ws, const SaveDialogOptions& o) {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(o.title.c_str(), GTK_WINDOW(ws.window), GTK_FILE_CHOOSER_ACTION_SAVE, "取消",
                                    GTK_RESPONSE_CANCEL, "保存", GTK_RESPONSE_ACCEPT, nullptr);
    // A dialog still open when the window is destroyed is destroyed with it.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK asks the user before an existing file is replaced, so the answered path may name a file
    // that exists.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!o.default_directory.empty()) gtk_file_chooser_set_current_folder(chooser, o.default_directory.c_str());
    if (!o.default_filename.empty()) gtk_file_chooser_set_current_name(chooser, o.default_filename.c_str());
    return dialog;
}

std::string SaveDialogAnswer(GtkWidget* dialog, int response) {
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
        // A cancelled dialog, or an accepted one without a local file name, gives the empty
        // string.
        if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = file;
            g_free(file);
        }
    }
    return path;
}

// Shows a dialog without blocking the UI thread and hands the answer to `done` when it comes.
template <class Answer>
void ShowAsync(GtkWidget* dialog, Answer answer, std::shared_ptr<Waiter> waiter) {
    struct Pending {
        Answer answer;
        std::shared_ptr<Waiter> waiter;
    };
    // Pending is freed by the destroy notify of the response connection; the destroy handler
    // shares the pointer without owning it.
    auto* pending = new Pending{std::move(answer), std::move(waiter)};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
            auto* pending = static_cast<Pending*>(p);
            // Set before the dialog is destroyed, so the answer wins over the failure set by the
            // destroy handler.
            pending->waiter->Set(pending->answer(GTK_WIDGET(d), response));
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending, [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
    // A dialog destroyed with its window without an answer still releases its caller.
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         // When an answer was already set, Waiter ignores this failure.
                         static_cast<Pending*>(p)->waiter->Set(util::Fail(kWindowClosed));
                     }),
                     pending);
    gtk_widget_show_all(dialog);
}

// ---- the context --------------------------------------------------------------------------------------

void DeliverEvent(WindowState& ws, const std::string& name, const util::Json& data);
void RequestClose(WindowState& ws);
void OpenExternal(WindowState& ws, const std::string& url);

class GtkContext final : public Context {
  public:
    explicit GtkContext(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    void WindowSetTitle(const std::string& title) override {
        // Window operations are posted to the UI thread and do nothing once the window is gone,
        // since Post's result is not checked.
        Post(core_, [title](WindowState& ws) { gtk_window_set_title(GTK_WINDOW(ws.window), title.c_str()); });
    }
    void WindowShow() override {
        Post(core_, [](WindowState& ws) {
            gtk_widget_show(ws.window);
            gtk_window_present(GTK_WINDOW(ws.window));
        });
    }
    void WindowSetAlwaysOnTop(bool on_top) override {
        Post(core_, [on_top](WindowState& ws) { gtk_window_set_keep_above(GTK_WINDOW(ws.window), on_top); });
    }
    void Quit() override {
        Post(core_, [](WindowState& ws) { RequestClose(ws); });
    }
    void EventsEmit(const std::string& name, const util::Json& data) override {
        // The name and data are copied into the task because the caller's references may be gone
        // by the time the UI thread runs it.
        Post(core_, [name, data](WindowState& ws) { DeliverEvent(ws, name, data); });
    }
    void EventsOn(const std::string& name, EventHandler handler) override { core_->hub.On(name, std::move(handler)); }
    void EventsOff(const std::string& name) override { core_->hub.Off(name); }

    util::Result<std::string> MessageDialog(const MessageDialogOptions& options) override {
        // On the UI thread the dialog runs with gtk_dialog_run, which spins a nested main loop.
        // Waiting on a Waiter here would instead block the very thread that must show the dialog.
        if (core_->OnUiThread()) {
            if (!core_->window) return util::Fail(kWindowClosed);
            MessageDialogRun run;
            GtkWidget* dialog = NewMessageDialog(*core_->window, options, run);
            int response = gtk_dialog_run(GTK_DIALOG(dialog));
            gtk_widget_destroy(dialog);
            return run.Answer(response);
        }
        return WaitForDialog([options](WindowState& ws, std::shared_ptr<Waiter> waiter) {
            // The label list lives in a shared object because the response arrives after this task
            // has returned.
            auto run = std::make_shared<MessageDialogRun>();
            GtkWidget* dialog = NewMessageDialog(ws, options, *run);
            ShowAsync(
                dialog, [run](GtkWidget*, int response) -> util::Result<std::string> { return run->Answer(response); },
                std::move(waiter));
        });
    }

    util::Result<std::string> SaveFileDialog(const SaveDialogOptions& options) override {
        if (core_->OnUiThread()) {
            if (!core_->window) return util::Fail(kWindowClosed);
            GtkWidget* dialog = NewSaveDialog(*core_->window, options);
            int response = gtk_dialog_run(GTK_DIALOG(dialog));
            std::string path = SaveDialogAnswer(dialog, response);
            gtk_widget_destroy(dialog);
            return path;
        }
        return WaitForDialog([options](WindowState& ws, std::shared_ptr<Waiter> waiter) {
            ShowAsync(
                NewSaveDialog(ws, options),
                [](GtkWidget* d, int response) -> util::Result<std::string> { return SaveDialogAnswer(d, response); },
                std::move(waiter));
        });
    }

    void BrowserOpenURL(const std::string& url) override {
        Post(core_, [url](WindowState& ws) { OpenExternal(ws, url); });
    }

  private:
    util::Result<std::string> WaitForDialog(std::function<void(WindowState&, std::shared_ptr<Waiter>)> show) {
        auto waiter = std::make_shared<Waiter>();
        {
            std::lock_guard lock(core_->mutex);
            // Expired entries are pruned on each new dialog, so the list does not grow with every
            // dialog shown.
            std::erase_if(core_->waiters, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
            // Registered before posting, so if the window closes and the task is dropped, the
            // sweep at the end of RunGtk still releases this caller.
            core_->waiters.push_back(waiter);
        }
        if (!Post(core_, [show = std::move(show), waiter](WindowState& ws) { show(ws, waiter); })) {
            // A window that is already closed fails at once, without waiting.
            return util::Fail(kWindowClosed);
        }
        return waiter->Wait();
    }

    std::shared_ptr<Core> core_;
};

// ---- page, navigation and close (UI thread) ----------------------------------------------------------

void DeliverEvent(WindowState& ws, const std::string& name, const util::Json& data) {
    // A lone value is wrapped into a one-element list, so data 5 reaches the listeners as the
    // single argument 5.
    util::Json list = data.is_array() ? data : util::Json::array({data});
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&builder, "{sv}", "data", g_variant_new_string(ToPageJson(list).c_str()));
    // The name and the JSON text are passed as arguments to the function body rather than spliced
    // into script text. The trailing nullptr values give no world, source, cancellable or
    // callback, so the result is not awaited.
    webkit_web_view_call_async_javascript_function(ws.view, kDeliverEventBody, -1, g_variant_builder_end(&builder),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

void OpenExternal(WindowState& ws, const std::string& url) {
    if (!IsExternalLink(url)) {
        std::fprintf(stderr, "shell: not opening %s: only http and https addresses go to the browser\n", url.c_str());
        return;
    }
    GError* error = nullptr;
    // An error is logged and the link is otherwise dropped.
    if (!gtk_show_uri_on_window(GTK_WINDOW(ws.window), url.c_str(), GDK_CURRENT_TIME, &error)) {
        std::fprintf(stderr, "shell: cannot open %s: %s\n", url.c_str(), error ? error->message : "unknown error");
        if (error) g_error_free(error);
    }
}

// A close asked for by the user or the program, decided by the close gate: the before-close hook is
// asked only while the page is there to ask the user.
bool CloseAllowed(WindowState& ws) {
    const auto& hook = ws.options->hooks.on_before_close;
    // With no hook the lambda answers false, so the close is never refused.
    return ws.close_gate.Allow([&] { return hook && hook(ws.context); });
}

void RequestClose(WindowState& ws) {
    if (ws.close_gate.closing() || !ws.window) return;
    // Destroying the window emits destroy, which runs OnDestroy and ends the main loop.
    if (CloseAllowed(ws)) gtk_widget_destroy(ws.window);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
    auto& ws = *static_cast<WindowState*>(p);
    // Returning TRUE stops GTK's default handler, which would otherwise destroy the window.
    return CloseAllowed(ws) ? FALSE : TRUE;
}

void OnDestroy(GtkWidget*, gpointer p) {
    auto& ws = *static_cast<WindowState*>(p);
    // Marked closing first, so any close request during this teardown goes ahead without asking
    // the hook.
    ws.close_gate.MarkClosing();
    ws.window = nullptr;
    ws.view = nullptr;
    ws.core->window = nullptr;  // work still queued for the window is dropped
    // Ends gtk_main in RunGtk, which then runs its shutdown steps.
    gtk_main_quit();
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    auto& ws = *static_cast<WindowState*>(p);
    if (event == WEBKIT_LOAD_STARTED) {
        ws.close_gate.LoadStarted();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        const char* uri = webkit_web_view_get_uri(view);
        // A load that ends anywhere but the embedded page leaves nobody to ask, so closes then go
        // ahead without the hook.
        ws.close_gate.LoadFinished(uri && IsAppUri(uri));
        // on_dom_ready runs only after loads of the embedded page, once for each finished load.
        if (ws.close_gate.page_there() && ws.options->hooks.on_dom_ready) ws.options->hooks.on_dom_ready(ws.context);
    }
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
    auto& ws = *static_cast<WindowState*>(p);
    std::fprintf(stderr, "shell: the page's web process ended\n");
    // From now on closes are no longer put to the hook, since the page cannot answer.
    ws.close_gate.PageGone();
}

// The view shows only the embedded page: http(s) links go to the user's browser, everything else stays
// where it is.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
    auto& ws = *static_cast<WindowState*>(p);
    // Other decision types, such as responses, are left to WebKit's default by returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    // Only ordinary navigation to the embedded page is allowed; a new-window request is ignored
    // even when it targets that page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsAppUri(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Ignored first, then the target is opened outside or logged; TRUE tells WebKit that the
    // decision has been made.
    webkit_policy_decision_ignore(decision);
    if (IsExternalLink(target)) {
        OpenExternal(ws, target);
    } else {
        std::fprintf(stderr, "shell: blocked navigation to %s\n", target.c_str());
    }
    return TRUE;
}

// ---- the bridge (UI thread) --------------------------------------------------------------------------

gboolean OnPageMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
    auto& ws = *static_cast<WindowState*>(p);
    const char* page_uri = webkit_web_view_get_uri(ws.view);
    // Messages are accepted only while the view shows the embedded page, and only as strings;
    // anything else gets an error reply.
    if (!page_uri || !IsAppUri(page_uri) || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "not allowed");
        return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    PageMessage msg = ParsePageMessage(text ? text : "");
    g_free(text);

    auto answer_null = [&] {
        JSCValue* out = jsc_value_new_string(jsc_value_get_context(value), "null");
        webkit_script_message_reply_return_value(reply, out);
        g_object_unref(out);
    };
    switch (msg.kind) {
        case PageMessage::Kind::kCall: {
            // The reply and its context are referenced now because they are answered later, from a
            // worker's result.
            auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
            auto core = ws.core;
            const MethodTable* methods = &ws.options->methods;
            bool started = core->calls.Run([core, methods, pending = std::move(pending), name = std::move(msg.name),
                                            args = std::move(msg.args)]() mutable {
                // The method runs on the call runner's thread, so a slow or long-lived method
                // never blocks the UI thread.
                util::Result<util::Json> result = InvokeMethod(*methods, name, args);
                // The reply's references are released on the UI thread, with the task that answers.
                PendingReply* raw = pending.get();
                std::function<void(WindowState&)> respond = [pending = std::move(pending),
                                                             result = std::move(result)](WindowState&) {
                    if (result) {
                        JSCValue* out = jsc_value_new_string(pending->js, ToPageJson(*result).c_str());
                        webkit_script_message_reply_return_value(pending->reply, out);
                        g_object_unref(out);
                    } else {
                        webkit_script_message_reply_return_error_message(pending->reply,
                                                                         result.error().message.c_str());
                    }
                };
                // On failure Post leaves respond untouched, so respond still owns pending. Abandon
                // keeps the destructor, which runs off the UI thread when respond goes out of
                // scope, from releasing WebKit objects.
                if (!Post(core, std::move(respond))) raw->Abandon();
            });
            // Run refuses only after the runner's Stop has begun, so the page gets the
            // window-closed error.
            if (!started) webkit_script_message_reply_return_error_message(reply, kWindowClosed);
            return TRUE;
        }
        case PageMessage::Kind::kEvent:
            // The page is answered at once; the hub delivers the event later on its own thread.
            ws.core->hub.Post(msg.name, std::move(msg.args));
            answer_null();
            return TRUE;
        case PageMessage::Kind::kOpenUrl:
            answer_null();
            OpenExternal(ws, msg.url);
            return TRUE;
        case PageMessage::Kind::kQuit:
            // The reply goes out before RequestClose, which may destroy the window and the view
            // within this same call.
            answer_null();
            RequestClose(ws);
            return TRUE;
        case PageMessage::Kind::kInvalid:
            break;
    }
    webkit_script_message_reply_return_error_message(reply, "malformed message");
    return TRUE;
}

// ---- the embedded page -------------------------------------------------------------------------------

void OnAppScheme(WebKitURISchemeRequest* request, gpointer p) {
    auto& ws = *static_cast<WindowState*>(p);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    // Requests for any host but the embedded origin are refused.
    if (!uri || !IsAppUri(uri)) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    if (path.empty() || path == "/") path = "/index.html";
    const std::string& prefix = ws.options->assets_prefix;
    GBytes* bytes = g_resources_lookup_data((prefix + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    // A missing path with no dot anywhere falls back to index.html. So /settings/profile serves
    // index.html, while /logo.png and /v1.2/page, which contain dots, give not found.
    if (!bytes && path.find('.') == std::string::npos) {
        path = "/index.html";  // a route of the single-page UI
        bytes = g_resources_lookup_data((prefix + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    // The content type comes from the path actually served, so a fallback is labelled as
    // index.html.
    webkit_uri_scheme_response_set_content_type(response, MimeTypeForPath(path));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- building the window -----------------------------------------------------------------------------

void EnableAutomation(WindowState& ws) {
    // Lets WebDriver sessions drive this context; each new session is told the program's name.
    webkit_web_context_set_automation_allowed(ws.web, TRUE);
    g_signal_connect(ws.web, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
                         auto& ws = *static_cast<WindowState*>(p);
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, ws.options->program_name.c_str());
                         // The version reported to sessions is fixed at 1.0.0.
                         webkit_application_info_set_version(info, 1, 0, 0);
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // One window: the session drives the view that is already there.
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer q) -> WebKitWebView* {
                                              auto& ws = *static_cast<WindowState*>(q);
                                              // The one view is handed out once; a later request
                                              // gets no view.
                                              if (ws.view_handed_out) return nullptr;
                                              ws.view_handed_out = true;
                                              return ws.view;
                                          }),
                                          &ws);
                     }),
                     &ws);
}

WebKitWebView* NewView(WindowState& ws) {
    const Options& o = *ws.options;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Messages on the named channel arrive together with a reply object and are handled by
    // OnPageMessage.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageChannel).c_str(),
                     G_CALLBACK(OnPageMessage), &ws);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageChannel, nullptr);
    const std::string allow = std::string(kAppOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    std::string script = PageScript(o.methods);
    // The bridge script is injected at document start into the top frame only, and only for
    // addresses under the app origin.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ws.web, "user-content-manager",
                                              content, "is-controlled-by-automation", o.allow_automation, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Developer tools and console output to stdout are on only when automation is allowed.
    webkit_settings_set_enable_developer_extras(settings, o.allow_automation);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.allow_automation);
    // Colour channels are given from 0 to 255 and scaled to 0 to 1: 255 gives 1.0 and 128 about
    // 0.502.
    GdkRGBA background = {o.background.red / 255.0, o.background.green / 255.0, o.background.blue / 255.0,
                          o.background.alpha / 255.0};
    webkit_web_view_set_background_color(view, &background);

    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), &ws);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), &ws);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), &ws);
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
    if (o.allow_automation) {
        // The end of a WebDriver session closes the window, which otherwise only the page may allow.
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer p) {
                             auto& ws = *static_cast<WindowState*>(p);
                             // Marked closing so that the before-close hook is never asked about a
                             // session's close.
                             if (ws.close_gate.closing() || !ws.window) return;
                             ws.close_gate.MarkClosing();
                             gtk_widget_destroy(ws.window);
                         }),
                         &ws);
    }
    return view;
}

void NewWindow(WindowState& ws) {
    const Options& o = *ws.options;
    ws.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(ws.window);
    gtk_window_set_title(window, o.title.c_str());
    gtk_window_set_default_size(window, o.width, o.height);
    gtk_window_set_resizable(window, TRUE);
    // A minimum size is set only when one of the two is positive; the other then stays 0.
    if (o.min_width > 0 || o.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = o.min_width;
        hints.min_height = o.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (!o.icon_resource.empty()) {
        GError* error = nullptr;
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(o.icon_resource.c_str(), &error)) {
            gtk_window_set_icon(window, icon);
            // Also made the default icon, so later windows such as dialogs use it.
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        } else {
            std::fprintf(stderr, "shell: no window icon: %s\n", error ? error->message : "unknown error");
            if (error) g_error_free(error);
        }
    }
    // delete-event is the user's close request and is decided by the gate; destroy is the window's
    // end.
    g_signal_connect(ws.window, "delete-event", G_CALLBACK(OnDelete), &ws);
    g_signal_connect(ws.window, "destroy", G_CALLBACK(OnDestroy), &ws);
}

gboolean OnTerminate(gpointer p) {
    auto& ws = *static_cast<WindowState*>(p);
    // Skips the close gate: a signal closes the window without asking the hook, and a repeated
    // signal does nothing.
    if (ws.window && !ws.close_gate.closing()) {
        ws.close_gate.MarkClosing();
        gtk_widget_destroy(ws.window);
    }
    // The source stays installed for later signals until RunGtk removes it after the main loop.
    return G_SOURCE_CONTINUE;
}

}  // namespace

util::Status RunGtk(const Options& options, RunEnd* end) {
    if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
    if (!options.title.empty()) g_set_application_name(options.title.c_str());
    // Fails before anything is built when no display can be opened.
    if (!gtk_init_check(nullptr, nullptr)) return util::Fail("cannot open the display");

    auto core = std::make_shared<Core>();
    core->ui_thread = std::this_thread::get_id();
    WindowState ws;
    ws.options = &options;
    ws.core = core;
    // The context keeps only the core, so copies held by the application stay usable after the
    // window is gone.
    ws.context = std::make_shared<GtkContext>(core);

    ws.web = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ws.web, "app", OnAppScheme, &ws, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ws.web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    if (options.allow_automation) EnableAutomation(ws);

    NewWindow(ws);
    ws.view = NewView(ws);
    gtk_container_add(GTK_CONTAINER(ws.window), GTK_WIDGET(ws.view));
    {
        std::lock_guard lock(core->mutex);
        // Opened only once the window and the view exist; tasks queued from now on wait for the
        // main loop.
        core->open = true;
    }
    core->window = &ws;

    // SIGINT and SIGTERM are handled in the main loop and close the window without asking the
    // hook.
    guint sigint = g_unix_signal_add(SIGINT, OnTerminate, &ws);
    guint sigterm = g_unix_signal_add(SIGTERM, OnTerminate, &ws);

    // on_startup runs before the page starts loading and before the window is shown.
    if (options.hooks.on_startup) options.hooks.on_startup(ws.context);
    webkit_web_view_load_uri(ws.view, (std::string(kAppOrigin) + "/").c_str());
    gtk_widget_show_all(ws.window);

    gtk_main();

    // The window is gone: work queued for it is dropped and callers waiting on a dialog are released.
    g_source_remove(sigint);
    g_source_remove(sigterm);
    std::deque<std::function<void(WindowState&)>> dropped;
    std::vector<std::weak_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(core->mutex);
        core->open = false;
        // open is cleared under the lock so that no further task or dialog can be queued; the
        // queue and the waiters are taken out to be handled outside the lock.
        dropped.swap(core->queue);
        waiters.swap(core->waiters);
    }
    core->window = nullptr;
    // Dropping the tasks here destroys any reply objects they hold on the UI thread.
    dropped.clear();
    for (auto& w : waiters) {
        // Each caller still waiting on a dialog gets the window-closed failure; one already
        // answered keeps its answer.
        if (auto waiter = w.lock()) waiter->Set(util::Fail(kWindowClosed));
    }

    // on_shutdown runs after the window is gone but before the hub and the calls stop, so event
    // handlers and calls may still be running.
    if (options.hooks.on_shutdown) options.hooks.on_shutdown(ws.context);
    core->hub.Stop();
    // Calls get the default grace of five seconds. Any still running are detached and reported
    // through end, so the process can end without running destructors under them.
    bool calls_ended = core->calls.Stop();
    if (end) end->calls_left_running = !calls_ended;
    // Runs the remaining ready sources, such as idle callbacks, until none is left; their tasks no
    // longer run because the window pointer is null.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(ws.web);
    return {};
}

}  // namespace shell
