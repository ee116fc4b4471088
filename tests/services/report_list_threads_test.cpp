// The same report asked for anew from several calls at once, as a double click on "查询" does.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/dbutil/local_db.h"
#include "testutil/log_copy.h"
#include "util/uuid.h"

#include "goods_test_support.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/report_list.h"
#include "services/remote_client.h"

namespace {

using util::Json;

class ReportListThreadsTest : public goods_test::GoodsDbTest {};

TEST_F(ReportListThreadsTest, ConcurrentResetsOfOneReportAllAnswer) {
    for (int i = 0; i < 5; ++i)
        Task("u1", "task" + std::to_string(i), "2024-05-0" + std::to_string(i + 1) + " 10:00:00");
    auto first = services::LocalApiCommonQueryListGoodsTask("u1", "goods_task.list", {{"reset", true}});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    std::string tag = first->extra["rpttag"];

    constexpr int kThreads = 6, kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                auto r = services::LocalApiCommonQueryListGoodsTask("u1", "goods_task.list",
                                                                    {{"reset", true}, {"rpttag", tag}});
                if (!r) {
                    ++failures;
                    errors[t] = r.error().message;
                } else if (r->Data().size() != 5u || r->extra["rptcount"] != 5 || r->extra["rpttag"] != tag) {
                    ++failures;
                    errors[t] = r->extra.dump();
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures, 0) << errors[0] << " | " << errors[1] << " | " << errors[2];
    EXPECT_EQ(Int("select count(*) from rpttable where id=?", {tag}), 1);
    EXPECT_EQ(Int("select rptcount from rpttable where id=?", {tag}), 5);
}

// A further page of a report (an export reads 5,000 rows at a time) is read in a read transaction, not a
// write one: a batch of goods rows stored while the page is being read goes in at once rather than
// waiting for the read (inside a write transaction it waited the whole busy timeout and failed). The page
// is the report as built: the rows stored meanwhile are not in it.
TEST_F(ReportListThreadsTest, AWriterStoresWhileAReportIsRead) {
    Exec("pragma journal_mode=wal");  // readers and a writer side by side
    const std::string task = Task("u1", "stored while read", "2024-05-01 10:00:00");
    for (int i = 0; i < 3; ++i) GoodsRow(task, 1);
    auto built = services::LocalApiCommonQueryListTaskResultGoods("u1", "task_result_goods.list",
                                                                  {{"reset", true}, {"filter", {{"task_id", task}}}});
    ASSERT_TRUE(built.has_value()) << built.error().message;
    const std::string tag = built->extra["rpttag"];

    util::Status stored = util::Fail("the writer never ran");
    int reads = 0;
    services::SetReportReadHookForTesting([&] {
        ++reads;
        // Halfway through the rows: the first is read, the statement is open. A batch store meanwhile,
        // on a thread of its own; it either stores or gives up after the busy timeout.
        std::thread writer([&] {
            auto db = dbutil::OpenLocalDB();
            if (!db) {
                stored = std::unexpected(db.error());
                return;
            }
            stored = (*db)->Transact([&](dbutil::Connection& conn) -> util::Status {
                for (int i = 0; i < 3; ++i) {
                    auto st = conn.Exec(
                        "insert into task_result_goods(id,platform,pic_path,title,item_id,sku_id,nick,task_id,page,"
                        "cuserid) values(?,'taobao','p','t','i','s','n',?,2,'u1')",
                        {util::NewUUID(), task});
                    if (!st) return st;
                }
                return conn.Exec("update goods_task set finished_pages=2 where id=?", {task});
            });
        });
        writer.join();
    });
    auto r = services::LocalApiCommonQueryListTaskResultGoods("u1", "task_result_goods.list",
                                                              {{"rpttag", tag}, {"offset", 0}, {"limit", 5000}});
    services::SetReportReadHookForTesting({});

    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(Int("select count(*) from task_result_goods where task_id=?", {task}), 6);
    EXPECT_EQ(r->Data().size(), 3u);
    EXPECT_EQ(r->extra["rptcount"], 3);
}

// Two filters built under one tag at once (the list's "查询" pressed again with another task chosen),
// and its pages read meanwhile: every reply's rows and count come from one build, a reset's from its own.
TEST_F(ReportListThreadsTest, EachReplyCarriesTheRowsAndCountOfOneBuild) {
    const std::string three = Task("u1", "three rows", "2024-05-01 10:00:00");
    const std::string five = Task("u1", "five rows", "2024-05-02 10:00:00");
    for (int i = 0; i < 3; ++i) GoodsRow(three, 1);
    for (int i = 0; i < 5; ++i) GoodsRow(five, 1);
    auto first = services::LocalApiCommonQueryListTaskResultGoods(
        "u1", "task_result_goods.list", {{"reset", true}, {"filter", {{"task_id", three}}}});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    const std::string tag = first->extra["rpttag"];

    // What a reply may hold: n rows, all of the task with n rows, and the count n.
    auto check = [&](const services::ServiceReply& r, const std::string& asked) -> std::string {
        if (!r) return r.error().message;
        Json rows = r->Data();
        int64_t count = r->extra["rptcount"];
        if (static_cast<int64_t>(rows.size()) != count) return "rows " + std::to_string(rows.size()) + ", count " + std::to_string(count);
        const std::string& of = count == 3 ? three : five;
        if (!asked.empty() && of != asked) return "another filter's build";
        for (const Json& row : rows)
            if (row["task_id"] != of) return "rows of two builds";
        return "";
    };
    constexpr int kRounds = 150;
    std::vector<std::string> errors;
    std::mutex errors_lock;
    auto note = [&](std::string e) {
        if (e.empty()) return;
        std::lock_guard lock(errors_lock);
        errors.push_back(std::move(e));
    };
    std::vector<std::thread> threads;
    for (const std::string& task : {three, five})
        threads.emplace_back([&, task] {
            for (int i = 0; i < kRounds; ++i)
                note(check(services::LocalApiCommonQueryListTaskResultGoods(
                               "u1", "task_result_goods.list",
                               {{"reset", true}, {"rpttag", tag}, {"filter", {{"task_id", task}}}}),
                           task));
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 2 * kRounds; ++i)
            note(check(services::LocalApiCommonQueryListTaskResultGoods(
                           "u1", "task_result_goods.list", {{"rpttag", tag}, {"offset", 0}, {"limit", 10}}),
                       ""));
    });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(errors.empty()) << errors.size() << " replies, the first: " << errors.front();
}

