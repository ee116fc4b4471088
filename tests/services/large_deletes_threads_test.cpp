// A task of many rows is cleared, edited or deleted while the collector streams another task's pages: no
// page fails for the delete, however long it takes in all. Each remove takes several busy waits, so that
// one that held the writer as an ordinary turn would make a batch behind it give up.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "dbmodel/tables.h"
#include "result_test_support.h"
#include "services/comment_task.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/item_result.h"
#include "services/sku_task.h"
#include "testutil/writer_beside.h"

namespace {

using util::Json;

// A writer gives up after this busy wait here (5 s in the program); a batch of the collector stores well
// inside it, in a few ms, and the sanitizer builds, which store it several times slower, wait longer.
// The triggers below read a table through for each row deleted, some 0.1 ms, so that deleting a task's
// kRows rows holds the writer for some 5 busy waits in one long turn (and takes longer in chunks), while
// they are quickly stored; the sanitizer builds read more, for their SQLite is not instrumented and reads
// about as fast.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kShortBusyTimeout{200};
constexpr int kReadThroughRows = 5750;
#else
constexpr std::chrono::milliseconds kShortBusyTimeout{100};
constexpr int kReadThroughRows = 3500;
#endif
constexpr int kRows = 4000;
// Shorter than this, a remove would not show whether it keeps the batches behind it waiting: an ordinary
// turn in its place might end before their busy wait runs out.
constexpr auto kLeastRemove = 3 * kShortBusyTimeout;
constexpr const char* kSlowDeletes[] = {"task_result_goods", "sku_task_result", "comment_task_result"};
constexpr const char* kReadThrough =
    "with recursive n(i) as (select 1 union all select i+1 from n where i<?) "
    "insert into read_through select i from n";
constexpr int kPageRows = 12;

constexpr const char* kFillGoods =
    "with recursive n(i) as (select 1 union all select i+1 from n where i<?) "
    "insert into task_result_goods(id,platform,pic_path,title,item_id,sku_id,nick,task_id,page,cuserid,keywords) "
    "select lower(hex(randomblob(16))),'taobao','https://img.example/'||i,'row '||i,'i'||i,'','nick'||(i%97),?,"
    "1+i/48,'u1','kw' from n";
constexpr const char* kFillSku =
    "with recursive n(i) as (select 1 union all select i+1 from n where i<?) "
    "insert into sku_task_result(id,sti_id,platform,pic_path,title,item_id,sku_id,nick,task_id,cuserid) "
    "select lower(hex(randomblob(16))),?,'taobao','https://img.example/'||i,'row '||i,'i'||i,'s'||i,"
    "'nick'||(i%97),?,'u1' from n";
constexpr const char* kFillComment =
    "with recursive n(i) as (select 1 union all select i+1 from n where i<?) "
    "insert into comment_task_result(id,cti_id,platform,user_name,content,title,item_id,sku_id,nick,task_id,"
    "cuserid) select lower(hex(randomblob(16))),?,'taobao','user'||i,'review '||i,'row '||i,'i'||i,'s'||i,"
    "'nick'||(i%97),?,'u1' from n";

Json Page(int page) {
    Json datas = Json::array();
    for (int i = 0; i < kPageRows; ++i)
        datas.push_back({{"title", "streamed " + std::to_string(page) + "-" + std::to_string(i)}, {"page", page}});
    return datas;
}

util::Status StatusOf(const services::ServiceReply& reply) {
    if (!reply) return std::unexpected(reply.error());
    return {};
}

class LargeDeletesThreadsTest : public results_test::ResultsTest {
  protected:
    void SetUp() override {
        ResultsTest::SetUp();
        dbutil::PoolLimits limits;
        limits.busy_timeout = kShortBusyTimeout;
        // The log is not copied back into the file while a case runs, only emptied between cases
        // (EmptyLog): on a busy disk, a copy's flush keeps the small commits beside it waiting for longer
        // than the busy wait.
        limits.checkpoint_pages = std::numeric_limits<int>::max();
        dbutil::SetLocalDBPathForTesting(tmp_.path(), limits);
        // Open all along, as the program's idle connections are: a connection closing as the only one open
        // (a clear closes the one it used) would copy the whole log back first, keeping the others out.
        held_.emplace(Conn());
        Exec("create table read_through(v)");
        Exec(kReadThrough, {kReadThroughRows});
        for (const char* table : kSlowDeletes)
            Exec(std::string("create trigger slow_") + table + " after delete on " + table +
                 " begin select sum(v) from read_through; end");
    }

    // Copies the log back into the file and empties it, while nothing else writes.
    void EmptyLog() {
        auto st = held_->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(st) << st.error().message;
    }

