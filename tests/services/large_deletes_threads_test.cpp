// A task of many rows is cleared, edited or deleted while the collector streams another task's pages: no
// page fails for the delete, however long it takes in all. Each remove takes several busy waits, so that
// one that held the writer as an ordinary turn would make a batch behind it give up.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "dbmodel/tables.h"
#include "result_test_support.h"
#include "services/comment_task.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/item_result.h"
#include "services/sku_task.h"
#include "testutil/writer_beside.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers hand freed memory back to the system every few seconds, from within whichever allocation
// comes due: on a virtual machine that costs the thread 100 to 250 ms of its own time, inside any writer
// turn it happens to hold, which no busy wait measured beforehand allows for. This test keeps the memory
// it freed instead.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
#else
extern "C" const char* __tsan_default_options() {
#endif
    return "allocator_release_to_os_interval_ms=-1";
}
#endif

namespace {

using util::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The busy wait (5 s in the program) is set before each case from what the machine does at the time: a
// loaded machine stretches a batch's few ms of work many times over, mostly by keeping its thread off the
// cores now and then, and the busy wait has to outlast that with a wide margin. A clear of kProbeRows rows
// beside the collector shows it: the busy wait is kBatchMargin times the longest a batch took there, and
// kStallMargin times the longest stall seen meanwhile (how late a thread that sleeps again and again got
// back to work), and never shorter than kLeastBusyWait (the sanitizer builds store a batch several times
// slower). A stall of half the busy wait or more while a case runs can still make a batch give up: a case
// that fails after one runs again, up to kRuns times in all, with a busy wait sized from that stall. A
// fault of the program fails again however long the busy wait, for the case's remove grows with it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr milliseconds kLeastBusyWait{200};
#else
constexpr milliseconds kLeastBusyWait{100};
#endif
constexpr int kBatchMargin = 12;
constexpr int kStallMargin = 6;
constexpr int kRuns = 3;
constexpr int kProbeRows = 640;
// Each row deleted from the result tables pauses a kRowsPerBusyWait'th of the busy wait besides the work
// of its delete (a trigger calls row_pause()): a chunked delete takes its first chunk of 64 rows before
// it knows their pace, and aims each chunk at a twentieth of the busy wait. A pause lasts at least as
// long as asked, whatever the load, so that a task of kRemoveBusyWaits * kRowsPerBusyWait rows keeps a
// remove at work for that many busy waits: for less, a remove would not show whether it keeps the
// batches behind it waiting (an ordinary turn in its place might end before their busy wait runs out).
constexpr int kRowsPerBusyWait = 64 * 20;
constexpr int kRemoveBusyWaits = 3;

constexpr const char* kSlowDeletes[] = {"task_result_goods", "sku_task_result", "comment_task_result"};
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

long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
}

// row_pause(): a SQL function of the connections opened while the test runs, which sleeps for RowPause.
// How late its thread got back to work after a pause, at the latest, goes to LongestOversleep: a thread
// of the test kept off the cores by the machine's load for that long (a stall).
std::atomic<Clock::duration> RowPause{};
std::atomic<Clock::duration> LongestOversleep{};

void NoteOversleep(Clock::duration over) {
    auto seen = LongestOversleep.load();
    while (over > seen && !LongestOversleep.compare_exchange_weak(seen, over)) {
    }
}

void PauseRow(sqlite3_context* ctx, int, sqlite3_value**) {
    const auto pause = RowPause.load();
    const auto began = Clock::now();
    std::this_thread::sleep_for(pause);
    NoteOversleep(Clock::now() - began - pause);
    sqlite3_result_null(ctx);
}

// A thread that sleeps a ms at a time while it lives, noting in LongestOversleep how late it wakes.
class StallMeter {
  public:
    StallMeter()
        : thread_([this] {
              constexpr milliseconds kSleep{1};
              while (!stop_) {
                  const auto began = Clock::now();
                  std::this_thread::sleep_for(kSleep);
                  NoteOversleep(Clock::now() - began - kSleep);
              }
          }) {}
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;
    ~StallMeter() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int AddRowPause(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_create_function_v2(db, "row_pause", 0, SQLITE_UTF8, nullptr, &PauseRow, nullptr, nullptr, nullptr);
}

// Where the database goes: a folder in memory where there is one, for a slow or busy disk would hold a
// batch up now and then for longer than the pace measured beforehand shows.
std::filesystem::path DatabaseBase() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

class LargeDeletesThreadsTest : public results_test::ResultsTest {
  protected:
    LargeDeletesThreadsTest() : ResultsTest(DatabaseBase()) {}

