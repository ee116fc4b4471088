#include "services/task_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/convert.h"

namespace {

using services::ExecTaskDequeue;
using services::ExecTaskEnqueue;
using services::ExecTaskQueueDatas;
using services::ExecTaskQueueSum;
using services::ExecTaskRemove;
using services::PageRequest;
using util::Json;

PageRequest Request(std::string platform, std::string page_url, int64_t page = 1) {
    PageRequest r;
    r.platform = std::move(platform);
    r.page_url = std::move(page_url);
    r.page = page;
    r.created_at = util::Clock::now();
    return r;
}

class TaskQueueTest : public ::testing::Test {
  protected:
    void SetUp() override { Drain(); }
    void TearDown() override { Drain(); }
    static void Drain() {
        while (auto r = ExecTaskDequeue()) services::ExecTaskDropped(*r);
        while (ExecTaskRemove(0)) {  // those that wait for a request out
        }
    }
};

TEST_F(TaskQueueTest, DequeueKeepsOrderAndEmptyGivesNone) {
    EXPECT_FALSE(ExecTaskDequeue());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ExecTaskEnqueue(Request("taobao", "u", i)));
    for (int i = 1; i <= 3; ++i) {
        auto r = ExecTaskDequeue();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->page, i);
    }
    EXPECT_FALSE(ExecTaskDequeue());
}

TEST_F(TaskQueueTest, RemoveByIndex) {
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ExecTaskEnqueue(Request("taobao", "u", i)));
    EXPECT_FALSE(ExecTaskRemove(3));
    EXPECT_FALSE(ExecTaskRemove(-1));
    EXPECT_EQ(services::ExecTaskQueue.Size(), 3u);

    auto head = ExecTaskRemove(0);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->page, 1);
    auto last = ExecTaskRemove(1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->page, 3);
    EXPECT_EQ(ExecTaskDequeue()->page, 2);
    EXPECT_FALSE(ExecTaskRemove(0));
}

TEST_F(TaskQueueTest, LimitOfHundred) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ExecTaskEnqueue(Request("jd", "u", i)));
    auto refused = ExecTaskEnqueue(Request("jd", "u", 100));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "队列中的任务过多，过会儿重试");
    EXPECT_EQ(services::ExecTaskQueue.Size(), 100u);
    ASSERT_TRUE(ExecTaskDequeue());
    EXPECT_TRUE(ExecTaskEnqueue(Request("jd", "u", 101)));
}

// A request that could not be sent goes back to the head, ahead of what came meanwhile, and keeps its
// owner; it may take back its place in a queue that filled up meanwhile.
TEST_F(TaskQueueTest, RequeuePutsTheRequestBackAtTheHead) {
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(ExecTaskEnqueue(Request("jd", "u", i)));
    auto head = ExecTaskDequeue();
    ASSERT_TRUE(head);
    head->user_id = "owner";
    for (int i = 3; i <= 101; ++i) (void)ExecTaskEnqueue(Request("jd", "u", i));
    ASSERT_EQ(services::ExecTaskQueue.Size(), 100u);
    services::ExecTaskRequeue(std::move(*head));
    EXPECT_EQ(services::ExecTaskQueue.Size(), 101u);
    auto again = ExecTaskDequeue();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->page, 1);
    EXPECT_EQ(again->user_id, "owner");
    EXPECT_EQ(ExecTaskDequeue()->page, 2);
}

TEST_F(TaskQueueTest, ListingFallsBackToSearchUrl) {
    PageRequest with_link = Request("taobao", "https://s.taobao.com/search?q=a");
    PageRequest from_task = Request("tmall", "");
    from_task.value = Json{{"search_url", "https://brand.tmall.com/search.htm"}};
    PageRequest task_as_text = Request("jd", "");
    task_as_text.value = R"({"search_url": "https://item.jd.com/1.html"})";
    ASSERT_TRUE(ExecTaskEnqueue(with_link));
    ASSERT_TRUE(ExecTaskEnqueue(from_task));
    ASSERT_TRUE(ExecTaskEnqueue(task_as_text));

    Json list = ExecTaskQueueDatas();
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["page_url"], "https://s.taobao.com/search?q=a");
    EXPECT_EQ(list[1]["page_url"], "https://brand.tmall.com/search.htm");
    EXPECT_EQ(list[2]["page_url"], "https://item.jd.com/1.html");
    EXPECT_EQ(list[1]["platform"], "tmall");
    EXPECT_EQ(list[0]["created_at"], services::Rfc3339LocalText(with_link.created_at));
}

