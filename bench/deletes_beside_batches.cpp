// A collector streams a goods task's pages of 48 rows through the collector server, each page sent once
// the reply to the one before has come, while another task's results are cleared (as before a run from
// the first page: a goods task's, then a SKU task's) and a task is deleted with all its rows. Each of
// these deletes a task of many rows; the pages that arrive meanwhile must be stored, not fail.
//
//   deletes_beside_batches [rows of the task deleted, default 1000000]
//
// Prints for each delete its time and the batches sent beside it (failed, reply times). The target: no
// batch fails and no row is lost; the exit status is 1 otherwise.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector_client.h"
#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "dbmodel/tables.h"
#include "httpsrv/server.h"
#include "services/goods_task.h"
#include "services/item_result.h"
#include "services/remote_client.h"
#include "util/convert.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Die;
using bench::FillGoods;
using bench::Quantile;
using bench::Seconds;
using util::Json;

// Runs one statement on a connection held only for this call; a failure to acquire or to execute
// ends the program with the error's message.
void Exec(const std::string& sql, const dbutil::Params& params) {
    auto conn = bench::Db()->Acquire();
    if (!conn) Die(conn.error().message);
    if (auto st = conn->Exec(sql, params); !st) Die(st.error().message);
}

// A SKU task of one item with `rows` SKU rows; the task's id.
std::string SkuTaskWithRows(int rows) {
    // Builds the task and its one item as records, then adds every SKU row for that item by one
    // statement.
    dbmodel::SkuTask task;
    task.id = util::NewUUID();
    task.platform = "taobao";
    task.name = "bench skus";
    task.cuserid = bench::kUserId;
    dbmodel::SkuTaskItem item;
    item.id = util::NewUUID();
    item.task_id = task.id;
    item.item_url = "https://item.example.com/item.htm?id=1";
    {
        // This scope ends before Exec, so this connection is released before Exec acquires its
        // own.
        auto conn = bench::Db()->Acquire();
        if (!conn) Die(conn.error().message);
        if (auto st = dbutil::InsertRecord(*conn, task); !st) Die(st.error().message);
        if (auto st = dbutil::InsertRecord(*conn, item); !st) Die(st.error().message);
    }
    // The recursive CTE numbers rows 1 to `rows`; the parameters bind in order as that limit,
    // sti_id, task_id and cuserid. Row i = 7, for example, gets sku_id '57', sku_cate1 '颜色分类 7'
    // (i%40 cycles it over 40 values) and price 19.9 + 7 = 26.9; each id is 16 random bytes as 32
    // hex digits.
    Exec(
        "with recursive n(i) as (select 1 union all select i+1 from n where i<?) "
        "insert into sku_task_result(id,sti_id,platform,auction_url,pic_path,title,item_id,sku_id,sku_cate1,nick,"
        "price,shop_title,task_id,cuserid) select lower(hex(randomblob(16))),?,'taobao',"
        "'https://item.example.com/item.htm?id=1','https://img.example.com/'||i||'.jpg','商品标题 夏季新款',"
        "'61','5'||i,'颜色分类 '||(i%40),'店铺掌柜',19.9+i%50,'旗舰店',?,? from n",
        {rows, item.id, task.id, bench::kUserId});
    return task.id;
}

// Returns the single integer the query yields, ending the program if the connection or the query
// fails.
int64_t Count(const std::string& sql, const dbutil::Params& params) {
    auto conn = bench::Db()->Acquire();
    if (!conn) Die(conn.error().message);
    auto n = dbutil::QueryInt(*conn, sql, params);
    if (!n) Die(n.error().message);
    return *n;
}

// One page's round trip: when it was sent and answered, whether the server accepted it, and the
// raw reply kept so failures can be printed.
struct Reply {
    Clock::time_point sent, came;
    bool stored;
    std::string text;
};

