#include "services/task_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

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
        while (ExecTaskDequeue()) {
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