TEST_F(TaskQueueTest, SumPerPlatform) {
    for (const char* p : {"taobao", "jd", "taobao", ""}) ASSERT_TRUE(ExecTaskEnqueue(Request(p, "u")));
    Json sum = ExecTaskQueueSum();
    ASSERT_TRUE(sum.is_array());
    std::map<std::string, int64_t> counts;
    for (const Json& o : sum) counts[o["platform"].get<std::string>()] = o["count"].get<int64_t>();
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"", 1}, {"jd", 1}, {"taobao", 2}}));
}

TEST_F(TaskQueueTest, ReadOutsOfEmptyQueueAreNull) {
    EXPECT_TRUE(ExecTaskQueueDatas().is_null());
    EXPECT_TRUE(ExecTaskQueueSum().is_null());
    ASSERT_TRUE(ExecTaskEnqueue(Request("jd", "u")));
    ASSERT_TRUE(ExecTaskDequeue());
    EXPECT_TRUE(ExecTaskQueueDatas().is_null());
    EXPECT_TRUE(ExecTaskQueueSum().is_null());
}

// A request for a task type and a task object id ("" for none); `task_id` names the task of an item
// or of a goods row. A goods task's request is for its second page unless `rerun` asks for page 0.
PageRequest For(int64_t type, const std::string& id, bool rerun = false, const std::string& task_id = "") {
    PageRequest r = Request("jd", "https://item.jd.com/" + id + ".html");
    r.extra_type = type;
    r.value = Json::object();
    if (!id.empty()) r.value["id"] = id;
    if (!task_id.empty()) r.value["task_id"] = task_id;
    if (type == 0 || type == 1)
        r.page = rerun ? 0 : 2;
    else
        r.replace_results = rerun;
    return r;
}

// The queue's entries as "type:id" and a "*" for a re-run's.
std::vector<std::string> Waiting() {
    std::vector<std::string> out;
    std::lock_guard lock(services::QueueLock);
    for (const PageRequest& r : services::ExecTaskQueue.Data()) {
        bool rerun = r.replace_results || (r.extra_type <= 1 && r.page <= 0);
        out.push_back(std::to_string(r.extra_type) + ":" + util::ToText(util::Member(r.value, "id")) +
                      (rerun ? "*" : ""));
    }
    return out;
}

using Entries = std::vector<std::string>;
using services::Enqueued;
using services::RequestTarget;

// A goods task's request for one page.
PageRequest GoodsPage(const std::string& id, int64_t page) {
    PageRequest r = For(0, id);
    r.page = page;
    return r;
}

RequestTarget TargetOf(int64_t type) {
    switch (type) {
        case 2:
            return RequestTarget::kGoodsRow;
        case 3:
            return RequestTarget::kSkuItem;
        case 4:
            return RequestTarget::kCommentItem;
        default:
            return RequestTarget::kGoodsTask;
    }
}

// The requests of one collector connection: opened for the test, ended after it. The clock of the
// requests out is the test's.
class RequestsOutTest : public TaskQueueTest {
  protected:
    void SetUp() override {
        TaskQueueTest::SetUp();
        now_ = std::chrono::steady_clock::now();
        services::SetRequestClockForTesting([this] { return now_; });
        services::CollectorConnectionOpened(kConnection);
    }
    void TearDown() override {
        services::CollectorConnectionEnded(kConnection);
        services::CollectorConnectionEnded(kOtherConnection);
        TaskQueueTest::TearDown();
        services::SetRequestClockForTesting({});
        services::SetRequestLimitsForTesting({});
    }
    // The dispatch worker takes the next request it may send and writes it on the connection; gives
    // "type:id" of what it sent, or "" when it found nothing to send.
    static std::string Send(uint64_t connection = kConnection) {
        auto r = ExecTaskDequeue();
        if (!r) return "";
        services::ExecTaskSent(*r, connection);
        return std::to_string(r->extra_type) + ":" + util::ToText(util::Member(r->value, "id"));
    }

