// Chunked deletes beside other writers of the same rows.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "chunked_delete_support.h"
#include "common/dbutil/chunked_delete.h"

namespace {

// The deletes take turns with each other only: a wait for the writer that runs out would be a stall of a
// loaded machine, not of the deletes.
class ChunkedDeleteThreadsTest : public chunked_delete_test::ChunkedDeleteTest {
  protected:
    ChunkedDeleteThreadsTest() { busy_timeout_ = std::chrono::milliseconds(2000); }
};

// Two deletes of the same value begin together and run side by side; as soon as either deletes the newest
// row of the value, 300 rows of it are stored (a trigger here), at the rowids the two deletes began with.
// The other delete still has chunks to go up to that newest row: it leaves the new rows, as the first did.
TEST_F(ChunkedDeleteThreadsTest, TwoDeletesOfOneValueLeaveTheRowsStoredMeanwhile) {
    FillSplitRows();
    ASSERT_TRUE(
        db_->Exec("create trigger meanwhile after delete on r when old.id='r400' begin "
                  "insert into r select 'n'||v,'a',0 from seq; end"));
    // Both take what they delete before either deletes a row: they wait behind a writer turn held here.
    auto held = db_->BeginLong();
    ASSERT_TRUE(held);
    auto remove = [&] { return dbutil::DeleteInChunks(*db_, "r", "k", "a"); };
    auto first = std::async(std::launch::async, remove);
    auto second = std::async(std::launch::async, remove);
    while (db_->WritersWaitingForTesting() < 2) std::this_thread::yield();
    ASSERT_TRUE(held->Commit());
    for (auto* d : {&first, &second}) {
        auto st = d->get();
        EXPECT_TRUE(st) << st.error().message;
    }
    EXPECT_EQ(Left(), NewRowsAndB(300, 101));
}

}  // namespace
