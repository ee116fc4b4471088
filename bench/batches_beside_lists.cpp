// A collector streams a goods task's pages of 48 rows through the collector server, each page sent once
// the reply to the one before has come, while the user presses "查询" on a goods result list of many rows
// again and again (each build asked for once the one before has answered). A build holds the database's
// writer for seconds; the batches that arrive meanwhile must wait for it, not fail.
//
//   batches_beside_lists [rows in the list, default 300000] [seconds, default 60]
//
// Prints the batches (sent, failed, rows lost, reply times) and the list builds (count, times). The
// targets: no batch fails, no row is lost, and the longest batch reply stays within the longest build of
// the same run (the page that arrives just as a build starts waits all of it, then takes its own store:
// 100 ms are allowed for that).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector_client.h"
#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "httpsrv/server.h"
#include "services/goods_result.h"
#include "services/remote_client.h"
#include "util/convert.h"

namespace {

using Clock = std::chrono::steady_clock;
using util::Json;
using bench::Die;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 300000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    if (rows <= 0 || seconds <= 0) Die("usage: batches_beside_lists [rows] [seconds]");

    auto dir = std::filesystem::temp_directory_path() / ("quill_batches_beside_lists_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    dbutil::SetLocalDBPathForTesting((dir / "quillane.db").string());
    if (auto st = dbutil::InitLocalDB(); !st) Die(st.error().message);
    {
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = "bench";
        services::AuthData = Json{{"userId", bench::kUserId}};
    }

    // The user's earlier rows, which the list shows with the streamed ones.
    std::string history = bench::AddTask("history");
    {
        auto conn = bench::Db()->Acquire();
        if (!conn) Die(conn.error().message);
        auto st = conn->Exec(
            "with recursive n(i) as (select 1 union all select i+1 from n where i<?) "
            "insert into task_result_goods(id,platform,auction_url,pic_path,title,item_id,sku_id,nick,price,"
            "shop_title,real_sales,procity,task_id,page,cuserid,keywords) select lower(hex(randomblob(16))),"
            "'taobao','https://item.example.com/item.htm?id='||i,'https://img.example.com/'||i||'.jpg',"
            "'商品标题 '||i||' 夏季新款 纯棉 短袖 T恤','6'||i,'','店铺掌柜'||(i%97),19.9+i%50,'旗舰店'||(i%97),"
            "(i*7%10000)||'+人付款','浙江 杭州',?,1+i/48,?,'bench' from n",
            {rows, history, bench::kUserId});
        if (!st) Die(st.error().message);
    }
    std::string task = bench::AddTask("streamed");

    int port = bench::FreePort();
    std::string address = ":";
    address += std::to_string(port);
    std::thread server([address] { (void)httpsrv::StartServer(address); });
    for (int i = 0; i < 500 && !httpsrv::IsServerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!httpsrv::IsServerRunning()) Die("the collector server did not start");

    std::printf("batches_beside_lists: a list of %d goods rows built again and again for %d s beside a collector\n",
                rows, seconds);
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::vector<double> builds;
    std::vector<std::string> list_errors;
    std::thread lists([&] {
        std::string tag;
        while (!done) {
            Json request = {{"reset", true}, {"limit", 50}};
            if (!tag.empty()) request["rpttag"] = tag;
            auto t0 = Clock::now();
            auto built = services::LocalApiCommonQueryListTaskResultGoods(bench::kUserId, "task_result_goods.list",
                                                                          request);
            double took = Seconds(Clock::now() - t0);
            if (!built) {
                list_errors.push_back(built.error().message);
                continue;
            }
            builds.push_back(took);
            tag = util::ToText(built->extra["rpttag"]);
        }
    });

    std::vector<double> replies;
    std::vector<std::string> failures;
    int stored_pages = 0;
    {
        bench::Collector collector(port, task, 1 << 30);
        auto end = Clock::now() + std::chrono::seconds(seconds);
        for (int page = 1; Clock::now() < end; ++page) {
            auto t0 = Clock::now();
            std::string reply = collector.SendPage(page, bench::MakePage(page, bench::kPageRows));
            replies.push_back(Seconds(Clock::now() - t0));
            Json r = Json::parse(reply, nullptr, false);
            std::string cmd = r.is_object() ? util::ToText(r["cmd"]) : "";
            if (cmd == "pagedown" || cmd == "finished")
                ++stored_pages;
            else
                failures.push_back("page " + std::to_string(page) + ": " + reply);
        }
    }
    done = true;
    lists.join();
    (void)httpsrv::StopServer();
    server.join();

    auto conn = bench::Db()->Acquire();
    if (!conn) Die(conn.error().message);
    auto stored = dbutil::QueryInt(*conn, "select count(*) from task_result_goods where task_id=?", {task});
    if (!stored) Die(stored.error().message);
    int64_t lost = static_cast<int64_t>(stored_pages) * bench::kPageRows - *stored;

    double longest_reply = Quantile(replies, 1.0), longest_build = Quantile(builds, 1.0);
    std::printf("batches: %zu sent, %zu failed, %lld rows lost (%lld stored)\n", replies.size(), failures.size(),
                static_cast<long long>(lost), static_cast<long long>(*stored));
    std::printf("batch reply: median %.1f ms, 99th %.1f ms, longest %.1f ms\n", 1000 * Quantile(replies, 0.5),
                1000 * Quantile(replies, 0.99), 1000 * longest_reply);
    std::printf("list builds: %zu (%zu failed), median %.1f ms, longest %.1f ms\n", builds.size(),
                list_errors.size(), 1000 * Quantile(builds, 0.5), 1000 * longest_build);
    for (size_t i = 0; i < failures.size() && i < 5; ++i) std::printf("failed: %s\n", failures[i].c_str());
    for (size_t i = 0; i < list_errors.size() && i < 5; ++i) std::printf("list failed: %s\n", list_errors[i].c_str());

    bool ok = failures.empty() && lost == 0 && list_errors.empty() && !builds.empty() &&
              longest_reply <= longest_build + 0.1;
    std::printf("longest reply / longest build: %.2f (target: no failure, nothing lost, longest reply within the "
                "longest build and 100 ms)\n%s\n",
                longest_build > 0 ? longest_reply / longest_build : 0.0, ok ? "PASS" : "FAIL");
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
