// Stores one goods task's rows the way a collector delivers them: the collector server runs in this
// process on a loopback port, and a WebSocket client sends "task_result_goods.patch_add:" pages of 48
// rows, waiting for each reply before it sends the next. The baseline is the same rows, with the same
// time-ordered ids, through a plain prepared INSERT, one transaction per page, into a copy of the same
// empty database through the program's own connections: the settings the collector's rows are stored
// with (write-ahead log, synchronous NORMAL, the log copied back by a background thread). For
// information only, the same again into a file as SQLite keeps it by default (rollback journal,
// synchronous FULL), which pays a sync per page that the program does not. The three take turns in
// blocks of pages, so a busy machine slows all alike. Prints the rates, the ratios, the rate of the
// first and the last tenth of the pages, and the most threads the process had while the pages arrived.
//
//   collector_store [total rows, default 100000] [runs, default 3]
//
// Each run stores the task afresh into new files; the figures of every run are printed, and their
// medians are what the targets are checked against.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector_client.h"
#include "common/dbutil/local_db.h"
#include "httpsrv/server.h"
#include "services/remote_client.h"
#include "services/shop_link_task.h"
#include "util/convert.h"
#include "util/uuid.h"

#include <sqlite3.h>

namespace {

using Clock = std::chrono::steady_clock;
using util::Json;

using bench::AddTask;
using bench::Db;
using bench::Die;
using bench::kPageRows;
using bench::kUserId;
using bench::MakePage;

constexpr const char* kPlainInsert =
    "insert into task_result_goods (id,platform,auction_url,pic_path,brand,title,item_id,sku_id,nick,price,sprice,"
    "price_wap,price_with_rate,shop_id,shop_url,shop_title,shop_logo,chat_url,real_sales,same_count,procity,"
    "coupon_info,active_info,trace_id,task_id,task_type,page,keywords,raw_data_id,cuserid,errmsg,sku_cate1,sku_cate2) "
    "values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The seconds each page took to store.
using PageTimes = std::vector<double>;

// The values of one page's rows in the order of kPlainInsert.
std::vector<dbutil::Params> PlainRows(const Json& page, const std::string& task_id) {
    std::vector<dbutil::Params> out;
    for (const Json& r : page) {
        double price = util::ToFloat(r["price"]);
        double rate = util::ToFloat(r["price_with_rate"]);
        out.push_back({util::NewOrderedUUID(),
                       "taobao",
                       util::ToText(r["auction_url"]),
                       util::ToText(r["pic_path"]),
                       "",
                       util::ToText(r["title"]),
                       util::ToText(r["item_id"]),
                       util::ToText(r["sku_id"]),
                       util::ToText(r["nick"]),
                       price,
                       util::ToFloat(r["sprice"]),
                       0.0,
                       rate == 0 ? price : rate,
                       util::ToText(r["shop_id"]),
                       util::ToText(r["shop_url"]),
                       util::ToText(r["shop_title"]),
                       "",
                       "",
                       util::ToText(r["real_sales"]),
                       0,
                       util::ToText(r["procity"]),
                       "",
                       "",
                       "",
                       task_id,
                       0,
                       util::ToInt(r["page"]),
                       "bench",
                       "",
                       kUserId,
                       "",
                       util::ToText(r["sku_cate1"]),
                       util::ToText(r["sku_cate2"])});
    }
    return out;
}

// Through the program's own connections.
double PlainInsertPage(dbutil::Database& db, const Json& page, const std::string& task_id) {
    auto t0 = Clock::now();
    auto st = db.Transact([&](dbutil::Connection& conn) -> util::Status {
        auto ins = conn.Prepare(kPlainInsert);
        if (!ins) return std::unexpected(ins.error());
        for (const dbutil::Params& values : PlainRows(page, task_id)) {
            ins->BindAll(values);
            if (auto s = ins->Exec(); !s) return s;
        }
        return util::Status{};
    });
    if (!st) Die(st.error().message);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A file as SQLite keeps it by default, through its C interface alone: for information, not a baseline.
class DefaultSqlite {
  public:
    explicit DefaultSqlite(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) Fail("open");
        Exec("PRAGMA journal_mode=DELETE");
    }
    ~DefaultSqlite() { sqlite3_close_v2(db_); }

    double InsertPage(const Json& page, const std::string& task_id) {
        auto t0 = Clock::now();
        Exec("BEGIN");
        sqlite3_stmt* ins = nullptr;
        if (sqlite3_prepare_v2(db_, kPlainInsert, -1, &ins, nullptr) != SQLITE_OK) Fail("prepare");
        for (const dbutil::Params& values : PlainRows(page, task_id)) {
            for (size_t i = 0; i < values.size(); ++i) {
                const dbutil::Value& v = values[i];
                int at = static_cast<int>(i + 1);
                switch (v.kind()) {
                    case dbutil::Value::Kind::Null:
                        sqlite3_bind_null(ins, at);
                        break;
                    case dbutil::Value::Kind::Int:
                        sqlite3_bind_int64(ins, at, v.int_value());
                        break;
                    case dbutil::Value::Kind::Float:
                        sqlite3_bind_double(ins, at, v.float_value());
                        break;
                    case dbutil::Value::Kind::Text:
                        sqlite3_bind_text(ins, at, v.text().data(), static_cast<int>(v.text().size()),
                                          SQLITE_TRANSIENT);
                        break;
                }
            }
            if (sqlite3_step(ins) != SQLITE_DONE) Fail("insert");
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        Exec("COMMIT");
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }

  private:
    void Exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
    }
    [[noreturn]] void Fail(const char* what) {
        Die(std::string("plain SQLite ") + what + ": " + sqlite3_errmsg(db_));
    }

    sqlite3* db_ = nullptr;
};

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The collector's side of the connection: one page sent, its reply awaited; any other reply than
// "pagedown" or "finished" ends the benchmark.
class Collector {
  public:
    Collector(int port, std::string task_id, int max_page) : client_(port, std::move(task_id), max_page) {}