  public:
    void Pass(std::chrono::milliseconds d) { now_ += d; }

  protected:
    static constexpr uint64_t kConnection = 7001;
    static constexpr uint64_t kOtherConnection = 7002;
    std::chrono::steady_clock::time_point now_;
};

// A target has one request on its way at a time: a second plain request for a goods task, a goods row
// or an item whose request waits or is out is not queued, and the enqueue says so. A goods task's page 1
// (its "执行任务") is such a plain request; only page 0 ("重新执行任务") is a re-run.
TEST_F(RequestsOutTest, APlainRequestForATargetOnItsWayIsNotQueuedAgain) {
    struct Case {
        const char* what;
        PageRequest first, again;
        bool send_first;
        Enqueued enqueued;  // the second enqueue's answer
        Entries waiting;    // after it
    };
    const Case cases[] = {
        {"goods task waiting (a continue)", For(0, "a"), For(0, "a"), false, Enqueued::kOnItsWay, {"0:a"}},
        {"keyword and shop search of one goods task", For(0, "a"), For(1, "a"), false, Enqueued::kOnItsWay, {"0:a"}},
        {"goods task running", For(1, "a"), For(0, "a"), true, Enqueued::kOnItsWay, {}},
        {"a goods task's page 1 pressed twice",
         GoodsPage("a", 1),
         GoodsPage("a", 1),
         false,
         Enqueued::kOnItsWay,
         {"0:a"}},
        {"a goods task's page 1 while its first page is out",
         GoodsPage("a", 1),
         GoodsPage("a", 1),
         true,
         Enqueued::kOnItsWay,
         {}},
        {"a goods task's page 1 while its re-run waits",
         GoodsPage("a", 0),
         GoodsPage("a", 1),
         false,
         Enqueued::kOnItsWay,
         {"0:a*"}},
        {"SKU item waiting (a continue)", For(3, "a"), For(3, "a"), false, Enqueued::kOnItsWay, {"3:a"}},
        {"SKU item out", For(3, "a"), For(3, "a"), true, Enqueued::kOnItsWay, {}},
        {"review item out", For(4, "a"), For(4, "a"), true, Enqueued::kOnItsWay, {}},
        {"SKUs of a goods row waiting", For(2, "a"), For(2, "a"), false, Enqueued::kOnItsWay, {"2:a"}},
        {"SKUs of a goods row out", For(2, "a"), For(2, "a"), true, Enqueued::kOnItsWay, {}},
        {"SKU and review items share no requests", For(3, "a"), For(4, "a"), true, Enqueued::kQueued, {"4:a"}},
        {"a goods row and a goods task share no requests", For(2, "a"), For(0, "a"), true, Enqueued::kQueued, {"0:a"}},
        {"a task object without id is not followed", For(0, ""), For(0, ""), false, Enqueued::kQueued, {"0:", "0:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ExecTaskEnqueue(c.first), Enqueued::kQueued);
        if (c.send_first) {
            ASSERT_NE(Send(), "");
        }
        EXPECT_EQ(ExecTaskEnqueue(c.again), c.enqueued);
        EXPECT_EQ(Waiting(), c.waiting);
        Drain();
        services::CollectorConnectionEnded(kConnection);
        services::CollectorConnectionOpened(kConnection);
    }
}

// A re-run's request (an item's that replaces its rows, a goods task's from page 0) takes the place of
// the target's waiting request; for a target whose request is out it waits, and later requests pass
// it until that request is out no more.
TEST_F(RequestsOutTest, AReRunTakesTheWaitingRequestsPlaceOrWaitsForTheOneOut) {
    for (int64_t type : {0, 1, 3, 4}) {
        SCOPED_TRACE(type);
        const std::string t = std::to_string(type) + ":";
        ASSERT_TRUE(ExecTaskEnqueue(For(type, "a")));
        ASSERT_TRUE(ExecTaskEnqueue(For(3, "b")));
        EXPECT_EQ(ExecTaskEnqueue(For(type, "a", true)), Enqueued::kQueued);
        EXPECT_EQ(ExecTaskEnqueue(For(type, "a", false)), Enqueued::kOnItsWay);  // it leaves the re-run's
        EXPECT_EQ(Waiting(), (Entries{t + "a*", "3:b"}));

        EXPECT_EQ(Send(), t + "a");
        EXPECT_EQ(ExecTaskEnqueue(For(type, "a", true)), Enqueued::kQueued);
        ASSERT_TRUE(ExecTaskEnqueue(For(2, "g")));
        EXPECT_EQ(ExecTaskEnqueue(For(type, "a", true)), Enqueued::kQueued);  // pressed again: still one
        EXPECT_EQ(Waiting(), (Entries{"3:b", t + "a*", "2:g"}));
        EXPECT_EQ(Send(), "3:b");
        EXPECT_EQ(Send(), "2:g");
        EXPECT_EQ(Send(), "");  // the re-run waits for the target's request out
        EXPECT_EQ(Waiting(), (Entries{t + "a*"}));

        services::ExecTaskFinished(TargetOf(type), "a");
        EXPECT_EQ(Send(), t + "a");
        EXPECT_EQ(Waiting(), Entries{});
        services::CollectorConnectionEnded(kConnection);
        services::CollectorConnectionOpened(kConnection);
    }
}

// Taking a waiting request's place does not make the queue longer: a full queue still takes it.
TEST_F(RequestsOutTest, AReRunInAFullQueueTakesTheWaitingRequestsPlace) {
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "a")));
    for (int i = 1; i < 100; ++i) ASSERT_TRUE(ExecTaskEnqueue(For(3, "i" + std::to_string(i))));
    EXPECT_TRUE(ExecTaskEnqueue(For(3, "a", true)));
    EXPECT_EQ(Waiting().front(), "3:a*");
    EXPECT_FALSE(ExecTaskEnqueue(For(4, "a", true)));
}

