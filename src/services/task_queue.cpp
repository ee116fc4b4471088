#include "services/task_queue.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <utility>

#include "util/convert.h"

namespace services {

Queue ExecTaskQueue;
std::mutex QueueLock;

std::string Rfc3339LocalText(util::Clock::time_point t) {
    std::string text = util::StoredTimeText(t);
    text[10] = 'T';  // "YYYY-MM-DD HH:MM:SS..." -> "YYYY-MM-DDTHH:MM:SS..."
    return text;
}

util::Json ToJson(const PageRequest& request) {
    return util::Json{
        {"cmd", request.cmd},
        {"platform", request.platform},
        {"value", request.value},
        {"selectors", request.selectors},
        {"selectors1", request.selectors1},
        {"extraType", request.extra_type},
        {"page", request.page},
        {"page_url", request.page_url},
        {"created_at", Rfc3339LocalText(request.created_at)},
    };
}

void Queue::Enqueue(PageRequest request) {
    list_.push_back(std::move(request));
}

std::optional<PageRequest> Queue::DequeueFirst(const Match& match) {
    auto it = std::find_if(list_.begin(), list_.end(), match);
    if (it == list_.end()) return std::nullopt;
    PageRequest entry = std::move(*it);
    list_.erase(it);
    return entry;
}

PageRequest* Queue::Find(const Match& match) {
    auto it = std::find_if(list_.begin(), list_.end(), match);
    return it == list_.end() ? nullptr : &*it;
}

size_t Queue::RemoveIf(const Match& match) {
    return std::erase_if(list_, match);
}

void Queue::Requeue(PageRequest request) {
    list_.push_front(std::move(request));
}

size_t Queue::Size() const {
    return list_.size();
}

std::vector<PageRequest> Queue::Data() const {
    return {list_.begin(), list_.end()};
}

std::optional<PageRequest> Queue::Remove(int64_t index) {
    if (index < 0 || static_cast<uint64_t>(index) >= list_.size()) return std::nullopt;
    auto it = list_.begin() + static_cast<std::ptrdiff_t>(index);
    PageRequest entry = std::move(*it);
    list_.erase(it);
    return entry;
}

namespace {

// A member of a request's task object, as text; the object may have come as JSON text.
std::string TaskMember(const PageRequest& request, const char* name) {
    if (request.value.is_object()) return util::ToText(util::Member(request.value, name));
    return util::ToText(util::Member(util::ToObject(request.value), name));
}

// Who a request is for; none for the SKUs of a goods row, other task types and a task object without id.
struct TargetKey {
    RequestTarget target;
    std::string id;
    auto operator<=>(const TargetKey&) const = default;
};

std::optional<TargetKey> KeyOf(const PageRequest& request) {
    RequestTarget target;
    switch (request.extra_type) {
        case 0:
        case 1:
            target = RequestTarget::kGoodsTask;
            break;
        case 3:
            target = RequestTarget::kSkuItem;
            break;
        case 4:
            target = RequestTarget::kCommentItem;
            break;
        default:
            return std::nullopt;
    }
    std::string id = TaskMember(request, "id");
    if (id.empty()) return std::nullopt;
    return TargetKey{target, std::move(id)};
}

// A request out at the collector. Everything below is guarded by QueueLock.
struct OutRequest {
    uint64_t token = 0;       // tells this request's replacement from a later one's
    bool writing = true;      // taken off the queue, its write not yet done
    uint64_t connection = 0;  // the connection it was sent on, once written
    bool replace = false;     // a re-run's whose replacement no batch has taken yet
};

std::map<TargetKey, OutRequest> OutRequests;
std::set<uint64_t> LiveConnections;
uint64_t last_token = 0;
// Signalled whenever a request's write is done (sent or not).
std::condition_variable WriteDone;
std::function<void()> ItemRequestWaitHook;

Queue::Match SameTarget(TargetKey key) {
    return [key = std::move(key)](const PageRequest& r) { return KeyOf(r) == key; };
}

bool IsItem(RequestTarget target) {
    return target == RequestTarget::kSkuItem || target == RequestTarget::kCommentItem;
}

// Ends the request out for the key if it is still being written (the dispatch worker's own).
void EndWritingLocked(const PageRequest& request) {
    auto key = KeyOf(request);
    if (!key) return;
    auto it = OutRequests.find(*key);
    if (it == OutRequests.end() || !it->second.writing) return;
    OutRequests.erase(it);
    WriteDone.notify_all();
}

}  // namespace

util::Status ExecTaskEnqueue(PageRequest request) {
    std::lock_guard lock(QueueLock);
    if (auto key = KeyOf(request)) {
        PageRequest* waiting = ExecTaskQueue.Find(SameTarget(*key));
        bool rerun = request.replace_results && IsItem(key->target);
        if (rerun && waiting) {
            *waiting = std::move(request);
            return {};
        }
        if (!rerun && (waiting || OutRequests.contains(*key))) return {};
    }
    if (ExecTaskQueue.Size() >= kExecTaskQueueLimit) return util::Fail("队列中的任务过多，过会儿重试");
    ExecTaskQueue.Enqueue(std::move(request));
    return {};
}

std::optional<PageRequest> ExecTaskDequeue() {
    std::lock_guard lock(QueueLock);
    auto request = ExecTaskQueue.DequeueFirst([](const PageRequest& r) {
        auto key = KeyOf(r);
        return !key || !OutRequests.contains(*key);
    });
    if (!request) return std::nullopt;
    if (auto key = KeyOf(*request)) {
        OutRequests[*key] =
            OutRequest{.token = ++last_token, .replace = request->replace_results && IsItem(key->target)};
    }
    return request;
}

void ExecTaskRequeue(PageRequest request) {
    std::lock_guard lock(QueueLock);
    EndWritingLocked(request);
    // A re-run queued for the item while this request was out supersedes it.
    if (auto key = KeyOf(request)) {
        if (auto later = ExecTaskQueue.DequeueFirst(SameTarget(*key))) request = std::move(*later);
    }
    ExecTaskQueue.Requeue(std::move(request));
}

void ExecTaskDropped(const PageRequest& request) {
    std::lock_guard lock(QueueLock);
    EndWritingLocked(request);
}

void ExecTaskSent(const PageRequest& request, uint64_t connection) {
    std::lock_guard lock(QueueLock);
    auto key = KeyOf(request);
    if (!key) return;
    auto it = OutRequests.find(*key);
    if (it == OutRequests.end() || !it->second.writing) return;
    if (LiveConnections.contains(connection)) {
        it->second.writing = false;
        it->second.connection = connection;
    } else {
        OutRequests.erase(it);  // that connection is gone: no answer can come on it any more
    }
    WriteDone.notify_all();
}

void ExecTaskFinished(RequestTarget target, const std::string& id) {
    std::lock_guard lock(QueueLock);
    if (OutRequests.erase(TargetKey{target, id}) > 0) WriteDone.notify_all();
}

void CollectorConnectionOpened(uint64_t connection) {
    std::lock_guard lock(QueueLock);
    LiveConnections.insert(connection);
}

void CollectorConnectionEnded(uint64_t connection) {
    std::lock_guard lock(QueueLock);
    LiveConnections.erase(connection);
    std::erase_if(OutRequests,
                  [&](const auto& entry) { return !entry.second.writing && entry.second.connection == connection; });
}

void WaitItemRequestWritten(RequestTarget item, const std::string& item_id) {
    std::unique_lock lock(QueueLock);
    auto writing_rerun = [&] {
        auto it = OutRequests.find(TargetKey{item, item_id});
        return it != OutRequests.end() && it->second.writing && it->second.replace;
    };
    if (!writing_rerun()) return;
    if (ItemRequestWaitHook) ItemRequestWaitHook();
    WriteDone.wait(lock, [&] { return !writing_rerun(); });
}

uint64_t TakeItemReplacement(RequestTarget item, const std::string& item_id) {
    std::lock_guard lock(QueueLock);
    auto it = OutRequests.find(TargetKey{item, item_id});
    if (it == OutRequests.end() || it->second.writing || !it->second.replace) return 0;
    it->second.replace = false;
    return it->second.token;
}

void GiveBackItemReplacement(RequestTarget item, const std::string& item_id, uint64_t token) {
    std::lock_guard lock(QueueLock);
    auto it = OutRequests.find(TargetKey{item, item_id});
    if (it != OutRequests.end() && it->second.token == token) it->second.replace = true;
}

void SetItemRequestWaitHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(QueueLock);
    ItemRequestWaitHook = std::move(hook);
}

