#include "httpsrv/ws_local.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "httpbase/ws_local_conn.h"
#include "httpsrv/server.h"
#include "httpsrv/white_ip.h"
#include "services/comment_task.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/item_result.h"
#include "services/remote_client.h"
#include "services/sku_task.h"
#include "services/task_queue.h"
#include "util/cipher.h"
#include "util/convert.h"

namespace httpsrv {

std::atomic<int64_t> RunningTaskCount{0};

int64_t DispatchBudget() {
    return 10 - std::clamp<int64_t>(RunningTaskCount.load(), 0, 10);
}

namespace {

using util::Json;

void LogError(std::string_view what, std::string_view text) {
    std::string line(what);
    line += ": ";
    line.append(text);
    httpbase::LogConsoleError(line);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// {"cmd":"error","value":text}; its own failure is logged (by the writer) and goes no further.
void ReplyError(std::string_view text) {
    Json reply = {{"cmd", "error"}, {"value", std::string(text)}};
    (void)EchoWebsocketLocalWriteObjectMessage(reply);
}

void RunPing(std::atomic<bool>* stop) {
    auto st = httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, "pong");
    if (!st) {
        LogError("collector ping", st.error().message);
        stop->store(true);
    }
}

void RunApiInfo(std::atomic<bool>* stop) {
    std::string session = services::GetZqSession();
    std::string zskey;
    if (!session.empty()) {
        auto encrypted = util::EncryptStr(session);
        if (encrypted) zskey = std::move(*encrypted);
    }
    Json reply = {{"cmd", "apiinfo"},
                  {"value", {{"apiUrlBase", services::RemoteBaseUrl()}, {"zqsession", session}, {"zskey", zskey}}}};
    auto st = httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, EncodeReply(reply));
    if (!st) {
        LogError("collector apiinfo", st.error().message);
        stop->store(true);
    }
}

// A prefixed command whose payload is a JSON object.
struct PayloadCommand {
    std::string_view prefix;
    // With the serial of the connection it came on and the moment it was read from it.
    void (*run)(const Json& payload, uint64_t connection, services::ReadStamp read_at);
};

using RunStateUpdate = util::Status (*)(const std::string& id, int64_t run_state, const std::string& errmsg);

// A run-state report: the service's error is the only answer. It is news of the task or item; a final
// one (2 or 3) ends the request out for it, also when it could not be stored: the collector is done with
// it.
void RunState(const Json& payload, uint64_t connection, services::ReadStamp read_at, const char* id_key,
              RunStateUpdate update, services::RequestTarget target) {
    std::string id = util::ToText(util::Member(payload, id_key));
    int64_t run_state = util::ToInt(util::Member(payload, "run_state"));
    auto st = update(id, run_state, util::ToText(util::Member(payload, "errmsg")));
    if (run_state == 2 || run_state == 3)
        services::ExecTaskFinished(target, id);
    else
        services::ExecTaskNews(target, id, connection, read_at);
    if (!st) ReplyError(st.error().message);
}

void GoodsRunState(const Json& payload, uint64_t connection, services::ReadStamp read_at) {
    RunState(payload, connection, read_at, "task_id", services::LocalGoodsTaskRunStateUpdate,
             services::RequestTarget::kGoodsTask);
}
void SkuRunState(const Json& payload, uint64_t connection, services::ReadStamp read_at) {
    RunState(payload, connection, read_at, "sti_id", services::LocalSkuTaskRunStateUpdate,
             services::RequestTarget::kSkuItem);
}
void CommentRunState(const Json& payload, uint64_t connection, services::ReadStamp read_at) {
    RunState(payload, connection, read_at, "cti_id", services::LocalCommentTaskRunStateUpdate,
             services::RequestTarget::kCommentItem);
}

// Stores a batch of a target's rows as news of the target, which counts as on its way meanwhile; gives
// what `store` gives.
template <typename Store>
auto StoreBatch(services::RequestTarget target, const std::string& id, uint64_t connection, services::ReadStamp read_at,
                Store&& store) {
    services::TargetBatch batch(target, id, connection, read_at);
    return store();
}

// A page of goods rows: stored (the first page clearing the task's earlier results), then "pagedown"
// with the selectors passed back while pages remain, else "finished".
void GoodsBatch(const Json& p, uint64_t connection, services::ReadStamp read_at) {
    int64_t tab = util::ToInt(util::Member(p, "tabId"));
    std::string task_id = util::ToText(util::Member(p, "task_id"));
    std::string task_name = util::ToText(util::Member(p, "task_name"));
    int64_t page = util::ToInt(util::Member(p, "page"));
    int64_t max_page = util::ToInt(util::Member(p, "max_page"));
    auto st = StoreBatch(services::RequestTarget::kGoodsTask, task_id, connection, read_at, [&] {
        return services::LocalTaskResultGoodsPatchAdd(task_id, util::Member(p, "datas"), page <= 1,
                                                      util::ToText(util::Member(p, "cookie")),
                                                      util::ToText(util::Member(p, "userAgent")));
    });
    if (!st) return ReplyError(st.error().message);

    std::string notify =
        "任务[" + task_name + "]正在执行，已完成" + std::to_string(page) + "/" + std::to_string(max_page) + "页";
    Json reply;
    if (max_page > page) {
        reply = {{"cmd", "pagedown"},
                 {"notify", notify},
                 {"taskId", task_id},
                 {"tabId", tab},
                 {"selectors", util::Member(p, "selectors")},
                 {"selectors1", util::Member(p, "selectors1")}};
    } else {
        reply = {{"cmd", "finished"}, {"notify", notify}, {"taskId", task_id}, {"tabId", tab}};
    }
    auto written = EchoWebsocketLocalWriteObjectMessage(reply);
    if (!written) ReplyError(written.error().message);
}

// The notice of a stored batch, then the tab-closing order when the collector asked for it. A failed
// write ends the task with one error reply.
void NoticeAndCloseTab(const Json& notice, const Json& p) {
    auto st = httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, EncodeReply(notice));
    if (st && util::ToBool(util::Member(p, "closeTab"))) {
        Json close = {{"cmd", "closeTab"}, {"value", util::ToInt(util::Member(p, "tabId"))}};
        st = httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, EncodeReply(close));
    }
    if (!st) {
        LogError("collector notice", st.error().message);
        ReplyError(st.error().message);
    }
}