// A request stops being out with its target's final run state (for a goods row: once its SKU batch is
// handled), with the end of the connection that took it, when its write fails or when it is dropped;
// until then its target takes no new request.
TEST_F(RequestsOutTest, ARequestIsOutUntilItsFinalRunStateOrItsConnectionEnds) {
    using End = std::function<void()>;
    struct Case {
        const char* what;
        int64_t type;
        End end;
    };
    const Case cases[] = {
        {"goods task finished", 0, [] { services::ExecTaskFinished(RequestTarget::kGoodsTask, "a"); }},
        {"goods row's SKUs handled", 2, [] { services::ExecTaskFinished(RequestTarget::kGoodsRow, "a"); }},
        {"SKU item finished", 3, [] { services::ExecTaskFinished(RequestTarget::kSkuItem, "a"); }},
        {"review item finished", 4, [] { services::ExecTaskFinished(RequestTarget::kCommentItem, "a"); }},
        {"connection ended", 3, [] { services::CollectorConnectionEnded(kConnection); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        services::CollectorConnectionOpened(kConnection);
        ASSERT_TRUE(ExecTaskEnqueue(For(c.type, "a")));
        auto taken = ExecTaskDequeue();
        ASSERT_TRUE(taken);
        services::ExecTaskSent(*taken, kConnection);
        // Another target's report, another connection's end: still out.
        services::ExecTaskFinished(RequestTarget::kSkuItem, "b");
        services::ExecTaskFinished(RequestTarget::kGoodsTask, "b");
        services::ExecTaskFinished(RequestTarget::kGoodsRow, "b");
        services::CollectorConnectionEnded(kConnection + 1);
        ASSERT_TRUE(ExecTaskEnqueue(For(c.type, "a")));
        EXPECT_EQ(Waiting(), Entries{});
        c.end();
        ASSERT_TRUE(ExecTaskEnqueue(For(c.type, "a")));
        EXPECT_EQ(Waiting(), (Entries{std::to_string(c.type) + ":a"}));
        Drain();
    }

    // Taken but not sent: back at the head after a failed write, or dropped.
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "a")));
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "b")));
    auto failed = ExecTaskDequeue();
    ASSERT_TRUE(failed);
    services::ExecTaskRequeue(std::move(*failed));
    EXPECT_EQ(Waiting(), (Entries{"3:a", "3:b"}));
    auto dropped = ExecTaskDequeue();
    ASSERT_TRUE(dropped);
    services::ExecTaskDropped(*dropped);
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "a")));
    EXPECT_EQ(Waiting(), (Entries{"3:b", "3:a"}));
}