    void SetUp() override {
        ResultsTest::SetUp();
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&AddRowPause));
        // The removes run on this thread: their pauses end when asked, not up to 50 us later.
        timer_slack_ = prctl(PR_GET_TIMERSLACK);
        prctl(PR_SET_TIMERSLACK, 1);
        UseBusyWait(kLeastBusyWait);
        for (const char* table : kSlowDeletes)
            Exec(std::string("create trigger slow_") + table + " after delete on " + table +
                 " begin select row_pause(); end");
    }
    void TearDown() override {
        held_.reset();
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&AddRowPause));
        if (timer_slack_ > 0) prctl(PR_SET_TIMERSLACK, timer_slack_);
        ResultsTest::TearDown();
    }

    // Opens the file again with this busy wait, and the pause of a row's delete that goes with it.
    void UseBusyWait(milliseconds busy_wait) {
        const auto busy = std::chrono::duration_cast<Clock::duration>(busy_wait);
        RowPause = (busy + Clock::duration{kRowsPerBusyWait - 1}) / kRowsPerBusyWait;
        dbutil::PoolLimits limits;
        limits.busy_timeout = busy_wait;
        // The log is not copied back into the file while a case runs, only emptied between cases
        // (EmptyLog): a copy's flush keeps the small commits beside it waiting.
        limits.checkpoint_pages = std::numeric_limits<int>::max();
        dbutil::SetLocalDBPathForTesting(tmp_.path(), limits);
        // Open all along, as the program's idle connections are: a connection closing as the only one open
        // (a clear closes the one it used) would copy the whole log back first, keeping the others out. The
        // one of the earlier opening closes only once this one is open.
        held_ = Conn();
    }

    // Copies the log back into the file and empties it, while nothing else writes.
    void EmptyLog() {
        auto st = held_->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(st) << st.error().message;
    }

    // The busy wait for what the machine does now: a clear of kProbeRows rows in chunks beside the
    // collector, whose batches each wait for a chunk and find the pages they read changed by it, as in a
    // case. A batch counts with its wait for the writer, and one that gives up (held up for longer than the
    // busy wait in force) counts too.
    milliseconds MeasuredBusyWait() {
        const std::string n = std::to_string(probes_++);
        std::string cleared = GoodsTaskWithRows("probe cleared " + n, kProbeRows);
        std::string streamed = AddGoodsTask("probe streamed " + n);
        std::atomic<Clock::rep> longest{0};
        {
            testutil::WriterBeside collector([&](int i) {
                const auto began = Clock::now();
                (void)services::LocalTaskResultGoodsPatchAdd(streamed, Page(i + 1), false, "", "");
                const Clock::rep took = (Clock::now() - began).count();
                if (took > longest.load()) longest = took;
                return util::Status{};
            });
            StallMeter meter;
            LongestOversleep = Clock::duration{};
            (void)services::LocalTaskResultClear(cleared);
        }
        const Clock::duration batch{longest.load()};
        const Clock::duration stall = LongestOversleep.load();
        measured_ = "the longest batch beside a clear took " + std::to_string(Ms(batch)) + " ms, the longest stall " +
                    std::to_string(Ms(stall)) + " ms";
        return std::max({kLeastBusyWait, std::chrono::ceil<milliseconds>(kBatchMargin * batch),
                         std::chrono::ceil<milliseconds>(kStallMargin * stall)});
    }

    // A goods task with `rows` goods rows; its id.
    std::string GoodsTaskWithRows(const std::string& name, int rows) {
        std::string task = AddGoodsTask(name);
        Exec(kFillGoods, {rows, task});
        return task;
    }
    // A SKU or comment task with one item and `rows` results of it; the task's id.
    template <class Task, class Item>
    std::string ItemTaskWithRows(const std::string& name, const char* fill, int rows) {
        auto [task, item] = AddItemTask<Task, Item>(name, "https://item.example/" + name);
        Exec(fill, {rows, item, task});
        return task;
    }

    std::optional<dbutil::Connection> held_;
    int probes_ = 0;        // MeasuredBusyWait calls so far
    std::string measured_;  // what the latest of them measured
    int timer_slack_ = 0;   // of this thread before the test, in ns
};

