/*
 * Checks that doClearData drops each table named with the literal, case-sensitive prefix "_rt_"
 * plus a non-empty suffix when its rpttable row is missing or was last accessed between 11 and 13
 * hours ago or earlier, and deletes that row with it. It also checks that rpttable rows with no
 * table stay, that every failing drop is logged while the pass reports the error, and that a
 * database without rpttable is an error. Tables and Registered read sqlite_master and rpttable
 * through QueryCommonData, aliasing the wanted column to text1. Returning sets makes each
 * comparison independent of row order.
 */
#include "daemons/clear_data.h"

#include <gtest/gtest.h>

#include <set>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "testutil/temp_local_db.h"

namespace {

std::set<std::string> Tables(dbutil::Connection& conn) {
    std::set<std::string> out;
    auto rows = dbutil::QueryCommonData(conn, "select name text1 from sqlite_master where type='table'");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.insert(r.text1);
    return out;
}

std::set<std::string> Registered(dbutil::Connection& conn) {
    std::set<std::string> out;
    auto rows = dbutil::QueryCommonData(conn, "select id text1 from rpttable");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.insert(r.text1);
    return out;
}

// Each seeded case is one outcome: _rt_fresh is kept, _rt_stale is dropped by age, and _rt_orphan
// and the odd-named table are dropped for having no rpttable row. xrtxsaved, _RT_upper and _rt_
// are kept as non-report tables.
TEST(ClearData, DropsStaleAndUnregisteredReportTablesOnly) {
    testutil::TempLocalDB tmp;
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn);
    // accessed_at is written in local time relative to now, 11 and 13 hours back, so the cut-off
    // under test lies between the two. The doubled quote creates a table literally named
    // _rt_odd"name, so its drop must quote the identifier.
    for (const char* sql : {
             "create table _rt_fresh(rptid integer)",
             "create table _rt_stale(rptid integer)",
             "create table _rt_orphan(rptid integer)",
             "create table \"_rt_odd\"\"name\"(rptid integer)",
             // Tables that only a LIKE '_rt_%' pattern would take for report tables.
             "create table xrtxsaved(a)",
             "create table _RT_upper(a)",
             "create table _rt_(a)",
             "insert into rpttable(id,cuserid,accessed_at) values('fresh','u',datetime('now','localtime','-11 hour'))",
             "insert into rpttable(id,cuserid,accessed_at) values('stale','u',datetime('now','localtime','-13 hour'))",
             "insert into rpttable(id,cuserid) values('tableless','u')",
             "insert into rpttable(id,cuserid,accessed_at) values('gone','u','2000-01-01 00:00:00')",
         })
        ASSERT_TRUE(conn->Exec(sql)) << sql;
    // The snapshot includes rpttable and every non-report table, so the expected set below differs
    // from it only by the three drops.
    std::set<std::string> before = Tables(*conn);

    ASSERT_TRUE(daemons::doClearData());

    // Erasing a name that is absent would leave the set unchanged; all three names are present in
    // before, so each erase removes exactly one entry.
    std::set<std::string> want = before;
    want.erase("_rt_stale");
    want.erase("_rt_orphan");
    want.erase("_rt_odd\"name");
    EXPECT_EQ(Tables(*conn), want);
    // The stale report's row goes with its table; rows without a table stay.
    EXPECT_EQ(Registered(*conn), (std::set<std::string>{"fresh", "tableless", "gone"}));

    // Nothing stale is left: the next pass drops nothing.
    ASSERT_TRUE(daemons::doClearData());
    EXPECT_EQ(Tables(*conn), want);
}

// Every failing drop is logged, not only the last; the pass reports the failure and the tables stay.
TEST(ClearData, EveryFailingDropIsLogged) {
    testutil::TempLocalDB tmp;
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    // Neither table has an rpttable row, so both are due for dropping; the test makes both drops
    // fail.
    ASSERT_TRUE((*db)->Exec("create table _rt_a(x)"));
    ASSERT_TRUE((*db)->Exec("create table _rt_b(x)"));
    {
        // Make every pooled connection read-only, so the pass can read but not drop.
        std::vector<dbutil::Connection> all;
        // Five connections are taken at once and flagged read-only; when the vector goes out of
        // scope they return to the pool, and the idle count of 5 confirms the pass can only get
        // one of these.
        for (int i = 0; i < 5; ++i) {
            auto c = (*db)->Acquire();
            ASSERT_TRUE(c);
            ASSERT_TRUE(c->Exec("PRAGMA query_only=1"));
            all.push_back(std::move(*c));
        }
    }
    ASSERT_EQ((*db)->Stats().idle, 5);

    // The drop failures are logged to stderr, so stderr is captured around the single pass.
    testing::internal::CaptureStderr();
    auto st = daemons::doClearData();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st);
    // The reported error is SQLite's own message for the read-only write.
    EXPECT_EQ(st.error().message, "attempt to write a readonly database");
    EXPECT_NE(log.find("_rt_a"), std::string::npos);
    EXPECT_NE(log.find("_rt_b"), std::string::npos);
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn);
    // Both tables still exist after the failed pass.
    auto left = dbutil::QueryInt(*conn, "select count(*) from sqlite_master where name in ('_rt_a','_rt_b')");
    EXPECT_EQ(*left, 2);
}

TEST(ClearData, NoDatabaseIsAnError) {
    // Built with false, the temporary database lacks rpttable, so the pass fails with SQLite's
    // message naming that table.
    testutil::TempLocalDB tmp(false);
    auto st = daemons::doClearData();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "no such table: rpttable");
}

}  // namespace
