#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "daemons/clear_data.h"
#include "testutil/temp_local_db.h"
#include "testutil/writer_beside.h"

namespace {

// Rows of a report table that takes many times the short busy wait below to drop.
constexpr int kLargeTableRows = 200000;

int64_t ReportTables() {
    auto db = dbutil::OpenLocalDB();
    if (!db) return -1;
    auto conn = (*db)->Acquire();
    if (!conn) return -1;
    auto n = dbutil::QueryInt(*conn, "select count(*) from sqlite_master where name like '\\_rt\\_%' escape '\\'");
    return n ? *n : -1;
}

// The worker's first pass runs at once; stopping it ends the two-hour wait at once and the thread joins.
TEST(ClearDataWorker, FirstPassAtOnceAndStopsPromptly) {
    testutil::TempLocalDB tmp;
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("create table _rt_orphan(x)"));
    ASSERT_EQ(ReportTables(), 1);

    std::jthread worker(daemons::ClearDataService, daemons::kClearDataPeriod);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReportTables() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReportTables(), 0);

    worker.request_stop();
    worker.join();  // would hang for two hours if the wait could not be interrupted
    SUCCEED();
}

// With a short period the worker keeps passing: a table made after the first pass goes too.
TEST(ClearDataWorker, PassesRepeat) {
    testutil::TempLocalDB tmp;
    std::jthread worker(daemons::ClearDataService, std::chrono::milliseconds(20));
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE((*db)->Exec("create table if not exists _rt_later(x)"));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReportTables() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ReportTables(), 0);
    }
}

// Dropping a large stale report table holds the writer many times as long as a writer waits for its
// turn (cut from 5 s to 100 ms here): the writers that come meanwhile wait until it ends.
TEST(ClearDataWorker, WritersWaitOutTheDropOfALargeTable) {
    testutil::TempLocalDB tmp;
    dbutil::PoolLimits limits;
    limits.busy_timeout = std::chrono::milliseconds(100);
    dbutil::SetLocalDBPathForTesting(tmp.path(), limits);
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("create table b(v)"));
    ASSERT_TRUE((*db)->Exec("create table _rt_large(rptid integer primary key, k text, v blob)"));
    ASSERT_TRUE((*db)->Exec("create index _rt_large_k on _rt_large(k)"));
    ASSERT_TRUE(
        (*db)->Exec("with recursive n(i) as (select 1 union all select i+1 from n where i<?) "
                    "insert into _rt_large(k,v) select hex(randomblob(16)), randomblob(300) from n",
                    {kLargeTableRows}));

    testutil::WriterBeside writer([&](int i) {
        return (*db)->Transact([&](dbutil::Connection& conn) { return conn.Exec("insert into b values(?)", {i}); });
    });
    writer.Begin();
    auto st = daemons::doClearData();
    writer.Stop();
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_TRUE(writer.failures().empty()) << writer.FirstFailure();
    EXPECT_GE(writer.beside(), 1);
    EXPECT_EQ(ReportTables(), 0);
}

}  // namespace
