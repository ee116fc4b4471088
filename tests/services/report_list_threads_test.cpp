// The same report asked for anew from several calls at once, as a double click on "查询" does.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/dbutil/local_db.h"
#include "util/uuid.h"

#include "goods_test_support.h"
#include "services/goods_result.h"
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
                } else if (r->Data().size() != 5u || r->extra["rptcount"] != 5 || r->extra["rpttag"] != tag) {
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

// A report's rows are read after its build has committed, on a connection without a transaction: a
// batch of goods rows stored while a report is being read goes in at once rather than waiting for the
// list (with the read inside the build's write transaction it waited the whole busy timeout and failed).
TEST_F(ReportListThreadsTest, AWriterStoresWhileAReportIsRead) {
    Exec("pragma journal_mode=wal");  // readers and a writer side by side
    const std::string task = Task("u1", "stored while read", "2024-05-01 10:00:00");
    for (int i = 0; i < 3; ++i) GoodsRow(task, 1);

    util::Status stored = util::Fail("the writer never ran");
    int reads = 0;
    services::SetReportReadHookForTesting([&] {
        ++reads;
        // Halfway through the rows: the first is read, the statement is open. A batch store meanwhile,
        // on a thread of its own; it either stores or gives up after the busy timeout.
        std::thread writer([&] {
            auto db = dbutil::OpenLocalDB();
            if (!db) {
                stored = std::unexpected(db.error());
                return;
            }
            stored = (*db)->Transact([&](dbutil::Connection& conn) -> util::Status {
                for (int i = 0; i < 3; ++i) {
                    auto st = conn.Exec(
                        "insert into task_result_goods(id,platform,pic_path,title,item_id,sku_id,nick,task_id,page,"
                        "cuserid) values(?,'taobao','p','t','i','s','n',?,2,'u1')",
                        {util::NewUUID(), task});
                    if (!st) return st;
                }
                return conn.Exec("update goods_task set finished_pages=2 where id=?", {task});
            });
        });
        writer.join();
    });
    auto r = services::LocalApiCommonQueryListTaskResultGoods("u1", "task_result_goods.list",
                                                              {{"reset", true}, {"filter", {{"task_id", task}}}});
    services::SetReportReadHookForTesting({});

    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(Int("select count(*) from task_result_goods where task_id=?", {task}), 6);
    // The report is the build's snapshot: the three rows stored before it.
    EXPECT_EQ(r->Data().size(), 3u);
    EXPECT_EQ(r->extra["rptcount"], 3);
}

}  // namespace
