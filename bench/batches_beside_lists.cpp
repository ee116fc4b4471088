// A collector streams a goods task's pages of 48 rows through the collector server, each page sent once
// the reply to the one before has come, while the user presses "查询" on a goods result list of many rows
// again and again (each build asked for once the one before has answered; with two loops, two such lists
// at once), and for a quarter of that time without the builds (half before them, half after). A build
// holds the database's writer for seconds; the batches that arrive meanwhile must wait for it, not fail.
// And builds back to back must not let the write-ahead log grow from one build to the next.
//
//   batches_beside_lists [rows in the list, default 300000] [seconds, default 60] [loops, default 1]
//
// Prints the batches (sent, failed, rows lost, reply times, pages a second without and beside the
// builds), the list builds (count, times) and the largest size of the log file during the run. The
// targets: no batch fails, no row is lost; the longest batch reply stays within the longest build of the
// same run (the page that arrives just as a build starts waits all of it, then takes its own store:
// 100 ms are allowed for that); beside the builds the batches keep at least a quarter of their pace
// without them (the builds' copies into their report tables hold the batches up for a third to a half of
// the time at 300,000 rows, and two loops at 100,000 rows hold them up for more: about 0.35 of the pace
// there; a way that stopped the batches while a build reads would leave them a quarter of that); the log
// stays within what the builds under way write (about 390 bytes a row each), what the batches write while
// one build reads and the copy's trigger: 520 MiB at 300,000 rows with one loop and 290 MiB at 100,000
// rows with two, other sizes on the line through both, rows x (594 + 1223 x loops) bytes. That line is
// meant for lists of 100,000 rows and more: below them what the batches write while the log waits to
// start over outweighs the builds, and the log check fails though nothing grows from build to build.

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
using bench::Quantile;
using bench::Seconds;

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 300000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int loops = argc > 3 ? std::atoi(argv[3]) : 1;
    if (rows <= 0 || seconds <= 0 || loops <= 0) Die("usage: batches_beside_lists [rows] [seconds] [loops]");
    const double alone_seconds = std::max(1.0, seconds / 4.0);
    const double log_bound = static_cast<double>(rows) * (594.0 + 1223.0 * loops);

    auto dir = std::filesystem::temp_directory_path() / ("quill_batches_beside_lists_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string db_path = (dir / "quillane.db").string();
    dbutil::SetLocalDBPathForTesting(db_path);
    if (auto st = dbutil::InitLocalDB(); !st) Die(st.error().message);
    {
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = "bench";
        services::AuthData = Json{{"userId", bench::kUserId}};
    }

    // The user's earlier rows, which the list shows: its size stays the same while pages stream in.
    std::string history = bench::AddTask("history");
    bench::FillGoods(history, rows);
    {
        auto conn = bench::Db()->Acquire();
        if (!conn) Die(conn.error().message);
        // Their insert's pages are copied into the file and the log emptied, so that the largest log is the
        // run's own (tried again while the checkpoint thread's copy of them is under way).
        for (int busy = 1, tries = 0; busy != 0; ++tries) {
            if (tries == 600) Die("the log could not be emptied before the run");
            if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto st = conn->Prepare("pragma wal_checkpoint(truncate)");
            if (!st) Die(st.error().message);
            auto row = st->Step();
            if (!row || !*row) Die(row ? "no checkpoint result" : row.error().message);
            busy = static_cast<int>(st->Int(0));
        }
    }
    std::string task = bench::AddTask("streamed");

    int port = bench::FreePort();
    std::string address = ":";
    address += std::to_string(port);
    std::thread server([address] { (void)httpsrv::StartServer(address); });
    for (int i = 0; i < 500 && !httpsrv::IsServerRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!httpsrv::IsServerRunning()) Die("the collector server did not start");

    std::printf(
        "batches_beside_lists: a list of %d goods rows built again and again by %d loop%s for %d s beside a "
        "collector, and %.0f s without the builds\n",
        rows, loops, loops == 1 ? "" : "s", seconds, alone_seconds);
    std::fflush(stdout);

    // The log file's size, sampled all through the run.
    std::atomic<bool> sampling{true};
    std::uintmax_t largest_log = 0;
    std::thread sampler([&] {
        const std::string wal = db_path + "-wal";
        while (sampling) {
            std::error_code ec;
            auto size = std::filesystem::file_size(wal, ec);
            if (!ec) largest_log = std::max(largest_log, size);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    std::vector<std::string> failures;
    int stored_pages = 0;
    int page = 1;
    bench::Collector collector(port, task, 1 << 30);
    // Streams pages for this long; their reply times go to `replies`.
    auto stream = [&](double for_seconds, std::vector<double>& replies) {
        auto end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(for_seconds));
        while (Clock::now() < end) {
            auto t0 = Clock::now();
            std::string reply = collector.SendPage(page, bench::MakePage(page, bench::kPageRows));
            replies.push_back(Seconds(Clock::now() - t0));
            Json r = Json::parse(reply, nullptr, false);
            std::string cmd = r.is_object() ? util::ToText(r["cmd"]) : "";
            if (cmd == "pagedown" || cmd == "finished")
                ++stored_pages;
            else
                failures.push_back("page " + std::to_string(page) + ": " + reply);
            ++page;
        }
    };

    // The collector alone, half before the builds and half after them.
    std::vector<double> alone_replies;
    double alone_took = 0;
    auto t_alone = Clock::now();
    stream(alone_seconds / 2, alone_replies);
    alone_took += Seconds(Clock::now() - t_alone);

    std::atomic<bool> done{false};
    std::mutex builds_lock;  // guards builds and list_errors
    std::vector<double> builds;
    std::vector<std::string> list_errors;
    std::vector<std::thread> lists;
    for (int l = 0; l < loops; ++l)
        lists.emplace_back([&] {
            std::string tag;
            while (!done) {
                Json request = {{"reset", true}, {"limit", 50}, {"filter", {{"task_id", history}}}};
                if (!tag.empty()) request["rpttag"] = tag;
                auto t0 = Clock::now();
                auto built =
                    services::LocalApiCommonQueryListTaskResultGoods(bench::kUserId, "task_result_goods.list", request);
                double took = Seconds(Clock::now() - t0);
                std::lock_guard lock(builds_lock);
                if (!built) {
                    list_errors.push_back(built.error().message);
                    continue;
                }
                builds.push_back(took);
                tag = util::ToText(built->extra["rpttag"]);
            }
        });
    std::vector<double> replies;
    auto t_beside = Clock::now();
    stream(seconds, replies);
    double beside_took = Seconds(Clock::now() - t_beside);
    done = true;
    for (auto& t : lists) t.join();

    t_alone = Clock::now();
    stream(alone_seconds / 2, alone_replies);
    alone_took += Seconds(Clock::now() - t_alone);
    sampling = false;
    sampler.join();
    (void)httpsrv::StopServer();
    server.join();

    auto conn = bench::Db()->Acquire();
    if (!conn) Die(conn.error().message);
    auto stored = dbutil::QueryInt(*conn, "select count(*) from task_result_goods where task_id=?", {task});
    if (!stored) Die(stored.error().message);
    int64_t lost = static_cast<int64_t>(stored_pages) * bench::kPageRows - *stored;

    const double pace_alone = static_cast<double>(alone_replies.size()) / alone_took;
    const double pace_beside = static_cast<double>(replies.size()) / beside_took;
    const double mib = 1024.0 * 1024.0;
    double longest_reply = Quantile(replies, 1.0), longest_build = Quantile(builds, 1.0);
    std::printf("batches: %zu sent, %zu failed, %lld rows lost (%lld stored)\n", alone_replies.size() + replies.size(),
                failures.size(), static_cast<long long>(lost), static_cast<long long>(*stored));
    std::printf("without the builds: %.1f pages/s, reply median %.1f ms, longest %.1f ms\n", pace_alone,
                1000 * Quantile(alone_replies, 0.5), 1000 * Quantile(alone_replies, 1.0));
    std::printf("beside the builds: %.1f pages/s, reply median %.1f ms, 99th %.1f ms, longest %.1f ms\n", pace_beside,
                1000 * Quantile(replies, 0.5), 1000 * Quantile(replies, 0.99), 1000 * longest_reply);
    std::printf("list builds: %zu (%zu failed), median %.1f ms, longest %.1f ms\n", builds.size(),
                list_errors.size(), 1000 * Quantile(builds, 0.5), 1000 * longest_build);
    std::printf("largest log: %.0f MiB (bound %.0f MiB)\n", static_cast<double>(largest_log) / mib, log_bound / mib);
    for (size_t i = 0; i < failures.size() && i < 5; ++i) std::printf("failed: %s\n", failures[i].c_str());
    for (size_t i = 0; i < list_errors.size() && i < 5; ++i) std::printf("list failed: %s\n", list_errors[i].c_str());

    bool ok = failures.empty() && lost == 0 && list_errors.empty() && !builds.empty() &&
              longest_reply <= longest_build + 0.1 && pace_beside >= 0.25 * pace_alone &&
              static_cast<double>(largest_log) <= log_bound;
    std::printf(
        "longest reply / longest build: %.2f, pace beside the builds / without: %.2f (targets: no failure, "
        "nothing lost, longest reply within the longest build and 100 ms, at least a quarter of the pace without, "
        "the log within its bound)\n%s\n",
        longest_build > 0 ? longest_reply / longest_build : 0.0, pace_alone > 0 ? pace_beside / pace_alone : 0.0,
        ok ? "PASS" : "FAIL");
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