    // A goods task with kRows goods rows; its id.
    std::string GoodsTaskWithRows(const std::string& name) {
        std::string task = AddGoodsTask(name);
        Exec(kFillGoods, {kRows, task});
        return task;
    }
    // A SKU or comment task with one item and kRows results of it; the task's id.
    template <class Task, class Item>
    std::string ItemTaskWithRows(const std::string& name, const char* fill) {
        auto [task, item] = AddItemTask<Task, Item>(name, "https://item.example/" + name);
        Exec(fill, {kRows, item, task});
        return task;
    }

    std::optional<dbutil::Connection> held_;
};

// Each delete of a task's rows, its edit that discards them, and a goods task's first page (which
// replaces the task's earlier rows), beside a collector that streams another task's pages one after
// the other: every page is stored, and the rows are gone.
TEST_F(LargeDeletesThreadsTest, NoBatchFailsBesideALargeDelete) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& name)> fill;  // the task of many rows; its id
        std::function<util::Status(const std::string& id)> remove;
        const char* left_sql;  // counts the task's rows that should be gone
    };
    auto goods = [&](const std::string& name) { return GoodsTaskWithRows(name); };
    auto sku = [&](const std::string& name) {
        return ItemTaskWithRows<dbmodel::SkuTask, dbmodel::SkuTaskItem>(name, kFillSku);
    };
    auto comment = [&](const std::string& name) {
        return ItemTaskWithRows<dbmodel::CommentTask, dbmodel::CommentTaskItem>(name, kFillComment);
    };
    const Json edit = {{"name", "edited"},
                       {"platform", "taobao"},
                       {"remark", ""},
                       {"open_type", 0},
                       {"item_urls", "https://item.example/new"}};
    const Case cases[] = {
        {"the result clear of a goods task", goods,
         [](const std::string& id) { return services::LocalTaskResultClear(id); },
         "select count(*) from task_result_goods where task_id=?"},
        {"the result clear of a SKU task", sku,
         [](const std::string& id) { return services::LocalSkuTaskResultClear(id); },
         "select count(*) from sku_task_result where task_id=?"},
        {"the result clear of a review task", comment,
         [](const std::string& id) { return services::LocalCommentTaskResultClear(id); },
         "select count(*) from comment_task_result where task_id=?"},
        {"the delete of a goods task", goods,
         [](const std::string& id) { return StatusOf(services::LocalApiDelGoodsTask("u1", "goods_task.del", id)); },
         "select count(*) from task_result_goods where task_id=?"},
        {"the delete of a SKU task", sku,
         [](const std::string& id) { return StatusOf(services::LocalApiDelSkuTask("u1", "sku_task.del", id)); },
         "select count(*) from sku_task_result where task_id=?"},
        {"the delete of a review task", comment,
         [](const std::string& id) { return StatusOf(services::LocalApiDelCommentTask("u1", "comment_task.del", id)); },
         "select count(*) from comment_task_result where task_id=?"},
        {"the edit of a SKU task", sku,
         [&](const std::string& id) {
             return StatusOf(services::LocalApiSetSkuTask("u1", "sku_task.set", id, {}, edit, false));
         },
         "select count(*) from sku_task_result where task_id=?"},
        {"the edit of a review task", comment,
         [&](const std::string& id) {
             return StatusOf(services::LocalApiSetCommentTask("u1", "comment_task.set", id, {}, edit, false));
         },
         "select count(*) from comment_task_result where task_id=?"},
        {"a goods task's first page", goods,
         [](const std::string& id) { return services::LocalTaskResultGoodsPatchAdd(id, Page(1), true, "", ""); },
         "select count(*) from task_result_goods where task_id=? and title not like 'streamed %'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = c.fill(c.what);
        std::string streamed = AddGoodsTask(std::string("streamed beside ") + c.what);
        EmptyLog();

        testutil::WriterBeside collector(
            [&](int i) { return services::LocalTaskResultGoodsPatchAdd(streamed, Page(i + 1), false, "", ""); });
        collector.Begin();
        const auto began = std::chrono::steady_clock::now();
        auto st = c.remove(id);
        const auto took = std::chrono::steady_clock::now() - began;
        collector.Stop();

        EXPECT_TRUE(st) << st.error().message;
        EXPECT_TRUE(collector.failures().empty()) << collector.FirstFailure();
        // That no batch failed shows that they waited the remove out only if it took several busy waits: for
        // so long, one that held the writer as an ordinary turn would have made them give up.
        if (st && collector.failures().empty()) {
            ASSERT_GE(took, kLeastRemove) << "the fixture is too small for this machine: the remove took "
                                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                          << " ms, under 3 times the busy wait of " << kShortBusyTimeout.count()
                                          << " ms; let the triggers read more rows";
        }
        EXPECT_GE(collector.beside(), 1);
        EXPECT_EQ(Count(c.left_sql, {id}), 0);
    }
}

}  // namespace