// The collector's side: pages of the streamed task, one after the other, while `streaming` holds.
class Stream {
  public:
    Stream(int port, std::string task) : port_(port), task_(std::move(task)) {}

    // Start must be followed by Stop before it is called again: assigning a new thread to thread_
    // while it is still joinable calls std::terminate. Each Start builds a new Collector, but
    // next_page_ is not reset, so every phase continues numbering the streamed task's pages where
    // the previous one stopped.
    void Start() {
        streaming_ = true;
        thread_ = std::thread([this] {
            bench::Collector collector(port_, task_, 1 << 30);
            while (streaming_) {
                Reply r;
                r.sent = Clock::now();
                // SendPage returns the reply text, so the next page is sent only once the reply to
                // this one has arrived.
                r.text = collector.SendPage(next_page_, bench::MakePage(next_page_, bench::kPageRows));
                r.came = Clock::now();
                // Parsing without exceptions turns bad text into a discarded value; it is not an
                // object, so cmd stays empty and the page counts as not stored.
                Json j = Json::parse(r.text, nullptr, false);
                std::string cmd = j.is_object() ? util::ToText(j["cmd"]) : "";
                r.stored = cmd == "pagedown" || cmd == "finished";
                ++next_page_;
                // The lock covers only the append, so the main thread can copy the replies while
                // pages are still being sent.
                std::lock_guard lock(lock_);
                replies_.push_back(std::move(r));
            }
        });
    }
    // Clearing the flag ends the loop only after the page in flight has its reply; join waits for
    // that page to be recorded.
    void Stop() {
        streaming_ = false;
        thread_.join();
    }
    // Returns a copy taken under the lock, so the caller can read it while the thread keeps
    // appending.
    std::vector<Reply> Replies() {
        std::lock_guard lock(lock_);
        return replies_;
    }