// The SKUs of one goods row come in one batch: once it is handled, stored or not, the row's request is
// out no more.
void GoodsSkuBatch(const Json& p, uint64_t connection, services::ReadStamp read_at) {
    std::string trg_id = util::ToText(util::Member(p, "trg_id"));
    auto st = StoreBatch(services::RequestTarget::kGoodsRow, trg_id, connection, read_at, [&] {
        auto stored = services::LocalTaskResultGoodsSkuPatchAdd(trg_id, util::Member(p, "datas"));
        services::ExecTaskFinished(services::RequestTarget::kGoodsRow, trg_id);
        return stored;
    });
    if (!st) return ReplyError(st.error().message);
    std::string item_id = util::ToText(util::Member(p, "item_id"));
    NoticeAndCloseTab({{"cmd", "notify"}, {"value", "商品[" + item_id + "]SKU采集完毕"}}, p);
}

void SkuItemBatch(const Json& p, uint64_t connection, services::ReadStamp read_at) {
    std::string sti_id = util::ToText(util::Member(p, "sti_id"));
    auto label = StoreBatch(services::RequestTarget::kSkuItem, sti_id, connection, read_at,
                            [&] { return services::LocalSkuTaskResultPatchAdd(sti_id, util::Member(p, "datas")); });
    if (!label) return ReplyError(label.error().message);
    std::string shown = label->empty() ? util::ToText(util::Member(p, "item_url")) : *label;
    NoticeAndCloseTab({{"cmd", "notify"},
                       {"value", "[" + shown + "]SKU采集完毕"},
                       {"api", "sku_task_result.patch_add"},
                       {"sti_id", sti_id}},
                      p);
}

// The comment marker that the web UI appends to review links, left out of the notice.
std::string WithoutCommentMarker(std::string link) {
    constexpr std::string_view kMarker = "&_qltype_=comment";
    for (auto pos = link.find(kMarker); pos != std::string::npos; pos = link.find(kMarker, pos))
        link.erase(pos, kMarker.size());
    return link;
}

void CommentItemBatch(const Json& p, uint64_t connection, services::ReadStamp read_at) {
    std::string cti_id = util::ToText(util::Member(p, "cti_id"));
    auto st = StoreBatch(services::RequestTarget::kCommentItem, cti_id, connection, read_at,
                         [&] { return services::LocalCommentTaskResultPatchAdd(cti_id, util::Member(p, "datas")); });
    if (!st) return ReplyError(st.error().message);
    std::string shown = WithoutCommentMarker(util::ToText(util::Member(p, "item_url")));
    NoticeAndCloseTab({{"cmd", "notify"},
                       {"value", "[" + shown + "]开始采集下条评价"},
                       {"api", "comment_task_result.patch_add"},
                       {"cti_id", cti_id}},
                      p);
}

