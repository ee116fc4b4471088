// Batches arrive on tasks of their own and are stored at the same time, also while large result lists
// are built and read.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbmodel/schema.h"
#include "result_test_support.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/item_result.h"
#include "services/report_list.h"
#include "services/task_queue.h"
#include "util/convert.h"

namespace {

using results_test::ResultsTest;
using util::Json;

class ResultStoreThreadsTest : public ResultsTest {};

constexpr uint64_t kConnection = 5001;

// A re-run's request for the item goes out on the collector connection kConnection.
void SendRerun(int64_t task_type, const std::string& item) {
    services::CollectorConnectionOpened(kConnection);
    services::PageRequest request;
    request.extra_type = task_type;
    request.value = {{"id", item}};
    request.replace_results = true;
    ASSERT_TRUE(services::ExecTaskEnqueue(request));
    auto taken = services::ExecTaskDequeue();
    ASSERT_TRUE(taken);
    services::ExecTaskSent(*taken, kConnection);
}

Json Page(int page, int rows) {
    Json datas = Json::array();
    for (int i = 0; i < rows; ++i) {
        std::string title = "p";
        title += std::to_string(page);
        title += '-';
        title += std::to_string(i);
        datas.push_back({{"title", title}, {"page", page}});
    }
    return datas;
}

TEST_F(ResultStoreThreadsTest, ConcurrentBatchesOfOneTaskAreAllStored) {
    std::string task = AddGoodsTask("busy", "tmall", 1, "kw");
    auto [sku_task, sku_item] = AddItemTask<dbmodel::SkuTask, dbmodel::SkuTaskItem>("busy", "https://i.example/1");
    auto [comment_task, comment_item] =
        AddItemTask<dbmodel::CommentTask, dbmodel::CommentTaskItem>("busy", "https://i.example/2");
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(task, Page(1, 1), true, "", ""));
    std::string trg = Rows("select id from task_result_goods")[0]["id"];

    constexpr int kThreads = 6, kPagesEach = 4, kRows = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int p = 0; p < kPagesEach; ++p) {
                int page = 2 + t * kPagesEach + p;
                if (!services::LocalTaskResultGoodsPatchAdd(task, Page(page, kRows), false, "", "")) ++failures;
                if (!services::LocalTaskResultGoodsSkuPatchAdd(trg, Page(page, 3))) ++failures;
                if (!services::LocalSkuTaskResultPatchAdd(sku_item, Page(page, 3))) ++failures;
                if (!services::LocalCommentTaskResultPatchAdd(comment_item, Page(page, 3))) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Count("select count(*) from task_result_goods where task_id=? and platform='tmall'", {task}),
              1 + kThreads * kPagesEach * kRows);
    EXPECT_EQ(Count("select count(distinct id) from task_result_goods"), 1 + kThreads * kPagesEach * kRows);
    EXPECT_EQ(Count("select finished_pages from goods_task where id=?", {task}), 1 + kThreads * kPagesEach);
    EXPECT_EQ(Count("select count(*) from task_result_goods_sku where task_id=?", {task}), kThreads * kPagesEach * 3);
    EXPECT_EQ(Count("select count(*) from sku_task_result where task_id=?", {sku_task}), kThreads * kPagesEach * 3);
    EXPECT_EQ(Count("select count(*) from comment_task_result where task_id=?", {comment_task}),
              kThreads * kPagesEach * 3);
    EXPECT_EQ(handed_.Batches().size(), 1u + kThreads * kPagesEach);
}

