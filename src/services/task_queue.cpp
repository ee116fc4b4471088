#include "services/task_queue.h"

#include <map>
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

std::optional<PageRequest> Queue::Dequeue() {
    if (list_.empty()) return std::nullopt;
    PageRequest head = std::move(list_.front());
    list_.pop_front();
    return head;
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

util::Status ExecTaskEnqueue(PageRequest request) {
    std::lock_guard lock(QueueLock);
    if (ExecTaskQueue.Size() >= kExecTaskQueueLimit) return util::Fail("队列中的任务过多，过会儿重试");
    ExecTaskQueue.Enqueue(std::move(request));
    return {};
}

std::optional<PageRequest> ExecTaskDequeue() {
    std::lock_guard lock(QueueLock);
    return ExecTaskQueue.Dequeue();
}

void ExecTaskRequeue(PageRequest request) {
    std::lock_guard lock(QueueLock);
    ExecTaskQueue.Requeue(std::move(request));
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