// The prefixed commands in the order they are matched; the first match wins.
constexpr PayloadCommand kPayloadCommands[] = {
    {"goods_task.run_state.update:", GoodsRunState},     {"task_result_goods.patch_add:", GoodsBatch},
    {"task_result_goods_sku.patch_add:", GoodsSkuBatch}, {"sku_task_result.patch_add:", SkuItemBatch},
    {"sku_task.run_state.update:", SkuRunState},         {"comment_task_result.patch_add:", CommentItemBatch},
    {"comment_task.run_state.update:", CommentRunState},
};

// Parses the payload after the prefix into an object; null counts as an object without keys. A
// payload nested deeper than any collected page needs is refused before a tree is built of it.
util::Result<Json> ParsePayload(std::string_view payload) {
    if (!util::CheckJsonDepth(payload)) return util::Fail(util::JsonTooDeepMessage());
    Json value;
    try {
        value = Json::parse(payload.begin(), payload.end());
    } catch (const Json::exception& e) {
        return util::Fail(e.what());
    }
    if (value.is_null()) return Json::object();
    if (!value.is_object()) return util::Fail(std::string("JSON payload is not an object but ") + value.type_name());
    return value;
}

void RunPayloadCommand(const PayloadCommand& command, const std::string& message, uint64_t connection,
                       services::ReadStamp read_at) {
    auto payload = ParsePayload(std::string_view(message).substr(command.prefix.size()));
    if (!payload) return ReplyError(payload.error().message);
    command.run(*payload, connection, read_at);
}

}  // namespace

std::string EncodeReply(const Json& object) {
    std::string text = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    // "<", ">" and "&" can only stand inside JSON strings, so replacing them everywhere is safe.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

util::Status EchoWebsocketLocalWriteObjectMessage(const Json& object) {
    auto st = httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, EncodeReply(object));
    if (!st) LogError("collector reply", st.error().message);
    return st;
}

bool IsCollectorOrigin(const std::optional<std::string>& origin) {
    if (!origin || origin->empty()) return true;
    static constexpr std::string_view kSchemes[] = {"chrome-extension://", "moz-extension://",
                                                    "safari-web-extension://"};
    for (std::string_view scheme : kSchemes) {
        if (origin->size() > scheme.size() && StartsWith(*origin, scheme)) return true;
    }
    return false;
}

namespace {

std::atomic<size_t> queue_bound{kCollectorQueueBound};

// The sessions that are open or still have commands to run, for WaitCollectorSessionsIdle.
std::mutex SessionsLock;  // guards busy_sessions
std::condition_variable SessionsIdle;
int busy_sessions = 0;

void SessionBusy() {
    std::lock_guard lock(SessionsLock);
    ++busy_sessions;
}

void SessionDone() {
    std::lock_guard lock(SessionsLock);
    if (--busy_sessions == 0) SessionsIdle.notify_all();
}

}  // namespace

size_t CollectorQueueBound() {
    return queue_bound.load();
}

void SetCollectorQueueBoundForTesting(size_t bytes) {
    queue_bound.store(bytes == 0 ? kCollectorQueueBound : bytes);
}

void WaitCollectorSessionsIdle() {
    std::unique_lock lock(SessionsLock);
    SessionsIdle.wait(lock, [] { return busy_sessions == 0; });
}

struct CollectorSession::State {
    explicit State(uint64_t connection) : connection(connection) {}
    const uint64_t connection;
    std::atomic<bool> stop{false};
    // Guards queue, queued_bytes, worker, running, closed, done and worker_starter.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::deque<std::pair<std::function<void()>, size_t>> queue;
    size_t queued_bytes = 0;  // of the commands queued and the one running
    bool worker = false;      // a task is taking the queued commands
    bool running = false;     // one of them is running now
    bool closed = false;
    bool done = false;  // closed with every command run: no longer counted as busy
    std::thread::id worker_starter;

    // Counts the session as busy no more once it is closed and has nothing left to run; once only.
    void FinishIfDoneLocked() {
        if (done || !closed || worker || !queue.empty()) return;
        done = true;
        SessionDone();
    }

    // The session's task: runs the queued commands in order, and waits for more while the connection
    // lasts. Started in the caller's own thread (no thread could be had), it only empties the queue, so
    // that the read loop goes on.
    void Work() {
        std::unique_lock lock(mu);
        const bool inline_run = worker_starter == std::this_thread::get_id();
        for (;;) {
            if (!inline_run) changed.wait(lock, [&] { return closed || !queue.empty(); });
            if (queue.empty()) break;
            auto [command, bytes] = std::move(queue.front());
            queue.pop_front();
            running = true;
            lock.unlock();
            command();
            command = nullptr;  // the message it held goes before it stops counting
            lock.lock();
            running = false;
            queued_bytes -= bytes;
            changed.notify_all();
        }
        worker = false;
        FinishIfDoneLocked();
        changed.notify_all();
    }
};