// Batches of one item that a re-run's request went out for, arriving at the same time: one of them
// replaces the item's earlier rows before any other is stored, so every row of the new run stays.
TEST_F(ResultStoreThreadsTest, ConcurrentBatchesOfARerunItemReplaceItsEarlierRowsOnce) {
    struct Kind {
        const char* name;
        int64_t task_type;
        const char* count_sql;
        bool (*store)(const std::string& item_id, const Json& datas);
    };
    const Kind kinds[] = {
        {"sku", 3, "select count(*) from sku_task_result where sti_id=? and title like ?",
         [](const std::string& id, const Json& datas) {
             return services::LocalSkuTaskResultPatchAdd(id, datas).has_value();
         }},
        {"comment", 4, "select count(*) from comment_task_result where cti_id=? and title like ?",
         [](const std::string& id, const Json& datas) {
             return services::LocalCommentTaskResultPatchAdd(id, datas).has_value();
         }},
    };
    constexpr int kRounds = 10, kThreads = 6, kRows = 3;
    for (const Kind& kind : kinds) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(kind.name) + " round " + std::to_string(round));
            std::string name = std::string("rerun-") + kind.name + std::to_string(round);
            std::string item =
                kind.task_type == 3
                    ? AddItemTask<dbmodel::SkuTask, dbmodel::SkuTaskItem>(name, "https://i.example/r").second
                    : AddItemTask<dbmodel::CommentTask, dbmodel::CommentTaskItem>(name, "https://i.example/r").second;
            ASSERT_TRUE(kind.store(item, Page(0, 5)));

            SendRerun(kind.task_type, item);

            std::atomic<int> failures{0};
            std::latch start(kThreads);
            std::vector<std::thread> threads;
            for (int t = 1; t <= kThreads; ++t) {
                threads.emplace_back([&, t] {
                    start.arrive_and_wait();
                    if (!kind.store(item, Page(t, kRows))) ++failures;
                });
            }
            for (auto& th : threads) th.join();
            EXPECT_EQ(failures, 0);
            EXPECT_EQ(Count(kind.count_sql, {item, "p0-%"}), 0);
            EXPECT_EQ(Count(kind.count_sql, {item, "%"}), kThreads * kRows);
            services::CollectorConnectionEnded(kConnection);
        }
    }
}

// A batch that lands while a re-run's request for its item is being written waits for the write: it
// replaces the item's rows only when the request went out.
TEST_F(ResultStoreThreadsTest, ABatchLandingWhileARerunsRequestIsWrittenWaitsForTheWritesOutcome) {
    struct Kind {
        const char* name;
        int64_t task_type;
        const char* titles_sql;
        bool (*store)(const std::string& item_id, const Json& datas);
    };
    const Kind kinds[] = {
        {"sku", 3,
         "select group_concat(title, ',') titles from (select title from sku_task_result where sti_id=? order by "
         "title)",
         [](const std::string& id, const Json& datas) {
             return services::LocalSkuTaskResultPatchAdd(id, datas).has_value();
         }},
        {"comment", 4,
         "select group_concat(title, ',') titles from (select title from comment_task_result where cti_id=? order by "
         "title)",
         [](const std::string& id, const Json& datas) {
             return services::LocalCommentTaskResultPatchAdd(id, datas).has_value();
         }},
    };
    for (const Kind& kind : kinds) {
        for (bool written : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (written ? ": written" : ": write failed"));
            std::string name = std::string("writing-") + kind.name + (written ? "-ok" : "-failed");
            std::string item =
                kind.task_type == 3
                    ? AddItemTask<dbmodel::SkuTask, dbmodel::SkuTaskItem>(name, "https://i.example/w").second
                    : AddItemTask<dbmodel::CommentTask, dbmodel::CommentTaskItem>(name, "https://i.example/w").second;
            ASSERT_TRUE(kind.store(item, Json::array({{{"title", "old"}}})));

            services::CollectorConnectionOpened(kConnection);
            services::PageRequest request;
            request.extra_type = kind.task_type;
            request.value = {{"id", item}};
            request.replace_results = true;
            ASSERT_TRUE(services::ExecTaskEnqueue(request));
            auto taken = services::ExecTaskDequeue();  // the dispatch worker is writing it now
            ASSERT_TRUE(taken);

            std::promise<void> waiting;
            std::atomic<bool> told{false};
            services::SetItemRequestWaitHookForTesting([&] {
                if (!told.exchange(true)) waiting.set_value();
            });
            std::atomic<bool> stored{false};
            std::thread batch([&] { stored = kind.store(item, Json::array({{{"title", "new"}}})); });
            bool waited = waiting.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            EXPECT_TRUE(waited) << "the batch did not wait for the write";
            if (written) {
                services::ExecTaskSent(*taken, kConnection);
            } else {
                services::ExecTaskRequeue(std::move(*taken));
            }
            batch.join();
            services::SetItemRequestWaitHookForTesting({});
            EXPECT_TRUE(stored);
            EXPECT_EQ(Rows(kind.titles_sql, {item})[0]["titles"], written ? "new" : "new,old");

            services::CollectorConnectionEnded(kConnection);
            while (auto left = services::ExecTaskDequeue()) services::ExecTaskDropped(*left);
        }
    }
}

