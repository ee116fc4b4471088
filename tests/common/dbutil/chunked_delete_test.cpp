#include "common/dbutil/chunked_delete.h"

#include <gtest/gtest.h>

#include <string>

#include "chunked_delete_support.h"

namespace {

using chunked_delete_test::ChunkedDeleteTest;

TEST_F(ChunkedDeleteTest, DeletesEveryRowOfTheValueAndNoOther) {
    // Many chunks' worth of rows, the other value's rows in between.
    ASSERT_TRUE(
        db_->Exec("with recursive n(i) as (select 1 union all select i+1 from n where i<3000) "
                  "insert into r select 'r'||i, case when i%3=0 then 'b' else 'a' end, i from n"));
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
                  "insert into r select 'r'||i, 'a', i from n"));
    ASSERT_TRUE(
        db_->Exec("create trigger again after delete on r when old.v<=500 begin "
                  "insert into r values('n'||old.v, 'a', old.v+1000); end"));
    ASSERT_TRUE(dbutil::DeleteInChunks(*db_, "r", "k", "a"));
    EXPECT_EQ(Count("select count(*) from r where v<=500"), 0);
    EXPECT_EQ(Count("select count(*) from r where v>1000"), 500);
}

// The first failing chunk ends the delete with its error; the chunks before it stay deleted.
TEST_F(ChunkedDeleteTest, StopsAtTheFirstError) {
    ASSERT_TRUE(
        db_->Exec("with recursive n(i) as (select 1 union all select i+1 from n where i<1000) "
                  "insert into r select 'r'||i, 'a', i from n"));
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

// While the first chunk deletes the last of its rows (r64), another writer's work runs (a trigger here,
// inside that chunk's transaction, after the delete began): rows of the value are deleted, the newest of
// them among them, and new ones stored, which SQLite gives rowids the delete began with. Exactly the rows
// of 'b' and the new ones stay.
TEST_F(ChunkedDeleteTest, RowsStoredAtRowidsFreedMeanwhileStay) {
    struct Case {
        const char* what;
        const char* meanwhile;  // the trigger's statements
        int stored;             // new rows n1, n2, ...
        int first_rowid;        // the rowid the first of them gets
    };
    const Case cases[] = {
        {"a batch replaces the rows of the value with its own",
         "delete from r where k='a'; insert into r select 'n'||v,'a',0 from seq where v<=6;", 6, 101},
        {"the newest row is replaced by a new one at its rowid",
         "delete from r where id='r400'; insert into r values('n1','a',0);", 1, 400},
        {"the rest is deleted and as many rows stored at the same rowids",
         "delete from r where k='a'; insert into r select 'n'||v,'a',0 from seq;", 300, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FillSplitRows();
        ASSERT_TRUE(db_->Exec("drop trigger if exists meanwhile"));
        ASSERT_TRUE(db_->Exec(std::string("create trigger meanwhile after delete on r when old.id='r64' begin ") +
                              c.meanwhile + " end"));
        auto st = dbutil::DeleteInChunks(*db_, "r", "k", "a");
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(Left(), NewRowsAndB(c.stored, c.first_rowid));
    }
}

}  // namespace
