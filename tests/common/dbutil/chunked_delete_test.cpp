#include "common/dbutil/chunked_delete.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/dbutil/query.h"
#include "testutil/temp_local_db.h"

namespace {

// A file of its own with a table r(k, v) indexed on k; a busy wait of 100 ms makes chunks of a few
// hundred rows at the most.
class ChunkedDeleteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dbutil::PoolLimits limits;
        limits.busy_timeout = std::chrono::milliseconds(100);
        auto db = dbutil::Database::Open(tmp_.path(), limits);
        ASSERT_TRUE(db);
        db_ = *db;
        ASSERT_TRUE(db_->Exec("create table r(k text, v integer)"));
        ASSERT_TRUE(db_->Exec("create index r_k on r(k)"));
    }
    int64_t Count(const char* sql) {
        auto conn = db_->Acquire();
        EXPECT_TRUE(conn);
        auto n = dbutil::QueryInt(*conn, sql);
        EXPECT_TRUE(n) << (n ? "" : n.error().message);
        return n.value_or(-1);
    }

    testutil::TempLocalDB tmp_{false};
    std::shared_ptr<dbutil::Database> db_;
};

TEST_F(ChunkedDeleteTest, DeletesEveryRowOfTheValueAndNoOther) {
    // Many chunks' worth of rows, the other value's rows in between.
    ASSERT_TRUE(
        db_->Exec("with recursive n(i) as (select 1 union all select i+1 from n where i<3000) "
                  "insert into r select case when i%3=0 then 'b' else 'a' end, i from n"));
    ASSERT_TRUE(dbutil::DeleteInChunks(*db_, "r", "k", "a"));
    EXPECT_EQ(Count("select count(*) from r where k='a'"), 0);
    EXPECT_EQ(Count("select count(*) from r where k='b'"), 1000);
    // Nothing left to delete is no error.
    EXPECT_TRUE(dbutil::DeleteInChunks(*db_, "r", "k", "a"));
    EXPECT_TRUE(dbutil::DeleteInChunks(*db_, "r", "k", "none"));
}

// Rows of the value stored while the delete runs stay: here each row deleted stores a new one.
TEST_F(ChunkedDeleteTest, RowsStoredMeanwhileStay) {
    ASSERT_TRUE(
        db_->Exec("with recursive n(i) as (select 1 union all select i+1 from n where i<500) "
                  "insert into r select 'a', i from n"));
    ASSERT_TRUE(
        db_->Exec("create trigger again after delete on r when old.v<=500 begin "
                  "insert into r values('a', old.v+1000); end"));
    ASSERT_TRUE(dbutil::DeleteInChunks(*db_, "r", "k", "a"));
    EXPECT_EQ(Count("select count(*) from r where v<=500"), 0);
    EXPECT_EQ(Count("select count(*) from r where v>1000"), 500);
}

// The first failing chunk ends the delete with its error; the chunks before it stay deleted.
TEST_F(ChunkedDeleteTest, StopsAtTheFirstError) {
    ASSERT_TRUE(
        db_->Exec("with recursive n(i) as (select 1 union all select i+1 from n where i<1000) "
                  "insert into r select 'a', i from n"));
    ASSERT_TRUE(
        db_->Exec("create trigger refuse before delete on r when old.v=900 begin "
                  "select raise(abort, 'refused'); end"));
    auto st = dbutil::DeleteInChunks(*db_, "r", "k", "a");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "refused");
    int64_t left = Count("select count(*) from r");
    EXPECT_GT(left, 100);   // the rows from the failing chunk on
    EXPECT_LT(left, 1000);  // the chunks before it are gone
    EXPECT_EQ(Count("select min(v) from r"), 1000 - left + 1);
}

}  // namespace