// The clear of a task's results waits for the writer, and a first page of the same task (which replaces
// the task's rows with its own) queues behind it, so that it gets in after the clear's first chunk of 64
// rows. The task's rows are at rowids 1-64 and 101-400, another task's at 65-100: the page's rows take
// the rowids from 101 on, below the newest row the clear began with. The clear leaves them, and the other
// task's rows.
TEST_F(ResultStoreThreadsTest, AClearLeavesTheRowsOfAFirstPageStoredWhileItRuns) {
    std::string task = AddGoodsTask("cleared");
    std::string other = AddGoodsTask("beside");
    Exec(
        "with recursive n(i) as (select 1 union all select i+1 from n where i<400) "
        "insert into task_result_goods(rowid,id,platform,pic_path,title,item_id,sku_id,nick,task_id,page,cuserid,"
        "keywords) select i,'old'||i,'taobao','https://img.example/'||i,'old '||i,'i'||i,'','nick',"
        "case when i between 65 and 100 then ?2 else ?1 end,1,'u1','kw' from n",
        {task, other});
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    auto held = (*db)->BeginLong();
    ASSERT_TRUE(held);
    auto clear = std::async(std::launch::async, [&] { return services::LocalTaskResultClear(task); });
    while ((*db)->WritersWaitingForTesting() < 1) std::this_thread::yield();
    auto page = std::async(std::launch::async,
                           [&] { return services::LocalTaskResultGoodsPatchAdd(task, Page(1, 6), true, "", ""); });
    while ((*db)->WritersWaitingForTesting() < 2) std::this_thread::yield();
    ASSERT_TRUE(held->Commit());
    auto cleared = clear.get();
    EXPECT_TRUE(cleared) << cleared.error().message;
    auto stored = page.get();
    EXPECT_TRUE(stored) << stored.error().message;

    Json titles = Json::array();
    for (int i = 0; i < 6; ++i) titles.push_back({{"title", "p1-" + std::to_string(i)}});
    EXPECT_EQ(Rows("select title from task_result_goods where task_id=? order by rowid", {task}), titles);
    EXPECT_EQ(Count("select max(rowid) from task_result_goods where task_id=?", {task}), 106);
    EXPECT_EQ(Count("select count(*) from task_result_goods where task_id=? and id='old'||rowid", {other}), 36);
    EXPECT_EQ(Count("select count(*) from task_result_goods"), 36 + 6);
}

// Sanitizer builds run the load on fewer rows: the same interleavings in a fraction of the time.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kReportRows = 10000, kListRounds = 3;
#else
constexpr int kReportRows = 100000, kListRounds = 4;
#endif
constexpr int kPageRows = 48, kSkuRows = 3;