// Only the collector's word ends a request, however long it works on it: its final run state (above),
// the end of its connection (above), or its "taskcount-0" on the connection that took it, once news of
// the request came on that connection or once the acknowledge wait has passed since it was written (a
// closed tab gives no final run state). A slow page that waits an hour for the user keeps its request
// out, and "ping" and "taskcount-N" are no news. A re-run queued behind the request goes out when it
// ends, not before. Rows are steps on the test's clock after item "a"'s request went out on the
// connection at 0 s (ack wait 10 s).
TEST_F(RequestsOutTest, OnlyTheCollectorsWordEndsARequest) {
    using namespace std::chrono_literals;
    using Step = std::function<void(RequestsOutTest&)>;
    auto news = [](uint64_t connection = kConnection) {
        return [connection](RequestsOutTest&) { services::ExecTaskNews(RequestTarget::kSkuItem, "a", connection); };
    };
    auto idle = [](uint64_t connection = kConnection) {
        return [connection](RequestsOutTest&) { services::CollectorReportedIdle(connection); };
    };
    auto after = [](std::chrono::milliseconds d) { return [d](RequestsOutTest& t) { t.Pass(d); }; };
    auto batch_of = [](RequestTarget target, const char* id) {
        return [target, id](RequestsOutTest&) { services::TargetBatch batch(target, id, kConnection); };
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool out;  // after the steps
    };
    const Case cases[] = {
        {"a closed tab: run state 1, then taskcount-0", {news(), idle()}, false},
        {"taskcount-0 before any news, at once", {idle()}, true},
        {"taskcount-0 before any news, 9.9 s after the write", {after(9900ms), idle()}, true},
        {"taskcount-0 without news 10 s after the write", {after(10s), idle()}, false},
        {"taskcount-0 of another connection", {news(), idle(kOtherConnection)}, true},
        {"news on another connection does not say this one took it", {news(kOtherConnection), idle()}, true},
        {"a batch of the item is news of it", {batch_of(RequestTarget::kSkuItem, "a"), idle()}, false},
        {"a slow page: run state 1, then an hour without news", {news(), after(1h)}, true},
        {"a slow page's batch after an hour",
         {news(), after(1h), batch_of(RequestTarget::kSkuItem, "a"), after(1h)},
         true},
        {"a collector working through its tabs: batches of other targets for an hour",
         {news(), after(30min), batch_of(RequestTarget::kSkuItem, "b"), batch_of(RequestTarget::kCommentItem, "a"),
          after(30min)},
         true},
        {"an hour, then taskcount-0 after news", {news(), after(1h), idle()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        services::CollectorConnectionOpened(kConnection);
        services::CollectorConnectionOpened(kOtherConnection);
        ASSERT_TRUE(ExecTaskEnqueue(For(3, "a")));
        ASSERT_EQ(Send(), "3:a");
        ASSERT_TRUE(ExecTaskEnqueue(For(3, "a", true)));  // a re-run waits behind it
        for (const Step& step : c.steps) step(*this);
        EXPECT_EQ(Send(), c.out ? "" : "3:a");
        Drain();
        services::CollectorConnectionEnded(kConnection);
        services::CollectorConnectionEnded(kOtherConnection);
    }

    // The collector can answer before the write is recorded as done: news while the request is being
    // written counts.
    services::CollectorConnectionOpened(kConnection);
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "a")));
    auto taken = ExecTaskDequeue();
    ASSERT_TRUE(taken);
    services::ExecTaskNews(RequestTarget::kSkuItem, "a", kConnection);
    services::ExecTaskSent(*taken, kConnection);
    services::CollectorReportedIdle(kConnection);
    EXPECT_EQ(ExecTaskEnqueue(For(3, "a")), Enqueued::kQueued);
    Drain();

    // The acknowledge wait is a setting: shortened, a "taskcount-0" frees an unanswered request sooner.
    services::SetRequestLimitsForTesting({.ack_wait = 1s});
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "b")));
    ASSERT_EQ(Send(), "3:b");
    Pass(1s);
    services::CollectorReportedIdle(kConnection);
    EXPECT_EQ(ExecTaskEnqueue(For(3, "b")), Enqueued::kQueued);
}