CollectorSession::CollectorSession(uint64_t connection) : state_(std::make_shared<State>(connection)) {
    SessionBusy();
}

CollectorSession::~CollectorSession() {
    Close();
}

bool CollectorSession::Stopped() const {
    return state_->stop.load();
}

void CollectorSession::ClearStop() {
    state_->stop.store(false);
}

void CollectorSession::Apply(std::function<void()> command, size_t bytes) {
    bool start = false;
    {
        std::lock_guard lock(state_->mu);
        state_->queue.emplace_back(std::move(command), bytes);
        state_->queued_bytes += bytes;
        if (!state_->worker) {
            state_->worker = start = true;
            state_->worker_starter = std::this_thread::get_id();
        }
    }
    state_->changed.notify_all();
    if (start) RunTask([state = state_] { state->Work(); });
}

void CollectorSession::WaitForRoom() const {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->queued_bytes <= CollectorQueueBound(); });
}

void CollectorSession::Close() {
    {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        state_->FinishIfDoneLocked();
    }
    state_->changed.notify_all();
}

bool CollectorSession::WaitIdle(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, bound, [&] { return state_->queue.empty() && !state_->running; });
}

void DispatchCollectorCommand(const std::string& message, CollectorSession& session) {
    if (message == "ping") return RunTask([state = session.state_] { RunPing(&state->stop); });
    if (message == "apiinfo") return RunTask([state = session.state_] { RunApiInfo(&state->stop); });
    // A command applied in the connection's order, with the moment it was read: what the collector said
    // is judged as of then, however long the commands before it take.
    const uint64_t connection = session.state_->connection;
    auto apply_read = [&](std::function<void(services::ReadStamp)> run, size_t bytes) {
        const services::ReadStamp read_at = services::CollectorCommandRead(connection);
        session.Apply(
            [run = std::move(run), connection, read_at] {
                run(read_at);
                services::CollectorCommandApplied(connection);
            },
            bytes);
    };
    for (const PayloadCommand& command : kPayloadCommands) {
        if (!StartsWith(message, command.prefix)) continue;
        return apply_read(
            [&command, message, connection](services::ReadStamp read_at) {
                RunPayloadCommand(command, message, connection, read_at);
            },
            message.size());
    }
    constexpr std::string_view kTaskCount = "taskcount-";
    if (StartsWith(message, kTaskCount)) {
        const int64_t count = util::TextToInt(std::string_view(message).substr(kTaskCount.size()));
        RunningTaskCount.store(count);
        // A collector that runs nothing is done with the requests it took, but only after the batches
        // and reports it sent before saying so have been applied; one that runs something has not
        // closed the tabs it just took.
        if (count <= 0) {
            apply_read(
                [connection](services::ReadStamp read_at) { services::CollectorReportedIdle(connection, read_at); }, 0);
        } else {
            apply_read([connection](services::ReadStamp) { services::CollectorReportedBusy(connection); }, 0);
        }
    }
    // Any other text is ignored and gets no answer.
}

void EchoWebsocketLocal(Request& request) {
    if (!IsLocalPeer(request.PeerAddress())) {
        (void)httpbase::EchoJsonReplyRequestError(request, kOnlyLocal);
        return;
    }
    if (!IsCollectorOrigin(request.Header("Origin"))) {
        (void)request.WriteReply(403, "text/plain; charset=UTF-8", "Forbidden");
        httpbase::LogConsoleError("collector handshake refused: the origin is not a browser extension");
        return;
    }
    auto upgraded = request.UpgradeWebsocket();
    if (!upgraded) {
        LogError("collector handshake", upgraded.error().message);
        return;
    }
    std::shared_ptr<WsStream> conn = std::move(*upgraded);
    // Known as live before anything can be written to it, so that every request sent on it counts as
    // out until the connection ends.
    uint64_t serial = httpbase::NewWsConnSerial();
    services::CollectorConnectionOpened(serial);
    httpbase::WsLocalConnSet(conn, serial);

    CollectorSession session(serial);
    while (!session.Stopped()) {
        // A collector that sends faster than its commands are applied waits in its socket.
        session.WaitForRoom();
        auto message = conn->ReadMessage();
        if (!message) {
            LogError("collector read", message.error().message);
            break;
        }
        DispatchCollectorCommand(*message, session);
    }
    // The commands read so far still run (the session's task ends after them); their replies go to
    // whichever connection is current then. Only after them do the requests sent on it count as ended:
    // the batches it brought are stored first.
    session.Apply([serial] { services::CollectorConnectionEnded(serial); });
    session.Close();
    httpbase::CloseWsLocalConn(conn, [] { RunningTaskCount.store(0); });
}

}  // namespace httpsrv