// A user with a large history of goods rows, a collector streaming a new task's pages and the SKUs of
// one row per page, and the user's result list of the earlier task built anew and paged through in a
// loop meanwhile. The list keeps its size while the pages stream in, so every build takes about as
// long as the first, however many pages a fast machine stores beside it.
class ResultStoreLoadTest : public ResultsTest {
  protected:
    void SetUp() override {
        ResultsTest::SetUp();
        history_task_ = AddGoodsTask("history");
        Exec(
            "with recursive n(i) as (select 1 union all select i+1 from n where i<?) "
            "insert into task_result_goods(id,platform,pic_path,title,item_id,sku_id,nick,task_id,page,cuserid,"
            "keywords) select lower(hex(randomblob(16))),'taobao','https://img.example/'||i,'history '||i,"
            "'i'||i,'','nick',?,1+i/48,'u1','kw' from n",
            {kReportRows, history_task_});
        // The first page stored makes the page index over the whole history, once: done before the load.
        ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(history_task_, Page(0), false, "", ""));
    }

    std::string history_task_;  // the earlier task, whose rows the list shows
    std::mutex shown_lock_;     // guards shown_tag_
    std::string shown_tag_;     // the tag of the list as shown; empty until its first build
    std::atomic<int> builds_ended_{0};

    struct Errors {
        std::mutex lock;  // guards texts
        std::vector<std::string> texts;
        void Add(std::string what) {
            std::lock_guard guard(lock);
            texts.push_back(std::move(what));
        }
        std::string First() {
            std::lock_guard guard(lock);
            std::string out;
            for (size_t i = 0; i < texts.size() && i < 5; ++i) out += texts[i] + "\n";
            return out;
        }
        size_t Size() {
            std::lock_guard guard(lock);
            return texts.size();
        }
    };

    // The rows of a list reply, counted in its text without building them: a sanitizer build takes far
    // longer to parse a whole list of many rows than the program takes to read it. Every row has one
    // "rptid" key, and a quote inside a value is escaped, so the key's text marks rows only.
    static int64_t ReplyRows(const services::ServiceResult& reply) {
        if (reply.data_json.empty()) return static_cast<int64_t>(reply.data.size());
        int64_t rows = 0;
        for (size_t at = reply.data_json.find("\"rptid\":"); at != std::string::npos;
             at = reply.data_json.find("\"rptid\":", at + 1))
            ++rows;
        return rows;
    }

    // Builds the user's goods result list anew (the same report each time) and reads a page at its
    // start, middle and end and then every row, `rounds` times.
    void ListRounds(int rounds, Errors& errors) {
        std::string tag;
        for (int round = 0; round < rounds; ++round) {
            Json request = {{"reset", true}, {"limit", 50}, {"filter", {{"task_id", history_task_}}}};
            if (!tag.empty()) request["rpttag"] = tag;
            auto built = services::LocalApiCommonQueryListTaskResultGoods("u1", "task_result_goods.list", request);
            ++builds_ended_;
            if (!built) {
                errors.Add("list: " + built.error().message);
                continue;
            }
            tag = util::ToText(built->extra["rpttag"]);
            SetShownTag(tag);
            int64_t count = util::ToInt(built->extra["rptcount"]);
            if (count != kReportRows + kPageRows) errors.Add("list: " + std::to_string(count) + " rows");
            // Pages at the start, middle and end, then the whole list in one read, as an export does.
            for (auto [offset, limit] :
                 {std::pair<int64_t, int64_t>{0, 50}, {count / 2, 50}, {count - 50, 50}, {0, count}}) {
                auto page = services::LocalApiCommonQueryListTaskResultGoods(
                    "u1", "task_result_goods.list", {{"rpttag", tag}, {"offset", offset}, {"limit", limit}});
                if (!page)
                    errors.Add("page: " + page.error().message);
                else if (int64_t rows = ReplyRows(*page); rows != limit)
                    errors.Add("page at " + std::to_string(offset) + " has " + std::to_string(rows) + " rows");
            }
        }
    }

    // A reader of the list as shown (a user paging through it while it is built anew): each read of its
    // first page is held open from its first row until the next build has ended. Beside the write-ahead
    // log the build goes on meanwhile; in a file without it, the build could not commit while the read
    // lasts and would fail after the busy wait.
    void ReadBesideBuilds(const std::atomic<bool>& stop, Errors& errors) {
        while (!stop) {
            std::string tag = ShownTag();
            if (tag.empty()) {
                std::this_thread::yield();
                continue;
            }
            int ended = builds_ended_;
            dbutil::Connection conn = Conn();
            auto read = conn.Prepare("select * from " + dbmodel::QuoteIdent(services::ReportTableName(tag)) +
                                     " where rptid <= 50 order by rptid");
            if (!read) {
                errors.Add("read: " + read.error().message);
                continue;
            }
            int rows = 0;
            for (;;) {
                auto more = read->Step();
                if (!more) {
                    errors.Add("read: " + more.error().message);
                    break;
                }
                if (!*more) break;
                if (++rows == 1)
                    while (builds_ended_ == ended && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (rows != 50) errors.Add("read " + std::to_string(rows) + " rows of the shown page");
        }
    }
    void SetShownTag(const std::string& tag) {
        std::lock_guard guard(shown_lock_);
        shown_tag_ = tag;
    }
    std::string ShownTag() {
        std::lock_guard guard(shown_lock_);
        return shown_tag_;
    }

    static Json Page(int page) {
        Json datas = Json::array();
        for (int i = 0; i < kPageRows; ++i)
            datas.push_back({{"title", "streamed " + std::to_string(page) + "-" + std::to_string(i)},
                             {"item_id", std::to_string(page * 1000 + i)},
                             {"price", 9.9},
                             {"page", page}});
        return datas;
    }

    // One page of goods rows as the collector delivers it, then the SKUs of its first row. Returns the
    // longest time one of the two stores took.
    std::chrono::steady_clock::duration StreamPage(const std::string& task, int page, Errors& errors) {
        auto t0 = std::chrono::steady_clock::now();
        auto st = services::LocalTaskResultGoodsPatchAdd(task, Page(page), page <= 1, "", "");
        auto goods_took = std::chrono::steady_clock::now() - t0;
        if (!st) {
            errors.Add("goods page " + std::to_string(page) + ": " + st.error().message);
            return goods_took;
        }
        Json first = Rows("select id from task_result_goods where task_id=? and page=? limit 1", {task, page});
        if (first.empty()) {
            errors.Add("goods page " + std::to_string(page) + " not found");
            return goods_took;
        }
        Json skus = Json::array();
        for (int i = 0; i < kSkuRows; ++i) skus.push_back({{"sku_id", std::to_string(i)}, {"price", 1}});
        t0 = std::chrono::steady_clock::now();
        st = services::LocalTaskResultGoodsSkuPatchAdd(first[0]["id"], skus);
        auto sku_took = std::chrono::steady_clock::now() - t0;
        if (!st) errors.Add("sku batch of page " + std::to_string(page) + ": " + st.error().message);
        return std::max(goods_took, sku_took);
    }
};

// The collector streams pages for as long as the list is built anew and read through several times, so
// that every build and every long read has batches waiting beside it, and a reader of the shown list
// holds a read open across each build.
TEST_F(ResultStoreLoadTest, NoBatchIsLostWhileLargeResultListsAreBuiltAndRead) {
    std::string task = AddGoodsTask("streamed");
    Errors store_errors, list_errors;
    std::atomic<bool> listed{false};
    std::thread lists([&] {
        ListRounds(kListRounds, list_errors);
        listed = true;
    });
    std::thread reader([&] { ReadBesideBuilds(listed, list_errors); });
    int pages = 0;
    while (!listed) (void)StreamPage(task, ++pages, store_errors);
    lists.join();
    reader.join();

    EXPECT_EQ(store_errors.Size(), 0u) << store_errors.First();
    EXPECT_EQ(list_errors.Size(), 0u) << list_errors.First();
    EXPECT_EQ(Count("select count(*) from task_result_goods where task_id=?", {task}), pages * kPageRows);
    EXPECT_EQ(Count("select count(*) from task_result_goods_sku where task_id=?", {task}), pages * kSkuRows);
    EXPECT_EQ(Count("select finished_pages from goods_task where id=?", {task}), pages);
}

// A report being read (an export writing out a large list, say) holds its read for as long as that
// takes. Batches stored meanwhile must neither fail after the busy wait nor wait for the read to end; the
// bound is a generous one that only a store stuck behind the read exceeds.
TEST_F(ResultStoreLoadTest, NoBatchWaitsSecondsBesideALargeReportBuildAndRead) {
    std::string task = AddGoodsTask("beside");
    auto built = services::LocalApiCommonQueryListTaskResultGoods("u1", "task_result_goods.list", {{"reset", true}});
    ASSERT_TRUE(built) << built.error().message;
    std::string tag = util::ToText(built->extra["rpttag"]);
    ASSERT_EQ(util::ToInt(built->extra["rptcount"]), kReportRows + kPageRows);

    dbutil::Connection reader = Conn();
    auto read = reader.Prepare("select * from \"_rt_" + tag + "\" order by rptid");
    ASSERT_TRUE(read) << read.error().message;
    int64_t rows_read = 0;
    for (; rows_read < 100; ++rows_read) ASSERT_TRUE(read->Step().value_or(false));

    Errors store_errors;
    std::chrono::steady_clock::duration longest{};
    constexpr int kPages = 4;
    for (int page = 1; page <= kPages; ++page) longest = std::max(longest, StreamPage(task, page, store_errors));

    // The read goes on undisturbed to the report's last row.
    for (;;) {
        auto more = read->Step();
        ASSERT_TRUE(more) << more.error().message;
        if (!*more) break;
        ++rows_read;
    }
    EXPECT_EQ(rows_read, kReportRows + kPageRows);
    EXPECT_EQ(store_errors.Size(), 0u) << store_errors.First();
    EXPECT_LT(longest, std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    EXPECT_EQ(Count("select count(*) from task_result_goods where task_id=?", {task}), kPages * kPageRows);
    EXPECT_EQ(Count("select count(*) from task_result_goods_sku where task_id=?", {task}), kPages * kSkuRows);
}

}  // namespace