// What the collector says is judged as of the moment it was read from the connection, not when it is
// applied (the commands read before it may wait long for the database): a "taskcount-0" never ends a
// request written after it was read, and one read less than the acknowledge wait after the write ends
// it once that wait has passed since the write, unless the connection said something read before then
// that contradicts it (news of the target, a count above 0). Item "a"'s request is written on the
// connection at the step "write"; rows give the steps on the test's clock (ack wait 10 s) and whether a
// continue for "a" is queued at the end.
TEST_F(RequestsOutTest, ACollectorsWordIsJudgedAsOfWhenItWasRead) {
    using namespace std::chrono_literals;
    using Step = std::function<void()>;
    const auto start = now_;
    std::deque<Step> unapplied;  // read from the connection, in order, not yet applied
    auto at = [&](std::chrono::milliseconds t) -> Step { return [&, t] { now_ = start + t; }; };
    auto read = [&](std::function<void(services::ReadStamp)> apply) -> Step {
        return [&, apply] {
            const services::ReadStamp read_at = services::CollectorCommandRead(kConnection);
            unapplied.push_back([apply, read_at] {
                apply(read_at);
                services::CollectorCommandApplied(kConnection);
            });
        };
    };
    const Step idle = read([](services::ReadStamp t) { services::CollectorReportedIdle(kConnection, t); });
    const Step busy = read([](services::ReadStamp) { services::CollectorReportedBusy(kConnection); });
    const Step news =
        read([](services::ReadStamp t) { services::ExecTaskNews(RequestTarget::kSkuItem, "a", kConnection, t); });
    const Step other_batch =
        read([](services::ReadStamp t) { services::TargetBatch batch(RequestTarget::kSkuItem, "b", kConnection, t); });
    const Step apply = [&] {
        while (!unapplied.empty()) {
            unapplied.front()();
            unapplied.pop_front();
        }
    };
    const Step write = [] { ASSERT_EQ(Send(), "3:a"); };
    const Step still_out = [] { EXPECT_EQ(ExecTaskEnqueue(For(3, "a")), Enqueued::kOnItsWay); };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool continued;  // a continue for "a" is queued after the steps
    };
    const Case cases[] = {
        {"taskcount-0 read before the write, applied 11 s after it",
         {idle, at(500ms), write, at(11500ms), apply},
         false},
        {"taskcount-0 read 1 s after the write, then taskcount-1, applied 11 s after it",
         {write, at(1s), idle, busy, at(11s), apply},
         false},
        {"a tab closed 3 s after the write: taskcount-0 and nothing more",
         {write, at(3s), idle, apply, at(9900ms), still_out, at(11s)},
         true},
        {"taskcount-0 at 3 s, then the page starts (a count above 0)",
         {write, at(3s), idle, busy, apply, at(11s)},
         false},
        {"taskcount-0 at 3 s, then news of the item", {write, at(3s), idle, news, apply, at(11s)}, false},
        {"taskcount-0 at 3 s, news of the item, taskcount-0 again",
         {write, at(3s), idle, news, at(4s), idle, apply},
         true},
        {"a count above 0 read at 5 s and applied after 10 s",
         {write, at(3s), idle, apply, at(5s), busy, at(11s), still_out, apply},
         false},
        {"another item's batch read at 5 s and applied after 10 s",
         {write, at(3s), idle, apply, at(5s), other_batch, at(11s), still_out, apply},
         true},
        {"a count above 0 read after 10 s", {write, at(3s), idle, apply, at(11s), busy, apply}, true},
        {"news read before the request was taken is not news of it",
         {news, at(500ms), write, at(1500ms), idle, at(2s), apply, still_out, at(11s)},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        now_ = start;
        services::CollectorConnectionOpened(kConnection);
        ASSERT_TRUE(ExecTaskEnqueue(For(3, "a")));
        for (const Step& step : c.steps) step();
        ASSERT_TRUE(unapplied.empty());
        EXPECT_EQ(ExecTaskEnqueue(For(3, "a")), c.continued ? Enqueued::kQueued : Enqueued::kOnItsWay);
        Drain();
        services::CollectorConnectionEnded(kConnection);
    }
}

