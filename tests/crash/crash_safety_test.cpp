// The storage code killed with SIGKILL while it stores batches of every kind and builds reports: after
// each kill the database file passes its integrity check, every batch is there whole or not at all,
// every batch the process had acknowledged is there, and every registered report is whole.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/dbutil/local_db.h"
#include "services/comment_task.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/remote_client.h"
#include "services/sku_task.h"
#include "testutil/temp_local_db.h"

extern char** environ;

namespace {

using util::Json;

constexpr int kRowsPerBatch = 25;  // as the child stores them

// The batch tables, by the batch number's remainder (4 is a report build).
constexpr const char* kBatchTables[] = {"task_result_goods", "task_result_goods_sku", "sku_task_result",
                                        "comment_task_result"};

class Sqlite {
  public:
    explicit Sqlite(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    }
    ~Sqlite() { sqlite3_close(db_); }
    // All rows of a query, each as its column texts.
    std::vector<std::vector<std::string>> Rows(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return rows;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            rows.emplace_back();
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                auto* t = sqlite3_column_text(st, i);
                rows.back().push_back(t ? reinterpret_cast<const char*>(t) : "");
            }
        }
        if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return rows;
    }

  private:
    sqlite3* db_ = nullptr;
};

class CrashSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard lock(services::AuthDataLock);
            services::ZqSession = "session-of-u1";
            services::AuthData = Json{{"userId", "u1"}};
        }
        services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});
        Json goods = {{"type", 0}, {"name", "crash"}, {"platform", "taobao"}, {"keywords", "tea"}, {"max_page", 3},
                      {"search_url", "https://s.taobao.com/search?q=tea"}};
        auto g = services::LocalApiAddGoodsTask("u1", "goods_task.add", {}, goods, false);
        ASSERT_TRUE(g) << g.error().message;
        goods_task_ = g->data["id"].get<std::string>();
        Json row = Json::array({{{"item_id", "fixture"}, {"title", "fixture"}, {"price", 1}}});
        ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(goods_task_, row, true, "", ""));
        auto ids = Sqlite(db_.path()).Rows("select id from task_result_goods where title='fixture'");
        ASSERT_EQ(ids.size(), 1u);
        goods_row_ = ids[0][0];
        for (bool comments : {false, true}) {
            Json data = {{"name", comments ? "crash reviews" : "crash skus"},
                         {"platform", "taobao"},
                         {"item_urls", Json::array({"https://item.taobao.com/item.htm?id=7"})}};
            auto added = comments ? services::LocalApiAddCommentTask("u1", "comment_task.add", {}, data, true)
                                  : services::LocalApiAddSkuTask("u1", "sku_task.add", {}, data, true);
            ASSERT_TRUE(added) << added.error().message;
            (comments ? comment_item_ : sku_item_) = added->data["item_url_maps"][0]["id"].get<std::string>();
        }
        // The children open the file themselves; this process lets go of it.
        dbutil::SetLocalDBPathForTesting("");
    }
    void TearDown() override { services::SetShopLinkHandOverForTesting({}); }

    // Starts a child storing from batch `first`, reads its acknowledgements until `kill_after` have come,
    // waits `delay_us` more, then kills it. Returns the batches it acknowledged.
    std::set<long> RunAndKill(long first, int kill_after, int delay_us) {
        std::set<long> acked;
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The read end is closed first: it may itself be descriptor 3.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        std::string first_text = std::to_string(first);
        std::vector<std::string> args = {CRASH_STORE_CHILD, db_.path(), first_text, goods_task_, goods_row_, sku_item_,
                                         comment_item_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, CRASH_STORE_CHILD, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        EXPECT_EQ(rc, 0) << "cannot start " << CRASH_STORE_CHILD;
        if (rc != 0) {
            close(fds[0]);
            return acked;
        }
        std::string pending;
        while (static_cast<int>(acked.size()) < kill_after) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 60'000) <= 0) {
                ADD_FAILURE() << "no acknowledgement within 60 s";
                break;
            }
            char buf[256];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                ADD_FAILURE() << "the storing process ended by itself";
                break;
            }
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                std::string line = pending.substr(0, nl);
                if (line.rfind("fail", 0) == 0)
                    ADD_FAILURE() << "a store failed: " << line;
                else
                    acked.insert(std::stol(line));
            }
        }
        if (delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(fds[0]);
        return acked;
    }

    // The rules that hold after any kill.
    void Check(const std::set<long>& acked_so_far, int round) {
        SCOPED_TRACE("after the kill of round " + std::to_string(round));
        Sqlite db(db_.path());
        auto integrity = db.Rows("pragma integrity_check");
        ASSERT_EQ(integrity.size(), 1u);
        EXPECT_EQ(integrity[0][0], "ok");
        std::set<long> present;
        for (const char* table : kBatchTables) {
            for (const auto& row : db.Rows(std::string("select title, count(*) from ") + table +
                                           " where title like 'b%' group by title")) {
                EXPECT_EQ(row[1], std::to_string(kRowsPerBatch)) << table << " holds part of batch " << row[0];
                present.insert(std::stol(row[0].substr(1)));
            }
        }
        for (long n : acked_so_far)
            if (n % 5 != 4) {
                EXPECT_TRUE(present.count(n)) << "acknowledged batch " << n << " is missing";
            }
        // Each registered report table exists and holds as many rows as its registration says.
        for (const auto& reg : db.Rows("select id, rptcount from rpttable")) {
            auto count = db.Rows("select count(*) from \"_rt_" + reg[0] + "\"");
            ASSERT_EQ(count.size(), 1u) << "report " << reg[0] << " is registered without its table";
            EXPECT_EQ(count[0][0], reg[1]) << "report " << reg[0];
        }
    }

    testutil::TempLocalDB db_;
    std::string goods_task_, goods_row_, sku_item_, comment_item_;
};

TEST_F(CrashSafety, KilledStoresLeaveWholeBatchesAndEveryAcknowledgedOne) {
    // Kill points over the run: right after a batch of each kind and during report builds (4, 9, 19, 34
    // acknowledgements come just before a build), some a little later into the next store.
    const struct {
        int kill_after;
        int delay_us;
    } kRounds[] = {{1, 0}, {4, 0}, {9, 300}, {12, 0}, {19, 1000}, {23, 2000}, {34, 0}, {42, 500}};
    std::set<long> acked;
    int round = 0;
    for (const auto& r : kRounds) {
        // Each round continues the numbering where the last one could have got to.
        auto got = RunAndKill(100'000L * (round + 1), r.kill_after, r.delay_us);
        // Acknowledgements can come several to a read: at least the wanted number came.
        EXPECT_GE(static_cast<int>(got.size()), r.kill_after);
        acked.insert(got.begin(), got.end());
        Check(acked, round);
        if (HasFailure()) break;
        ++round;
    }
    // The batches went in: the checks above did not pass on an empty database.
    Sqlite db(db_.path());
    EXPECT_GT(std::stoi(db.Rows("select count(*) from comment_task_result")[0][0]), 0);
}

}  // namespace