size_t ExecTaskRemoveOfTask(DeletedTask task, const std::string& task_id) {
    std::lock_guard lock(QueueLock);
    return ExecTaskQueue.RemoveIf([&](const PageRequest& r) {
        switch (task) {
            case DeletedTask::kGoods:
                if (r.extra_type == 0 || r.extra_type == 1) return TaskMember(r, "id") == task_id;
                return r.extra_type == 2 && TaskMember(r, "task_id") == task_id;
            case DeletedTask::kSku:
                return r.extra_type == 3 && TaskMember(r, "task_id") == task_id;
            case DeletedTask::kComment:
                return r.extra_type == 4 && TaskMember(r, "task_id") == task_id;
        }
        return false;
    });
}

std::optional<PageRequest> ExecTaskRemove(int64_t index) {
    std::lock_guard lock(QueueLock);
    return ExecTaskQueue.Remove(index);
}

namespace {

std::vector<PageRequest> Snapshot() {
    std::lock_guard lock(QueueLock);
    return ExecTaskQueue.Data();
}

}  // namespace

util::Json ExecTaskQueueDatas() {
    std::vector<PageRequest> entries = Snapshot();
    if (entries.empty()) return nullptr;
    util::Json list = util::Json::array();
    for (const PageRequest& e : entries) {
        std::string page_url = e.page_url;
        if (page_url.empty()) page_url = util::ToText(util::Member(util::ToObject(e.value), "search_url"));
        list.push_back(
            {{"page_url", page_url}, {"platform", e.platform}, {"created_at", Rfc3339LocalText(e.created_at)}});
    }
    return list;
}

util::Json ExecTaskQueueSum() {
    std::vector<PageRequest> entries = Snapshot();
    if (entries.empty()) return nullptr;
    std::map<std::string, int64_t> counts;
    for (const PageRequest& e : entries) ++counts[e.platform];
    util::Json list = util::Json::array();
    for (const auto& [platform, count] : counts) list.push_back({{"platform", platform}, {"count", count}});
    return list;
}

}  // namespace services