// While a batch of a target is being stored, the target counts as on its way whether or not a request
// is out for it; a plain enqueue that read the stored rows while a batch of the target ended reads them
// again, and says whether the rows or the target's request kept it from queueing.
TEST_F(RequestsOutTest, ABatchBeingStoredKeepsItsTargetOnItsWay) {
    using namespace std::chrono_literals;
    {
        services::TargetBatch batch(RequestTarget::kSkuItem, "a", kConnection);
        EXPECT_EQ(ExecTaskEnqueue(For(3, "a")), Enqueued::kOnItsWay);
        EXPECT_EQ(Waiting(), Entries{});
    }
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "a")));
    ASSERT_EQ(Send(), "3:a");
    {
        services::TargetBatch batch(RequestTarget::kSkuItem, "a", kConnection);
        Pass(1h);
        EXPECT_EQ(Send(), "");
        ASSERT_TRUE(ExecTaskEnqueue(For(3, "a", true)));
        EXPECT_EQ(Send(), "");
    }
    Pass(1h);
    EXPECT_EQ(Send(), "");  // a batch is no final word
    services::ExecTaskFinished(RequestTarget::kSkuItem, "a");
    EXPECT_EQ(Send(), "3:a");
    Drain();
    services::CollectorConnectionEnded(kConnection);

    struct Case {
        const char* what;
        std::vector<bool> answers;  // what the stored rows tell at each reading
        bool batch_ends_in_first_read, batch_lasts;
        Enqueued enqueued;
        Entries waiting;
    };
    const Case cases[] = {
        {"nothing stored", {false}, false, false, Enqueued::kQueued, {"3:a"}},
        {"stored", {true}, false, false, Enqueued::kStored, {}},
        {"a batch ended during the read: read again", {false, true}, true, false, Enqueued::kStored, {}},
        {"a batch ended during the read and stored nothing", {false, false}, true, false, Enqueued::kQueued, {"3:a"}},
        {"a batch still being stored after the read", {false}, false, true, Enqueued::kOnItsWay, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t reads = 0;
        std::optional<services::TargetBatch> lasting;
        auto stored = [&](const PageRequest&) -> util::Result<bool> {
            if (reads == 0 && c.batch_ends_in_first_read)
                services::TargetBatch batch(RequestTarget::kSkuItem, "a", kConnection);
            if (reads == 0 && c.batch_lasts) lasting.emplace(RequestTarget::kSkuItem, "a", kConnection);
            return c.answers.at(reads++);
        };
        EXPECT_EQ(ExecTaskEnqueue(For(3, "a"), stored), c.enqueued);
        EXPECT_EQ(reads, c.answers.size());
        EXPECT_EQ(Waiting(), c.waiting);
        lasting.reset();
        Drain();
    }

    // A re-run does not ask; an error of the reading is the enqueue's, and nothing is queued.
    auto failing = [](const PageRequest&) -> util::Result<bool> { return util::Fail("数据库访问失败"); };
    EXPECT_EQ(ExecTaskEnqueue(For(3, "a", true), failing), Enqueued::kQueued);
    EXPECT_EQ(Waiting(), (Entries{"3:a*"}));
    Drain();
    auto refused = ExecTaskEnqueue(For(3, "a"), failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "数据库访问失败");
    EXPECT_EQ(Waiting(), Entries{});
}