    double StorePage(int number, const Json& datas) {
        auto t0 = Clock::now();
        std::string reply = client_.SendPage(number, datas);
        Json r = Json::parse(reply, nullptr, false);
        std::string cmd = r.is_object() ? util::ToText(r["cmd"]) : "";
        if (cmd != "pagedown" && cmd != "finished") Die("page " + std::to_string(number) + ": " + reply);
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }

  private:
    bench::Collector client_;
};

// Cumulative: the time at which each page was done, counting only the pages' own times.
PageTimes Cumulative(const PageTimes& took) {
    PageTimes done;
    double t = 0;
    for (double d : took) done.push_back(t += d);
    return done;
}

struct Rates {
    double overall, first_tenth, last_tenth;
};

Rates RatesOf(const PageTimes& done, const std::vector<Json>& pages) {
    size_t n = done.size(), tenth = std::max<size_t>(1, n / 10);
    auto rows = [&](size_t from, size_t to) {
        double r = 0;
        for (size_t i = from; i < to; ++i) r += static_cast<double>(pages[i].size());
        return r;
    };
    double first = rows(0, tenth) / done[tenth - 1];
    double last = rows(n - tenth, n) / (done[n - 1] - done[n - tenth - 1]);
    return {rows(0, n) / done[n - 1], first, last};
}

// Rows per second in each tenth of the pages, for a glance at the trend.
std::string Tenths(const PageTimes& done, const std::vector<Json>& pages) {
    size_t n = done.size();
    std::string out;
    for (int t = 0; t < 10; ++t) {
        size_t from = n * static_cast<size_t>(t) / 10, to = n * static_cast<size_t>(t + 1) / 10;
        if (to <= from) continue;
        double rows = 0;
        for (size_t i = from; i < to; ++i) rows += static_cast<double>(pages[i].size());
        double took = done[to - 1] - (from == 0 ? 0.0 : done[from - 1]);
        out += ' ';
        out += std::to_string(static_cast<long>(rows / took));
    }
    return out;
}

struct RunFigures {
    double ratio;     // collector / plain insert through the program's connections: the baseline
    double defaults;  // collector / plain insert with SQLite's defaults: for information
    double steady;    // the collector's last tenth / its first tenth
    int max_threads;
};

// One task stored three ways into fresh files of its own folder, the collector through the running server.
RunFigures RunOnce(int run, int port, const std::vector<Json>& pages) {
    auto dir = std::filesystem::temp_directory_path() /
               ("quill_collector_store_" + std::to_string(getpid()) + "_" + std::to_string(run));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    dbutil::SetLocalDBPathForTesting((dir / "quillane.db").string());
    if (auto st = dbutil::InitLocalDB(); !st) Die(st.error().message);

    // The plain inserts go to copies of the empty database, so no side's rows slow another's.
    if (auto st = dbutil::LocalDbVacuum(); !st) Die(st.error().message);
    std::string plain_task = AddTask("plain"), task_id = AddTask("collected");
    auto copy_of_empty = [&](const std::string& name) {
        auto path = dir / name;
        std::filesystem::copy_file(dir / "quillane.db", path);
        for (const char* suffix : {"-wal", "-shm"}) {
            auto side = dir / (std::string("quillane.db") + suffix);
            if (std::filesystem::exists(side)) std::filesystem::copy_file(side, path.string() + suffix);
        }
        return path.string();
    };
    PageTimes default_took, plain_took, collected_took;
    int max_threads = 0;
    {
        DefaultSqlite plain_default(copy_of_empty("plain_default.db"));
        auto plain_db = dbutil::Database::Open(copy_of_empty("plain_wal.db"));
        if (!plain_db) Die(plain_db.error().message);
        Collector collector(port, task_id, static_cast<int>(pages.size()));
        std::atomic<bool> arriving{true};
        std::atomic<int> most{ThreadCount()};
        std::thread sampler([&] {
            while (arriving) {
                most = std::max(most.load(), ThreadCount());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        constexpr size_t kBlock = 16;
        for (size_t start = 0; start < pages.size(); start += kBlock) {
            size_t end = std::min(pages.size(), start + kBlock);
            for (size_t i = start; i < end; ++i) default_took.push_back(plain_default.InsertPage(pages[i], plain_task));
            for (size_t i = start; i < end; ++i)
                plain_took.push_back(PlainInsertPage(**plain_db, pages[i], plain_task));
            for (size_t i = start; i < end; ++i)
                collected_took.push_back(collector.StorePage(static_cast<int>(i + 1), pages[i]));
        }
        arriving = false;
        sampler.join();
        max_threads = most;
    }
    PageTimes by_default = Cumulative(default_took), plain = Cumulative(plain_took),
              collected = Cumulative(collected_took);

    Rates d = RatesOf(by_default, pages), p = RatesOf(plain, pages), c = RatesOf(collected, pages);
    auto print_rates = [](const char* name, const Rates& r) {
        std::printf("%-38s %8.0f rows/s   first tenth %8.0f   last tenth %8.0f\n", name, r.overall, r.first_tenth,
                    r.last_tenth);
    };
    std::printf("run %d\n", run);
    print_rates("plain insert, the program's journal", p);
    print_rates("collector protocol", c);
    print_rates("plain insert, SQLite's defaults (info)", d);
    std::printf("rows/s per tenth, the program's journal:%s\n", Tenths(plain, pages).c_str());
    std::printf("rows/s per tenth, collector:            %s\n", Tenths(collected, pages).c_str());
    std::printf("rows/s per tenth, SQLite's defaults:    %s\n", Tenths(by_default, pages).c_str());
    RunFigures f{c.overall / p.overall, c.overall / d.overall, c.last_tenth / c.first_tenth, max_threads};
    std::printf("collector/plain (the program's journal) %.2f, last tenth/first tenth %.2f, threads %d; "
                "for information: collector/plain (SQLite's defaults) %.2f\n\n",
                f.ratio, f.steady, f.max_threads, f.defaults);
    std::fflush(stdout);

    dbutil::SetLocalDBPathForTesting("");
    std::filesystem::remove_all(dir);
    return f;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int total = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (total < 20 * kPageRows) total = 20 * kPageRows;
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    // A signed-in user as the remote service's sign-in leaves it: the session and its cached user data.
    {
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = "bench-session";
        services::AuthData = Json{{"userId", kUserId}};
    }

    std::vector<Json> pages;
    for (int start = 0, page = 1; start < total; start += kPageRows, ++page)
        pages.push_back(MakePage(page, std::min(kPageRows, total - start)));
    std::printf("collector_store: %d rows in %zu pages of %d, %d runs\n\n", total, pages.size(), kPageRows, runs);

    int port = 0;
    std::promise<util::Status> served;
    auto result = served.get_future();
    std::thread server;
    for (int attempt = 0; attempt < 20 && !httpsrv::IsServerRunning(); ++attempt) {
        port = bench::FreePort();
        served = std::promise<util::Status>();
        result = served.get_future();
        server = std::thread([&served, port] {
            std::string address = ":";
            address += std::to_string(port);
            served.set_value(httpsrv::StartServer(address));
        });
        while (!httpsrv::IsServerRunning() &&
               result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        }
        if (!httpsrv::IsServerRunning()) server.join();  // the port was taken meanwhile: try another
    }
    if (!httpsrv::IsServerRunning()) Die("the collector server did not start");

    std::vector<double> ratios, defaults, steadies;
    int max_threads = 0;
    for (int run = 1; run <= runs; ++run) {
        RunFigures f = RunOnce(run, port, pages);
        ratios.push_back(f.ratio);
        defaults.push_back(f.defaults);
        steadies.push_back(f.steady);
        max_threads = std::max(max_threads, f.max_threads);
    }

    (void)httpsrv::StopServer();
    server.join();
    services::ShopLinkBackground().Stop();

    double ratio = Median(ratios), steady = Median(steadies);
    std::printf("medians of %d runs:\n", runs);
    std::printf("ratio collector/plain (the program's journal) %.2f (bar >= 0.5, goal >= 0.8)\n", ratio);
    std::printf("last tenth/first tenth %.2f (target >= 0.8)\n", steady);
    std::printf("largest thread count while pages arrived: %d\n", max_threads);
    std::printf("for information, ratio collector/plain (SQLite's defaults, rollback journal, synchronous FULL) "
                "%.2f\n",
                Median(defaults));
    return ratio >= 0.5 && steady >= 0.8 ? 0 : 1;
}