// Each delete of a task's rows, its edit that discards them, and a goods task's first page (which
// replaces the task's earlier rows), beside a collector that streams another task's pages one after
// the other: every page is stored, and the rows are gone.
TEST_F(LargeDeletesThreadsTest, NoBatchFailsBesideALargeDelete) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& name, int rows)> fill;  // the task of many rows; its id
        std::function<util::Status(const std::string& id)> remove;
        const char* left_sql;  // counts the task's rows that should be gone
    };
    auto goods = [&](const std::string& name, int rows) { return GoodsTaskWithRows(name, rows); };
    auto sku = [&](const std::string& name, int rows) {
        return ItemTaskWithRows<dbmodel::SkuTask, dbmodel::SkuTaskItem>(name, kFillSku, rows);
    };
    auto comment = [&](const std::string& name, int rows) {
        return ItemTaskWithRows<dbmodel::CommentTask, dbmodel::CommentTaskItem>(name, kFillComment, rows);
    };
    // Task names are unique: each edit names its task after its id.
    auto edit = [](const std::string& id) {
        return Json{{"name", "edited " + id},
                    {"platform", "taobao"},
                    {"remark", ""},
                    {"open_type", 0},
                    {"item_urls", "https://item.example/new"}};
    };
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
             return StatusOf(services::LocalApiSetSkuTask("u1", "sku_task.set", id, {}, edit(id), false));
         },
         "select count(*) from sku_task_result where task_id=?"},
        {"the edit of a review task", comment,
         [&](const std::string& id) {
             return StatusOf(services::LocalApiSetCommentTask("u1", "comment_task.set", id, {}, edit(id), false));
         },
         "select count(*) from comment_task_result where task_id=?"},
        {"a goods task's first page", goods,
         [](const std::string& id) { return services::LocalTaskResultGoodsPatchAdd(id, Page(1), true, "", ""); },
         "select count(*) from task_result_goods where task_id=? and title not like 'streamed %'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UseBusyWait(kLeastBusyWait);
        milliseconds busy_wait = MeasuredBusyWait();
        std::string sized_by = measured_;
        for (int run = 1;; ++run) {
            SCOPED_TRACE("run " + std::to_string(run) + ", busy wait " + std::to_string(busy_wait.count()) +
                         " ms: " + sized_by);
            UseBusyWait(busy_wait);
            const std::string name = std::string(c.what) + " " + std::to_string(run);
            std::string id = c.fill(name, kRemoveBusyWaits * kRowsPerBusyWait);
            std::string streamed = AddGoodsTask("streamed beside " + name);
            EmptyLog();

            StallMeter meter;
            testutil::WriterBeside collector(
                [&](int i) { return services::LocalTaskResultGoodsPatchAdd(streamed, Page(i + 1), false, "", ""); });
            collector.Begin();
            LongestOversleep = Clock::duration{};
            const auto began = Clock::now();
            auto st = c.remove(id);
            const auto took = Clock::now() - began;
            collector.Stop();
            const Clock::duration stall = LongestOversleep.load();
            if ((!st || !collector.failures().empty()) && 2 * stall >= busy_wait && run < kRuns) {
                busy_wait = std::max(busy_wait, std::chrono::ceil<milliseconds>(kStallMargin * stall));
                sized_by = "a stall of " + std::to_string(Ms(stall)) + " ms in run " + std::to_string(run);
                continue;
            }
            SCOPED_TRACE("the longest stall in the run " + std::to_string(Ms(stall)) + " ms");

            EXPECT_TRUE(st) << st.error().message;
            EXPECT_TRUE(collector.failures().empty()) << collector.FirstFailure();
            // That no batch failed shows that they waited the remove out only if it took several busy waits:
            // for so long, one that held the writer as an ordinary turn would have made them give up.
            EXPECT_GE(took, kRemoveBusyWaits * busy_wait) << "the remove took " << Ms(took) << " ms";
            EXPECT_GE(collector.beside(), 1);
            EXPECT_EQ(Count(c.left_sql, {id}), 0);
            break;
        }
    }
}

}  // namespace