  private:
    int port_;
    std::string task_;
    int next_page_ = 1;  // used by the thread only while it runs
    std::atomic<bool> streaming_{false};
    std::thread thread_;
    std::mutex lock_;  // guards replies_
    std::vector<Reply> replies_;
};

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number, which the check below rejects.
    const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
    if (rows <= 0) Die("usage: deletes_beside_batches [rows]");

    // Named after the process id; anything already there is removed so the database starts empty.
    auto dir = std::filesystem::temp_directory_path() / ("quill_deletes_beside_batches_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The path must be set before InitLocalDB so the database is created in this folder.
    dbutil::SetLocalDBPathForTesting((dir / "quillane.db").string());
    if (auto st = dbutil::InitLocalDB(); !st) Die(st.error().message);
    {
        // The session and user id are set under AuthDataLock, as the services read them.
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = "bench";
        services::AuthData = Json{{"userId", bench::kUserId}};
    }
    // The streamed task is created once; all three phases send their pages into it.
    std::string streamed = bench::AddTask("streamed");

    int port = bench::FreePort();
    std::string address = ":";
    address += std::to_string(port);
    std::thread server([address] { (void)httpsrv::StartServer(address); });
    // Polls at most 500 times at 10 ms, about five seconds, before giving up.
    for (int i = 0; i < 500 && !httpsrv::IsServerRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!httpsrv::IsServerRunning()) Die("the collector server did not start");

    std::printf("deletes_beside_batches: tasks of %d rows cleared and deleted beside a collector\n", rows);
    std::fflush(stdout);

    struct Delete {
        const char* what;
        std::function<std::string()> fill;  // the task of many rows; its id
        std::function<util::Status(const std::string&)> run;
        const char* left_sql;
    };
    // The phases run in this order; each fills a fresh task before its delete.
    const Delete deletes[] = {
        {"goods result clear (task_result.clear)",
         [&] {
             std::string task = bench::AddTask("cleared");
             FillGoods(task, rows);
             return task;
         },
         [](const std::string& id) { return services::LocalTaskResultClear(id); },
         "select count(*) from task_result_goods where task_id=?"},
        {"SKU result clear (sku_task_result.clear)", [&] { return SkuTaskWithRows(rows); },
         [](const std::string& id) { return services::LocalSkuTaskResultClear(id); },
         "select count(*) from sku_task_result where task_id=?"},
        {"goods task delete (goods_task.del)",
         [&] {
             std::string task = bench::AddTask("deleted");
             FillGoods(task, rows);
             return task;
         },
         [](const std::string& id) {
             auto r = services::LocalApiDelGoodsTask(bench::kUserId, "goods_task.del", id);
             // A successful reply becomes an empty Status; a failure passes its error on.
             return r ? util::Status{} : util::Status(std::unexpected(r.error()));
         },
         "select count(*) from task_result_goods where task_id=?"},
    };

    Stream stream(port, streamed);
    size_t failed = 0, sent = 0;
    bool all_gone = true;
    for (const Delete& d : deletes) {
        // Filling is timed on its own and happens before the stream starts, so the fill does not
        // overlap the pages.
        auto f0 = Clock::now();
        std::string id = d.fill();
        double filled = Seconds(Clock::now() - f0);

        // Pages stream for a second before the delete and a second after it.
        size_t before = stream.Replies().size();
        stream.Start();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto t0 = Clock::now();
        auto st = d.run(id);
        auto t1 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        stream.Stop();
        // The check comes after Stop, so the stream's thread is joined before a failure ends the
        // program.
        if (!st) Die(std::string(d.what) + ": " + st.error().message);
        int64_t left = Count(d.left_sql, {id});
        all_gone = all_gone && left == 0;

        auto replies = stream.Replies();
        std::vector<double> beside;
        double longest = 0;
        size_t phase_failed = 0;
        for (size_t i = before; i < replies.size(); ++i) {
            const Reply& r = replies[i];
            if (!r.stored) {
                ++phase_failed;
                // Only the first three failing replies of a phase are printed; the rest are only
                // counted.
                if (phase_failed <= 3) std::printf("  failed: %s\n", r.text.c_str());
            }
            double took = Seconds(r.came - r.sent);
            longest = std::max(longest, took);
            // A page counts as beside the delete when its round trip overlaps [t0, t1]: one sent
            // 0.2 s before t0 and answered 0.1 s after t0 counts, one answered before t0 does not.
            if (r.sent < t1 && r.came > t0) beside.push_back(took);
        }
        sent += replies.size() - before;
        failed += phase_failed;
        std::printf("%s: %d rows (filled in %.1f s) deleted in %.2f s, %lld left\n", d.what, rows, filled,
                    Seconds(t1 - t0), static_cast<long long>(left));
        std::printf(
            "  batches: %zu sent (%zu beside the delete), %zu failed; beside the delete: median %.1f ms, "
            "longest %.1f ms; longest of the phase %.1f ms\n",
            replies.size() - before, beside.size(), phase_failed, 1000 * Quantile(beside, 0.5),
            1000 * Quantile(beside, 1.0), 1000 * longest);
        std::fflush(stdout);
    }
    (void)httpsrv::StopServer();
    server.join();

    // Each stored page should have added kPageRows rows to the streamed task, so rows lost is that
    // product minus the rows actually counted; any nonzero result fails the run.
    size_t stored_pages = 0;
    for (const Reply& r : stream.Replies()) stored_pages += r.stored ? 1 : 0;
    int64_t stored = Count("select count(*) from task_result_goods where task_id=?", {streamed});
    int64_t lost = static_cast<int64_t>(stored_pages) * bench::kPageRows - stored;
    // A pass needs no failed page, no lost row and no row left behind by any delete; otherwise the
    // exit status is 1.
    bool ok = failed == 0 && lost == 0 && all_gone;
    std::printf("batches: %zu sent, %zu failed, %lld rows lost (%lld stored)\n%s\n", sent, failed,
                static_cast<long long>(lost), static_cast<long long>(stored), ok ? "PASS" : "FAIL");
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