// A build of hundreds of thousands of rows holds the writer for seconds, longer than a writer waits for
// its turn: a batch that arrives meanwhile waits for the build and is stored, and the reply carries the
// report as its own build made it.
TEST_F(ReportListThreadsTest, ABatchWaitsOutABuildThatHoldsTheWriterLongerThanAWriterWaits) {
    dbutil::PoolLimits limits;
    limits.busy_timeout = std::chrono::milliseconds(100);
    dbutil::SetLocalDBPathForTesting(db_.path(), limits);
    const std::string task = Task("u1", "stored beside a build", "2024-05-01 10:00:00");
    for (int i = 0; i < 3; ++i) GoodsRow(task, 1);
    {
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = "beside a build";
        services::AuthData = Json{{"userId", "u1"}};
    }
    services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});

    util::Status stored = util::Fail("the batch never ran");
    std::thread batch;
    services::SetReportReadHookForTesting([&] {
        if (batch.joinable()) return;
        // Inside the build: the batch queues for the writer, and the build goes on for four times what
        // a writer waits.
        batch = std::thread([&] {
            Json rows = Json::array({{{"title", "beside"}, {"page", 2}}, {{"title", "beside"}, {"page", 2}}});
            stored = services::LocalTaskResultGoodsPatchAdd(task, rows, false, "", "");
        });
        std::this_thread::sleep_for(4 * limits.busy_timeout);
    });
    auto r = services::LocalApiCommonQueryListTaskResultGoods("u1", "task_result_goods.list",
                                                              {{"reset", true}, {"filter", {{"task_id", task}}}});
    services::SetReportReadHookForTesting({});
    if (batch.joinable()) batch.join();
    services::SetShopLinkHandOverForTesting({});
    services::SetZqSession("");

    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(Int("select count(*) from task_result_goods where task_id=?", {task}), 5);
    EXPECT_EQ(r->Data().size(), 3u);
    EXPECT_EQ(r->extra["rptcount"], 3);
    EXPECT_EQ(Int("select rptcount from rpttable where id=?", {r->extra["rpttag"].get<std::string>()}), 3);
}

// stage_probe(): a SQL function of the connections opened while a StagingTest runs, which runs the test's
// action on its first call. In a list's select it runs while the build stages its rows.
std::mutex ProbeLock;  // guards ProbeAction
std::function<void()> ProbeAction;

void StageProbe(sqlite3_context* ctx, int, sqlite3_value**) {
    std::function<void()> action;
    {
        std::lock_guard lock(ProbeLock);
        action = std::exchange(ProbeAction, nullptr);
    }
    if (action) action();
    sqlite3_result_int(ctx, 0);
}

int AddStageProbe(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_create_function_v2(db, "stage_probe", 0, SQLITE_UTF8, nullptr, &StageProbe, nullptr, nullptr,
                                      nullptr);
}

