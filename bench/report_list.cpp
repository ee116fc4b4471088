// Report list benchmark: builds a goods result report over 100,000 rows and reads pages from it, next to
// a plain create-table-as-select of the same rows on the same file.
//
//   report_list [rows]      (default 100000; the database lives in a temporary folder)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "common/dbutil/rows_json.h"
#include "services/report_list.h"
#include "util/uuid.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "report_list: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T Check(util::Result<T> r, const char* what) {
    if (!r) Die(std::string(what) + ": " + r.error().message);
    return std::move(*r);
}

void Check(const util::Status& st, const char* what) {
    if (!st) Die(std::string(what) + ": " + st.error().message);
}

constexpr const char* kUser = "bench-user";

constexpr const char* kSelect =
    "a.id,a.task_id,a.platform,p.name platform_name,a.sku_id,a.sku_cate1,a.sku_cate2,a.shop_id,a.item_id,a.title,"
    "a.pic_path,a.auction_url,a.price,a.price_with_rate,a.real_sales,a.procity,a.nick,a.shop_title,a.shop_url,"
    "a.page,t.name task_name,a.keywords,cast(0 as int) sku_state,cast(null as text) sku_state_name,a.created_at,"
    "t.open_type";

// The goods results list as the web UI asks for it: oldest rows first, SKU marks after the build.
services::ReportList GoodsResults() {
    return services::ReportList{
        .api = "task_result_goods.list",
        .select = kSelect,
        .table = "task_result_goods",
        .joins = {"inner join goods_task t on a.task_id=t.id", "left join platform p on a.platform=p.id"},
        .order = "a.created_at",
        .conditions =
            [](const util::Json& filter, services::ReportWhere& where) {
                if (auto v = services::FilterText(filter, "task_type"); v == "0" || v == "1")
                    where.Add("a.task_type = ?", {v});
            },
        .extra_step = [](dbutil::Connection& conn, const std::string& table) -> util::Status {
            return conn.Exec("update " + table +
                             " set sku_state=1,sku_state_name='已采集' where id in (select trg_id from "
                             "task_result_goods_sku)");
        },
        .catalogue = {{.key = "title", .label = "标题"}},
        .default_fields = {"title"},
    };
}

void Populate(dbutil::Database& db, int rows) {
    Check(db.Transact([&](dbutil::Connection& conn) -> util::Status {
        const std::string task = util::NewUUID();
        auto st = conn.Exec("insert into goods_task(id,platform,name,keywords,search_url,cuserid) values(?,?,?,?,?,?)",
                            {task, "taobao", "bench task", "tea", "https://s.example/q=tea", kUser});
        if (!st) return st;
        auto goods = conn.Prepare(
            "insert into task_result_goods(id,platform,auction_url,pic_path,title,item_id,sku_id,nick,price,"
            "price_with_rate,shop_id,shop_url,shop_title,real_sales,procity,task_id,task_type,created_at,page,"
            "keywords,cuserid) values(?,'taobao',?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,?,?,'tea',?)");
        if (!goods) return std::unexpected(goods.error());
        auto sku = conn.Prepare(
            "insert into task_result_goods_sku(id,trg_id,platform,pic_path,title,item_id,sku_id,nick,task_id,"
            "cuserid) values(?,?,'taobao','p','t','i','s','n',?,?)");
        if (!sku) return std::unexpected(sku.error());
        char created[32];
        for (int i = 0; i < rows; ++i) {
            const std::string id = util::NewUUID();
            const std::string n = std::to_string(i);
            // 44 rows a page, a page every few seconds, as a collector delivers them.
            int secs = i / 44 * 7;
            std::snprintf(created, sizeof created, "2024-05-%02d %02d:%02d:%02d", 1 + secs / 86400 % 28,
                          secs / 3600 % 24, secs / 60 % 60, secs % 60);
            goods->BindAll(
                {id, "https://item.example/" + n, "https://img.example/" + n + ".jpg", "Green tea gift box number " + n,
                 "item" + n, "sku" + n, "shop keeper " + n, 10.0 + i % 100, 9.0 + i % 100,
                 "shop" + std::to_string(i % 500), "https://shop.example/" + std::to_string(i % 500), "Tea shop",
                 std::to_string(i % 1000) + "+", "Zhejiang Hangzhou", task, std::string(created), 1 + i / 44, kUser});
            if (auto done = goods->Exec(); !done) return done;
            if (i % 10 == 0) {
                sku->BindAll({util::NewUUID(), id, task, kUser});
                if (auto done = sku->Exec(); !done) return done;
            }
        }
        return {};
    }),
          "populate");
}

