// Batches arrive on tasks of their own and are stored at the same time.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "result_test_support.h"
#include "services/goods_result.h"
#include "services/item_result.h"

namespace {

using results_test::ResultsTest;
using util::Json;

class ResultStoreThreadsTest : public ResultsTest {};

Json Page(int page, int rows) {
    Json datas = Json::array();
    for (int i = 0; i < rows; ++i) {
        std::string title = "p";
        title += std::to_string(page);
        title += '-';
        title += std::to_string(i);
        datas.push_back({{"title", title}, {"page", page}});
    }
    return datas;
}

TEST_F(ResultStoreThreadsTest, ConcurrentBatchesOfOneTaskAreAllStored) {
    std::string task = AddGoodsTask("busy", "tmall", 1, "kw");
    auto [sku_task, sku_item] = AddItemTask<dbmodel::SkuTask, dbmodel::SkuTaskItem>("busy", "https://i.example/1");
    auto [comment_task, comment_item] =
        AddItemTask<dbmodel::CommentTask, dbmodel::CommentTaskItem>("busy", "https://i.example/2");
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(task, Page(1, 1), true, "", ""));
    std::string trg = Rows("select id from task_result_goods")[0]["id"];

    constexpr int kThreads = 6, kPagesEach = 4, kRows = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int p = 0; p < kPagesEach; ++p) {
                int page = 2 + t * kPagesEach + p;
                if (!services::LocalTaskResultGoodsPatchAdd(task, Page(page, kRows), false, "", "")) ++failures;
                if (!services::LocalTaskResultGoodsSkuPatchAdd(trg, Page(page, 3))) ++failures;
                if (!services::LocalSkuTaskResultPatchAdd(sku_item, Page(page, 3))) ++failures;
                if (!services::LocalCommentTaskResultPatchAdd(comment_item, Page(page, 3))) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Count("select count(*) from task_result_goods where task_id=? and platform='tmall'", {task}),
              1 + kThreads * kPagesEach * kRows);
    EXPECT_EQ(Count("select count(distinct id) from task_result_goods"), 1 + kThreads * kPagesEach * kRows);
    EXPECT_EQ(Count("select finished_pages from goods_task where id=?", {task}), 1 + kThreads * kPagesEach);
    EXPECT_EQ(Count("select count(*) from task_result_goods_sku where task_id=?", {task}), kThreads * kPagesEach * 3);
    EXPECT_EQ(Count("select count(*) from sku_task_result where task_id=?", {sku_task}), kThreads * kPagesEach * 3);
    EXPECT_EQ(Count("select count(*) from comment_task_result where task_id=?", {comment_task}),
              kThreads * kPagesEach * 3);
    EXPECT_EQ(handed_.Batches().size(), 1u + kThreads * kPagesEach);
}

}  // namespace
