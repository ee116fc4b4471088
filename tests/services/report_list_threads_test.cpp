// The same report asked for anew from several calls at once, as a double click on "查询" does.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "goods_test_support.h"
#include "services/goods_task.h"
#include "services/report_list.h"

namespace {

using util::Json;

class ReportListThreadsTest : public goods_test::GoodsDbTest {};

TEST_F(ReportListThreadsTest, ConcurrentResetsOfOneReportAllAnswer) {
    for (int i = 0; i < 5; ++i)
        Task("u1", "task" + std::to_string(i), "2024-05-0" + std::to_string(i + 1) + " 10:00:00");
    auto first = services::LocalApiCommonQueryListGoodsTask("u1", "goods_task.list", {{"reset", true}});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    std::string tag = first->extra["rpttag"];

    constexpr int kThreads = 6, kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                auto r = services::LocalApiCommonQueryListGoodsTask("u1", "goods_task.list",
                                                                    {{"reset", true}, {"rpttag", tag}});
                if (!r) {
                    ++failures;
                    errors[t] = r.error().message;
                } else if (r->data.size() != 5u || r->extra["rptcount"] != 5 || r->extra["rpttag"] != tag) {
                    ++failures;
                    errors[t] = r->extra.dump();
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures, 0) << errors[0] << " | " << errors[1] << " | " << errors[2];
    EXPECT_EQ(Int("select count(*) from rpttable where id=?", {tag}), 1);
    EXPECT_EQ(Int("select rptcount from rpttable where id=?", {tag}), 5);
}

}  // namespace