// The same rows, numbered the same way, by one plain statement.
double PlainCreate(dbutil::Database& db) {
    auto start = Clock::now();
    Check(db.Transact([&](dbutil::Connection& conn) -> util::Status {
        return conn.Exec(std::string("create table plain_copy as select row_number() over(order by a.created_at) "
                                     "as rptid,") +
                             kSelect +
                             " from task_result_goods a inner join goods_task t on a.task_id=t.id left join "
                             "platform p on a.platform=p.id where a.cuserid = ? order by a.created_at",
                         {kUser});
    }),
          "plain create");
    double ms = Ms(Clock::now() - start);
    Check(db.Exec("drop table plain_copy"), "drop plain copy");
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    const auto dir = std::filesystem::temp_directory_path() / ("quill_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    dbutil::SetLocalDBPathForTesting((dir / "quillane.db").string());
    Check(dbutil::InitLocalDB(), "init");
    auto db = Check(dbutil::OpenLocalDB(), "open");
    Populate(*db, rows);

    const services::ReportList list = GoodsResults();
    const util::Json first_request = {{"limit", 20}, {"reset", true}, {"filter", {{"task_type", 0}}}};
    constexpr int kRuns = 5;

    std::vector<double> plain, first, read_all;
    std::string tag;
    int64_t count = 0;
    for (int run = 0; run < kRuns; ++run) {
        plain.push_back(PlainCreate(*db));
        {
            auto start = Clock::now();
            auto reply = Check(services::RunReportList(list, kUser, std::string(list.api), first_request), "first");
            first.push_back(Ms(Clock::now() - start));
            tag = reply.extra["rpttag"];
            count = reply.extra["rptcount"];
            if (static_cast<int64_t>(reply.data.size()) != count) Die("first request did not answer every row");
        }
        // The part of the first request that turns every row into JSON, measured on the built table.
        auto start = Clock::now();
        auto all = Check(services::RunReportList(list, kUser, std::string(list.api), {{"rpttag", tag}}), "read all");
        read_all.push_back(Ms(Clock::now() - start));
    }

    // A later page: the last 20 rows, as the request with the highest offset reads them.
    const util::Json page_request = {{"rpttag", tag}, {"offset", count - 20}, {"limit", 20}};
    std::vector<double> page, page_db;
    const std::string table = "\"_rt_" + tag + "\"";
    for (int run = 0; run < 200; ++run) {
        auto start = Clock::now();
        auto reply = Check(services::RunReportList(list, kUser, std::string(list.api), page_request), "page");
        page.push_back(Ms(Clock::now() - start));
        if (reply.data.size() != 20) Die("page did not answer 20 rows");

        // Database time of the page read alone: the indexed range read of its rows.
        auto conn = Check(db->Acquire(), "acquire");
        auto st = Check(conn.Prepare("select * from " + table + " where rptid > ? order by rptid"), "prepare");
        st.BindAll({count - 20});
        start = Clock::now();
        int n = 0;
        for (;;) {
            auto more = Check(st.Step(), "step");
            if (!more) break;
            ++n;
        }
        page_db.push_back(Ms(Clock::now() - start));
        if (n != 20) Die("range read did not give 20 rows");
    }

    std::vector<double> build;  // each run's first request less its row read
    for (int run = 0; run < kRuns; ++run) build.push_back(first[run] - read_all[run]);
    const double plain_ms = Median(plain), first_ms = Median(first), read_ms = Median(read_all);
    const double build_ms = Median(build);
    std::printf("report_list benchmark: %lld report rows (%d goods rows, 1 in 10 with a SKU row)\n",
                static_cast<long long>(count), rows);
    std::printf("plain create-table-as-select with row_number():  %9.1f ms (median of %d)\n", plain_ms, kRuns);
    std::printf("first request (build, index, all rows as JSON):   %9.1f ms (median of %d)\n", first_ms, kRuns);
    std::printf(
        "  of which reading all %lld rows as JSON:        %9.1f ms (a request of the built report; %.0f to %.0f)\n",
        static_cast<long long>(count), read_ms, *std::min_element(read_all.begin(), read_all.end()),
        *std::max_element(read_all.begin(), read_all.end()));
    std::printf("  build alone (first request less the row read): %9.1f ms (approximate)\n", build_ms);
    std::printf("later page (last 20 rows), whole request:        %9.3f ms (median of %zu)\n", Median(page),
                page.size());
    std::printf("later page, database time of the indexed read:   %9.3f ms (median of %zu)\n", Median(page_db),
                page_db.size());
    std::printf("ratio first request / plain create: %.2f\n", first_ms / plain_ms);
    std::printf("ratio build alone / plain create:   %.2f\n", build_ms / plain_ms);

    dbutil::SetLocalDBPathForTesting("");
    db.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
