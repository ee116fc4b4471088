// The page requests: checking and queueing one for the browser collector, and the queue's listing,
// count and removal for the page.

#include "httpbase/ws_local_conn.h"
#include "httpsrv/ws_local.h"
#include "services/page_links.h"
#include "services/remote_client.h"
#include "services/task_queue.h"
#include "util/convert.h"
#include "wailsapp/app.h"
#include "wailsapp/reply.h"

namespace wailsapp {

using util::Json;

namespace {

constexpr char kLinkNotSupported[] = "当前链接采集还未实现。";
constexpr char kNoSelectors[] = "当前任务没有设置合适的查询器";

// The member of a SKU or review item's task object by which a re-run asks for the item's earlier
// results to be replaced by the first batch this request brings; it stays here, the collector never
// sees it.
constexpr char kClearResults[] = "clear_results";

bool HasMembers(const Json& set) {
    return set.is_object() && !set.empty();
}

const char* EnqueuedText(services::Enqueued enqueued) {
    switch (enqueued) {
        case services::Enqueued::kStored:
            return "stored";
        case services::Enqueued::kOnItsWay:
            return "on_its_way";
        case services::Enqueued::kQueued:
            break;
    }
    return "queued";
}

}  // namespace

Json App::ExecSearchTaskEnqueue(const Json& task, const std::string& platform, int64_t task_type, int64_t page,
                                const std::string& page_url) {
    std::string link = page_url.empty() ? util::ToText(util::Member(task, "search_url")) : page_url;
    if (!services::CheckSearchUrl(link)) return ReplyFailed(kLinkNotSupported + link);

    std::string platform_id = services::GetPlatformByUrl(link);
    if (platform_id.empty()) platform_id = platform;

    auto pair = services::GetCollectSelectors(platform_id, task_type);
    if (!pair) return ReplyFailed(pair.error().message);
    if (!HasMembers(pair->selectors) && !HasMembers(pair->selectors1)) return ReplyFailed(kNoSelectors);

    // Tells at once whether a collector is there to take the request.
    if (auto st = httpbase::WsLocalConnWriteMessage(httpbase::kWsTextMessage, "ping"); !st) {
        return ReplyFailed(st.error().message);
    }

    services::PageRequest request;
    request.platform = platform_id;
    request.value = task;
    if (request.value.is_object() && request.value.contains(kClearResults)) {
        request.replace_results = util::ToBool(request.value[kClearResults]);
        request.value.erase(kClearResults);
    }
    request.selectors = pair->selectors.is_null() ? Json::object() : pair->selectors;
    request.selectors1 = pair->selectors1.is_null() ? Json::object() : pair->selectors1;
    request.extra_type = task_type;
    request.page = page;
    request.page_url = page_url;
    request.created_at = util::Clock::now();
    // The rows this request brings are stored for whoever is signed in when they arrive: the dispatch
    // worker drops it if that is no longer the user who queued it.
    // A session taken over elsewhere reads the user "none": such a request is nobody's yet, and the next
    // sign-in decides whose it is, as it does for the requests that wait in the queue.
    auto user = services::GetUserId(false);
    if (user && *user != "none") request.user_id = *user;

    // A first run or a continue never collects again what is stored already, whatever the page believes.
    auto enqueued = services::ExecTaskEnqueue(std::move(request), services::PlainRequestStored);
    if (!enqueued) return ReplyFailed(enqueued.error().message);
    // The page tells the user whether the press queued anything.
    Json reply = ReplyOk();
    reply["data"] = EnqueuedText(*enqueued);
    return reply;
}

Json App::ExecSearchTaskQueueRemove(int64_t index) {
    (void)services::ExecTaskRemove(index);
    return ReplyOk();
}

Json App::ExecSearchTaskQueueDatas() {
    Json reply = ReplyOk();
    reply["data"] = services::ExecTaskQueueDatas();
    return reply;
}

Json App::ExecTaskQueueSum() {
    Json reply = ReplyOk();
    reply["data"] = services::ExecTaskQueueSum();
    reply["pageCount"] = httpsrv::RunningTaskCount.load();
    return reply;
}

}  // namespace wailsapp
