#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "common/dbutil/records.h"
#include "dbmodel/tables.h"
#include "testutil/temp_local_db.h"

namespace {

// Operations that start together get the one process-wide handle.
TEST(LocalDBThreads, ConcurrentFirstOpensShareOneHandle) {
    testutil::TempLocalDB tmp(false);
    constexpr int kThreads = 8;
    std::vector<dbutil::Database*> seen(kThreads, nullptr);
    std::atomic<bool> go{false};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                auto db = dbutil::OpenLocalDB();
                if (db) seen[i] = db->get();
            });
        go = true;
    }
    for (auto* p : seen) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, seen[0]);
    }
}

// Many writers at once, each storing batches in transactions that read before they write (as the batch
// stores do): every batch is stored, none fails with a busy error.
TEST(LocalDBThreads, ConcurrentWritersAllSucceed) {
    testutil::TempLocalDB tmp;
    constexpr int kThreads = 12, kBatches = 15, kRows = 20;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int b = 0; b < kBatches; ++b) {
                    auto db = dbutil::OpenLocalDB();
                    if (!db) {
                        ++failures;
                        continue;
                    }
                    auto st = (*db)->Transact([&](dbutil::Connection& conn) -> util::Status {
                        auto before = dbutil::QueryInt(conn, "select count(*) from task_result_goods where task_id=?",
                                                       {std::to_string(t)});
                        if (!before) return std::unexpected(before.error());
                        dbutil::Inserter<dbmodel::TaskResultGoods> ins(conn);
                        dbmodel::TaskResultGoods g;
                        g.platform = "taobao";
                        g.task_id = std::to_string(t);
                        for (int r = 0; r < kRows; ++r) {
                            g.id = std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(r);
                            g.page = *before + r;
                            if (auto s = ins.Insert(g); !s) return s;
                        }
                        return {};
                    });
                    if (!st) {
                        ADD_FAILURE() << st.error().message;
                        ++failures;
                    }
                    // A plain statement between the transactions, on a pooled connection of its own.
                    if (auto u = (*db)->Exec("update rpttable set rptcount=rptcount+1 where id=?", {"none"}); !u)
                        ++failures;
                }
            });
    }
    EXPECT_EQ(failures, 0);
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from task_result_goods"), kThreads * kBatches * kRows);
    EXPECT_LE((*db)->Stats().open, 50);
    EXPECT_LE((*db)->Stats().idle, 5);
}

// With every connection leased, the next caller waits until one comes back, then gets it.
TEST(PoolThreads, WaitsForAConnectionAtTheOpenLimit) {
    testutil::TempLocalDB tmp(false);
    auto db = dbutil::Database::Open(tmp.path(), dbutil::PoolLimits{1, 2, std::chrono::minutes(1)});
    ASSERT_TRUE(db);
    auto a = (*db)->Acquire();
    auto b = (*db)->Acquire();
    ASSERT_TRUE(a && b);
    std::atomic<bool> got{false};
    std::jthread waiter([&] {
        auto c = (*db)->Acquire();
        got = c.has_value();
    });
    // The waiter cannot finish while both connections are out; handing one back lets it through.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    { auto release = std::move(*a); }
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ((*db)->Stats().open, 2);
}

}  // namespace
