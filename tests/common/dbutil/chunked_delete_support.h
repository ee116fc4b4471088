#pragma once
// The file the chunked delete tests share: a table r(id, k, v) indexed on k, and the rows that show how
// rowids are handed out again.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/dbutil/database.h"
#include "common/dbutil/query.h"
#include "testutil/temp_local_db.h"

namespace chunked_delete_test {

class ChunkedDeleteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dbutil::PoolLimits limits;
        limits.busy_timeout = busy_timeout_;
        auto db = dbutil::Database::Open(tmp_.path(), limits);
        ASSERT_TRUE(db);
        db_ = *db;
        ASSERT_TRUE(db_->Exec("create table r(id text primary key, k text, v integer)"));
        ASSERT_TRUE(db_->Exec("create index r_k on r(k)"));
    }
    int64_t Count(const char* sql) {
        auto conn = db_->Acquire();
        EXPECT_TRUE(conn);
        auto n = dbutil::QueryInt(*conn, sql);
        EXPECT_TRUE(n) << (n ? "" : n.error().message);
        return n.value_or(-1);
    }

    // Rows r1-r64 of 'a' at rowids 1-64, r65-r100 of 'b' at 65-100, r101-r400 of 'a' again at 101-400;
    // and seq(v) of 1-300, for triggers to store rows from.
    void FillSplitRows() {
        ASSERT_TRUE(db_->Exec("delete from r"));
        ASSERT_TRUE(db_->Exec("drop table if exists seq"));
        ASSERT_TRUE(db_->Exec(
            "with recursive n(i) as (select 1 union all select i+1 from n where i<400) "
            "insert into r(rowid,id,k,v) select i,'r'||i,case when i between 65 and 100 then 'b' else 'a' end,i "
            "from n"));
        ASSERT_TRUE(
            db_->Exec("create table seq as with recursive n(v) as (select 1 union all select v+1 from n where v<300) "
                      "select v from n"));
    }
    // The rows left, as id@rowid: those of 'a' first, each value's in rowid order.
    std::vector<std::string> Left() {
        std::vector<std::string> left;
        auto conn = db_->Acquire();
        EXPECT_TRUE(conn);
        auto rows = conn->Prepare("select id||'@'||rowid from r order by k, rowid");
        EXPECT_TRUE(rows);
        for (;;) {
            auto more = rows->Step();
            EXPECT_TRUE(more);
            if (!more || !*more) break;
            left.push_back(rows->Text(0));
        }
        return left;
    }
    // As Left: `stored` new rows n1, n2, ... of 'a' from rowid `first` on, then the rows of 'b' from
    // FillSplitRows.
    static std::vector<std::string> NewRowsAndB(int stored, int first) {
        std::vector<std::string> rows;
        for (int i = 1; i <= stored; ++i) rows.push_back("n" + std::to_string(i) + "@" + std::to_string(first + i - 1));
        for (int i = 65; i <= 100; ++i) rows.push_back("r" + std::to_string(i) + "@" + std::to_string(i));
        return rows;
    }

    // A busy wait of 100 ms makes chunks of a few hundred rows at the most.
    std::chrono::milliseconds busy_timeout_{100};
    testutil::TempLocalDB tmp_{false};
    std::shared_ptr<dbutil::Database> db_;
};

}  // namespace chunked_delete_test
