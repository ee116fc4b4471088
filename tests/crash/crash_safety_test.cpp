// The program killed with SIGKILL while it stores collected batches and builds reports. The test is the
// collector: it sends batches of every kind over the collector WebSocket of a child process running the
// real server, keeps a few of them in flight, and asks the child for goods report builds in between.
// After each kill the database file passes its integrity check, every batch is there whole or not at
// all, every batch whose reply the collector received is there, and every report is registered with its
// table and a count the program stands by.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/dbutil/local_db.h"
#include "fakes/collector/ws_client.h"
#include "services/comment_task.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/remote_client.h"
#include "services/sku_task.h"
#include "testutil/temp_local_db.h"

extern char** environ;

namespace {

using util::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kRowsPerBatch = 25;
// Batches and builds sent and not yet answered, at most.
constexpr size_t kInFlight = 4;
// Bound on any one wait for the child; only a broken run reaches it.
constexpr milliseconds kStall{60'000};

// The batch tables, by the item number's remainder (4 is a report build).
constexpr const char* kBatchTables[] = {"task_result_goods", "task_result_goods_sku", "sku_task_result",
                                        "comment_task_result"};
constexpr const char* kBatchPrefixes[] = {"task_result_goods.patch_add:", "task_result_goods_sku.patch_add:",
                                          "sku_task_result.patch_add:", "comment_task_result.patch_add:"};

bool IsBuild(long n) {
    return n % 5 == 4;
}

// Goods pages alternate between the last page of their run and one with pages after it.
bool LastPage(long n) {
    return (n / 5) % 2 == 0;
}

std::string ReviewLink(long n) {
    return "https://item.taobao.com/item.htm?id=7&batch=" + std::to_string(n);
}

// Rows of batch n, each marked with the title "b<n>".
Json Rows(long n, int kind) {
    Json rows = Json::array();
    std::string mark = "b" + std::to_string(n);
    for (int j = 0; j < kRowsPerBatch; ++j) {
        std::string id = std::to_string(n) + "-" + std::to_string(j);
        switch (kind) {
            case 0:
                rows.push_back({{"item_id", id}, {"title", mark}, {"price", "12.5"}, {"shop_url", ""}});
                break;
            case 1:
                rows.push_back({{"sku_id", id}, {"title", mark}, {"price", 3.25}});
                break;
            case 2:
                rows.push_back({{"item_id", id}, {"sku_id", id}, {"title", mark}, {"price", "7"}});
                break;
            default:
                rows.push_back({{"item_id", id}, {"user_name", "u"}, {"content", "fine " + id}, {"title", mark}});
                break;
        }
    }
    return rows;
}

// What identifies a batch's reply: the command with the tab for a goods page, the notice's text for
// the others (it names the goods row's item, the last SKU row's item or the review link).
std::string ReplyKey(const Json& reply) {
    std::string cmd = reply.value("cmd", "");
    if (cmd == "pagedown" || cmd == "finished") return cmd + " " + reply.value("tabId", Json()).dump();
    if (cmd == "notify") return "notify " + reply.value("value", "");
    return reply.dump();
}

std::string ExpectedReplyKey(long n) {
    std::string num = std::to_string(n);
    switch (n % 5) {
        case 0:
            return (LastPage(n) ? "finished " : "pagedown ") + num;
        case 1:
            return "notify 商品[" + num + "]SKU采集完毕";
        case 2:
            return "notify [" + num + "-" + std::to_string(kRowsPerBatch - 1) + "]SKU采集完毕";
        default:
            return "notify [" + ReviewLink(n) + "]开始采集下条评价";
    }
}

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

// What the program acknowledged: batches whose reply the collector received, and report builds that
// returned, by their tag.
struct Acknowledged {
    std::set<long> batches;
    std::map<std::string, long> reports;
    size_t size() const { return batches.size() + reports.size(); }
};

class CrashSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        // A child that dies unasked shows as the end of its pipes, not as a signal to this process.
        signal(SIGPIPE, SIG_IGN);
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

    // The collector's message for batch n.
    std::string BatchMessage(long n) const {
        int kind = static_cast<int>(n % 5);
        Json p = {{"tabId", n}, {"datas", Rows(n, kind)}};
        switch (kind) {
            case 0:
                p.update({{"task_id", goods_task_},
                          {"task_name", "crash"},
                          {"page", n},
                          {"max_page", LastPage(n) ? n : n + 1}});
                break;
            case 1:
                p.update({{"trg_id", goods_row_}, {"item_id", std::to_string(n)}});
                break;
            case 2:
                p.update({{"sti_id", sku_item_}, {"item_url", "https://item.taobao.com/item.htm?id=7"}});
                break;
            default:
                p.update({{"cti_id", comment_item_}, {"item_url", ReviewLink(n)}});
                break;
        }
        return kBatchPrefixes[kind] + p.dump();
    }

    // Starts a child, sends it items from number `first` on, keeping kInFlight unanswered, until
    // `kill_after` have been acknowledged; goes on for `delay` more, then kills it. What reached the
    // collector before the end of the connection counts, also what was on its way at the kill.
    Acknowledged RunAndKill(long first, size_t kill_after, milliseconds delay) {
        Acknowledged acked;
        int commands[2], acks[2];
        EXPECT_EQ(pipe2(commands, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(acks, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, commands[0], 0);
        posix_spawn_file_actions_adddup2(&actions, acks[1], 3);
        std::vector<std::string> args = {CRASH_COLLECTOR_CHILD, db_.path()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, CRASH_COLLECTOR_CHILD, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(commands[0]);
        close(acks[1]);
        EXPECT_EQ(rc, 0) << "cannot start " << CRASH_COLLECTOR_CHILD;
        if (rc == 0) Feed(pid, commands[1], acks[0], first, kill_after, delay, acked);
        close(commands[1]);
        close(acks[0]);
        return acked;
    }

    // The rules that hold after any kill.
    void Check(const Acknowledged& acked, int round) {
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
        for (long n : acked.batches) EXPECT_TRUE(present.count(n)) << "batch " << n << " was answered but is missing";

        // A build registers its report and fills its table in one transaction, and counts the rows after
        // it: a report whose build returned has its count; one whose build was cut off at the kill may
        // still show 0, the registration's own value, but never another number.
        std::map<std::string, std::string> counts;
        for (const auto& reg : db.Rows("select id, rptcount from rpttable")) counts[reg[0]] = reg[1];
        for (const auto& [tag, n] : acked.reports)
            EXPECT_TRUE(counts.count(tag)) << "report " << tag << " of build " << n << " returned but is not registered";
        std::set<std::string> tables;
        for (const auto& t : db.Rows("select name from sqlite_master where type='table' and name like '\\_rt\\_%' "
                                     "escape '\\'"))
            tables.insert(t[0]);
        for (const auto& [tag, count] : counts) {
            ASSERT_TRUE(tables.erase("_rt_" + tag)) << "report " << tag << " is registered without its table";
            auto rows = db.Rows("select count(*) from \"_rt_" + tag + "\"");
            ASSERT_EQ(rows.size(), 1u);
            const std::string& real = rows[0][0];
            if (acked.reports.count(tag)) {
                EXPECT_EQ(count, real) << "report " << tag << ", whose build returned";
            } else {
                EXPECT_TRUE(count == real || count == "0")
                    << "report " << tag << " counts " << count << " of its " << real << " rows";
            }
        }
        EXPECT_TRUE(tables.empty()) << "report table " << *tables.begin() << " is not registered";
    }

    testutil::TempLocalDB db_;
    std::string goods_task_, goods_row_, sku_item_, comment_item_;

  private:
    // Reads the child's lines on `fd` that have come; false at its end.
    static bool ReadLines(int fd, std::string& pending, std::vector<std::string>& lines) {
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
            lines.push_back(pending.substr(0, nl));
        return true;
    }

    void Feed(pid_t pid, int commands, int acks, long first, size_t kill_after, milliseconds delay,
              Acknowledged& acked) {
        std::string pending;
        std::vector<std::string> lines;
        int port = 0;
        while (port == 0) {
            pollfd p{acks, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(kStall.count())) <= 0 || !ReadLines(acks, pending, lines)) {
                ADD_FAILURE() << "the child did not say where it listens";
                return Kill(pid);
            }
            for (const auto& line : lines) {
                if (line.rfind("port ", 0) == 0) port = std::stoi(line.substr(5));
                if (line.rfind("fail", 0) == 0) ADD_FAILURE() << line;
            }
            lines.clear();
        }
        fakes::WsClient ws;
        auto connected = ws.Connect("127.0.0.1", port, "/wslocal");
        if (!connected || !ws.SendText("ping")) {
            ADD_FAILURE() << "cannot connect as the collector: " << (connected ? "send" : connected.error().message);
            return Kill(pid);
        }
        auto pong = ws.Receive(static_cast<int>(kStall.count()));
        if (!pong || *pong != "pong") {
            ADD_FAILURE() << "the collector's ping was not answered";
            return Kill(pid);
        }

        std::map<std::string, long> awaited;  // reply keys of the batches in flight
        std::set<long> builds;                // report builds asked for and not yet returned
        bool acks_open = true, ws_open = true;
        // Takes in everything that has come, on the connection and from the child.
        auto take_in = [&](int ws_wait_ms) {
            while (ws_open) {
                auto message = ws.Receive(ws_wait_ms);
                if (!message) {
                    if (message.error().message != "timeout") ws_open = false;
                    if (ws_wait_ms > 0 && message.error().message == "timeout")
                        ADD_FAILURE() << "the connection did not end after the kill";
                    break;
                }
                Json reply = Json::parse(*message, nullptr, false);
                auto it = awaited.find(reply.is_object() ? ReplyKey(reply) : *message);
                if (it == awaited.end()) {
                    ADD_FAILURE() << "unexpected reply: " << *message;
                    continue;
                }
                acked.batches.insert(it->second);
                awaited.erase(it);
            }
            while (acks_open) {
                pollfd p{acks, POLLIN, 0};
                if (poll(&p, 1, ws_wait_ms) <= 0) break;
                if (!ReadLines(acks, pending, lines)) acks_open = false;
            }
            for (const auto& line : lines) {
                char tag[64];
                long n = 0;
                if (std::sscanf(line.c_str(), "report %ld %63s", &n, tag) == 2) {
                    acked.reports[tag] = n;
                    builds.erase(n);
                } else {
                    ADD_FAILURE() << "from the child: " << line;
                }
            }
            lines.clear();
        };

        long next = first;
        std::optional<Clock::time_point> kill_at;
        auto stalled_at = Clock::now() + kStall;
        while (!HasFailure()) {
            size_t before = acked.size();
            take_in(0);
            if (!ws_open || !acks_open) {
                ADD_FAILURE() << "the child ended by itself";
                break;
            }
            if (acked.size() != before) stalled_at = Clock::now() + kStall;
            if (!kill_at && acked.size() >= kill_after) kill_at = Clock::now() + delay;
            auto now = Clock::now();
            if (kill_at && now >= *kill_at) break;
            if (now >= stalled_at) {
                ADD_FAILURE() << "nothing acknowledged within " << kStall.count() << " ms";
                break;
            }
            while (awaited.size() + builds.size() < kInFlight) {
                long n = next++;
                if (IsBuild(n)) {
                    std::string line = "build " + std::to_string(n) + "\n";
                    EXPECT_EQ(write(commands, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                    builds.insert(n);
                } else {
                    awaited[ExpectedReplyKey(n)] = n;
                    EXPECT_TRUE(ws.SendText(BatchMessage(n)));
                }
            }
            auto until = kill_at ? *kill_at : stalled_at;
            int wait_ms = static_cast<int>(std::max<long>(0, std::chrono::ceil<milliseconds>(until - now).count()));
            pollfd p[2] = {{ws.fd(), POLLIN, 0}, {acks, POLLIN, 0}};
            (void)poll(p, 2, wait_ms);
        }
        Kill(pid);
        // Whatever was on its way when the child died reached the collector all the same.
        take_in(static_cast<int>(kStall.count()));
    }

    static void Kill(pid_t pid) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

TEST_F(CrashSafety, KilledStoresLeaveWholeBatchesAndEveryAnsweredOne) {
    // Kill points over the run: at once after an acknowledgement, and a little later, while the next
    // items are being stored or built.
    const struct {
        size_t kill_after;
        milliseconds delay;
    } kRounds[] = {{1, milliseconds(0)},  {4, milliseconds(0)},  {9, milliseconds(1)},  {12, milliseconds(0)},
                   {19, milliseconds(2)}, {23, milliseconds(5)}, {34, milliseconds(0)}, {42, milliseconds(1)}};
    Acknowledged acked;
    int round = 0;
    for (const auto& r : kRounds) {
        // Each round numbers its items apart from the others.
        auto got = RunAndKill(100'000L * (round + 1), r.kill_after, r.delay);
        EXPECT_GE(got.size(), r.kill_after);
        acked.batches.insert(got.batches.begin(), got.batches.end());
        acked.reports.insert(got.reports.begin(), got.reports.end());
        Check(acked, round);
        if (HasFailure()) break;
        ++round;
    }
    // The checks above did not pass on an empty database: batches of every kind and whole reports went in.
    Sqlite db(db_.path());
    for (const char* table : kBatchTables)
        EXPECT_GT(std::stoi(db.Rows(std::string("select count(*) from ") + table + " where title like 'b%'")[0][0]), 0)
            << table;
    EXPECT_FALSE(acked.reports.empty());
}

}  // namespace