class StagingTest : public ReportListThreadsTest {
  protected:
    void SetUp() override { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&AddStageProbe)); }
    void TearDown() override {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&AddStageProbe));
        std::lock_guard lock(ProbeLock);
        ProbeAction = nullptr;
    }

    // A task of three goods rows and a table `written`; then the log is emptied and the database opened
    // anew with these limits: every connection has stage_probe, and no copy of the log is under way.
    std::shared_ptr<dbutil::Database> Reopen(const dbutil::PoolLimits& limits) {
        task_ = Task("u1", "staged", "2024-05-01 10:00:00");
        for (int i = 0; i < 3; ++i) GoodsRow(task_, 1);
        Exec("create table written(v)");
        EXPECT_EQ(Int("pragma wal_checkpoint(truncate)"), 0);
        dbutil::SetLocalDBPathForTesting(db_.path(), limits);
        auto db = dbutil::OpenLocalDB();
        EXPECT_TRUE(db.has_value());
        return db.value_or(nullptr);
    }
    static void WhileStaging(std::function<void()> action) {
        std::lock_guard lock(ProbeLock);
        ProbeAction = std::move(action);
    }
    // A goods result list whose staging calls stage_probe.
    static services::ServiceReply Build() {
        static const services::ReportList kProbed{
            .api = "probe.list",
            .select = "a.id,a.task_id,stage_probe() probe",
            .table = "task_result_goods",
            .order = "a.created_at",
            .catalogue = {{.key = "id", .label = "ID"}},
            .default_fields = {"id"},
        };
        return services::RunReportList(kProbed, "u1", "probe.list", {{"reset", true}});
    }
    // A batch, stored on a thread of its own as the collector's are: a goods row of the task, or as many
    // bytes as a build writes into `written`.
    util::Status StoreBatch(dbutil::Database& db, int bytes = 0) {
        util::Status stored = util::Fail("the batch never ran");
        std::thread([&] {
            stored = db.Transact([&](dbutil::Connection& conn) {
                if (bytes > 0) return conn.Exec("insert into written values(randomblob(?))", {bytes});
                return conn.Exec(
                    "insert into task_result_goods(id,platform,pic_path,title,item_id,sku_id,nick,task_id,page,"
                    "cuserid) values(?,'taobao','p','t','i','s','n',?,2,'u1')",
                    {util::NewUUID(), task_});
            });
        }).join();
        return stored;
    }

    std::string task_;
};

// A build selects and sorts its rows into its staging table beside the writers: a batch stored meanwhile
// goes in at once, also when the staging takes longer than a writer waits for its turn.
TEST_F(StagingTest, ABatchIsStoredWhileABuildStagesItsRows) {
    dbutil::PoolLimits limits;
    limits.busy_timeout = std::chrono::milliseconds(100);
    auto db = Reopen(limits);
    ASSERT_TRUE(db);
    util::Status stored = util::Fail("the staging never ran");
    WhileStaging([&] { stored = StoreBatch(*db); });
    auto r = Build();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(r->extra["rptcount"], 3);
    EXPECT_EQ(Int("select count(*) from task_result_goods where task_id=?", {task_}), 4);
}

// Small logs for the tests below: the copy is woken from 16 pages; a wait for the log ends by the copy,
// not by its bound. The large writes are about 50 pages, what a build writes.
dbutil::PoolLimits SmallLog() {
    dbutil::PoolLimits limits;
    limits.checkpoint_pages = 16;
    limits.log_restart_wait = std::chrono::minutes(1);
    return limits;
}
constexpr int kLargeWrite = 200000;
constexpr int kLargeWritePages = kLargeWrite / 4096;

// Builds back to back: a build's staging reads for long beside the writers, and begun while the log still
// holds the last build's rows it would keep the log from starting over, so the log would grow from one
// build to the next. The build waits, while the log is past the copy's trigger, until the log is whole in
// the file; a batch stored while it stages then starts the log over. The copy is held back until the
// build waits for it, or else stages.
TEST_F(StagingTest, ABuildStagesOnceTheLogIsCopiedBack) {
    auto db = Reopen(SmallLog());
    ASSERT_TRUE(db);
    auto gate = testutil::CopyGate::Install(*db);
    ASSERT_TRUE(StoreBatch(*db, kLargeWrite));  // the last build's rows
    ASSERT_TRUE(gate->WaitHeld());
    const uint64_t copies = db->CheckpointsDone();

    util::Status stored = util::Fail("the staging never ran");
    int frames = -1;
    WhileStaging([&] {
        gate->Release();  // when the build did not wait: the log is copied now, the staging has begun
        if (!testutil::Eventually([&] { return db->CheckpointsDone() > copies; })) return;
        stored = StoreBatch(*db);
        frames = testutil::LogFrames(*db);
    });
    auto r = Build();
    gate->Release();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(gate->Waited());
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_GE(frames, 0);
    EXPECT_LT(frames, SmallLog().checkpoint_pages) << "the log did not start over while the build staged";
    EXPECT_EQ(r->extra["rptcount"], 3);
}

// The batches stored while a build stages stay in the log until the staging ends. The build copies its
// rows into the report table once those are copied back too, so that the log then holds the build's rows
// alone, not both. The copy is held back until the build waits for it.
TEST_F(StagingTest, ABuildCopiesItsRowsOnceTheLogIsCopiedBack) {
    auto db = Reopen(SmallLog());
    ASSERT_TRUE(db);
    auto gate = testutil::CopyGate::Install(*db);
    util::Status stored = util::Fail("the staging never ran");
    WhileStaging([&] { stored = StoreBatch(*db, kLargeWrite); });
    auto r = Build();
    const int frames = testutil::LogFrames(*db);
    gate->Release();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_TRUE(gate->Waited());
    EXPECT_GE(frames, 0);
    EXPECT_LT(frames, kLargeWritePages) << "the build's rows went into the log behind the batches'";
}

}  // namespace