// A request written to a connection whose end was already counted is out no more at once: nothing
// could answer it.
TEST_F(RequestsOutTest, ARequestSentOnAConnectionThatEndedIsNotOut) {
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "a")));
    auto taken = ExecTaskDequeue();
    ASSERT_TRUE(taken);
    services::CollectorConnectionEnded(kConnection);
    services::ExecTaskSent(*taken, kConnection);
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "a")));
    EXPECT_EQ(Waiting(), (Entries{"3:a"}));
}

// A re-run queued while the item's request was being written takes that request's place at the head
// when the write fails.
TEST_F(RequestsOutTest, AReRunQueuedDuringAFailedWriteTakesItsPlace) {
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "a")));
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "b")));
    auto taken = ExecTaskDequeue();
    ASSERT_TRUE(taken);
    ASSERT_TRUE(ExecTaskEnqueue(For(3, "a", true)));
    EXPECT_EQ(Waiting(), (Entries{"3:b", "3:a*"}));
    services::ExecTaskRequeue(std::move(*taken));
    EXPECT_EQ(Waiting(), (Entries{"3:a*", "3:b"}));
}

// A deleted task's waiting requests leave the queue; other tasks' stay.
TEST_F(TaskQueueTest, ADeletedTasksWaitingRequestsLeaveTheQueue) {
    using services::DeletedTask;
    struct Case {
        const char* what;
        DeletedTask task;
        const char* id;
        Entries left;
    };
    const Case cases[] = {
        {"keyword task", DeletedTask::kGoods, "T", {"1:S", "2:row-of-S", "3:item", "4:item"}},
        {"shop task", DeletedTask::kGoods, "S", {"0:T", "2:row-of-T", "3:item", "4:item"}},
        {"SKU task", DeletedTask::kSku, "T", {"0:T", "2:row-of-T", "1:S", "2:row-of-S", "4:item"}},
        {"review task", DeletedTask::kComment, "T", {"0:T", "2:row-of-T", "1:S", "2:row-of-S", "3:item"}},
        {"a task without requests",
         DeletedTask::kSku,
         "X",
         {"0:T", "2:row-of-T", "1:S", "2:row-of-S", "3:item", "4:item"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ExecTaskEnqueue(For(0, "T")));
        ASSERT_TRUE(ExecTaskEnqueue(For(2, "row-of-T", false, "T")));
        ASSERT_TRUE(ExecTaskEnqueue(For(1, "S")));
        ASSERT_TRUE(ExecTaskEnqueue(For(2, "row-of-S", false, "S")));
        ASSERT_TRUE(ExecTaskEnqueue(For(3, "item", false, "T")));
        ASSERT_TRUE(ExecTaskEnqueue(For(4, "item", false, "T")));
        EXPECT_EQ(services::ExecTaskRemoveOfTask(c.task, c.id), 6 - c.left.size());
        EXPECT_EQ(Waiting(), c.left);
        Drain();
    }
}

TEST(PageRequest, JsonForTheCollector) {
    PageRequest r;
    r.platform = "jd";
    r.value = Json{{"id", "t1"}};
    r.selectors = Json{{"a", 1}};
    r.extra_type = 3;
    r.page = 2;
    r.page_url = "https://item.jd.com/1.html";
    r.user_id = "owner";  // stays in the queue
    // 2024-03-05 06:07:08.120 UTC
    r.created_at = util::Clock::time_point(std::chrono::milliseconds(1709618828120));
    Json j = services::ToJson(r);
    EXPECT_EQ(j.size(), 9u);
    EXPECT_EQ(j["cmd"], "LocalExecSearchTask");
    EXPECT_EQ(j["extraType"], 3);
    EXPECT_EQ(j["page"], 2);
    EXPECT_EQ(j["selectors1"], Json::object());
    EXPECT_EQ(j["value"]["id"], "t1");
    std::string created = j["created_at"];
    std::string stored = util::StoredTimeText(r.created_at);
    EXPECT_EQ(created.substr(0, 10), stored.substr(0, 10));
    EXPECT_EQ(created[10], 'T');
    EXPECT_EQ(created.substr(11), stored.substr(11));
    EXPECT_NE(created.find(".12"), std::string::npos);
}

}  // namespace
