// Report list benchmark: builds a goods result report over 100,000 rows and reads pages from it, up to
// the reply text the page receives, next to a plain create-table-as-select of the same rows on the same
// file.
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
#include "services/goods_result.h"
#include "services/service_result.h"
#include "util/uuid.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a duration to fractional milliseconds.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the vector by value so sorting leaves the caller's order alone; for an even count it
// returns the upper of the two middle values, e.g. {1, 2, 3, 4} gives 3.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "report_list: %s\n", what.c_str());
    std::exit(1);
}

// Moves the value out of a successful result; otherwise ends the program with the label and the
// error's message.
template <class T>
T Check(util::Result<T> r, const char* what) {
    if (!r) Die(std::string(what) + ": " + r.error().message);
    return std::move(*r);
}

void Check(const util::Status& st, const char* what) {
    if (!st) Die(std::string(what) + ": " + st.error().message);
}

constexpr const char* kUser = "bench-user";

// The report's columns over the aliases a (result row), t (its task) and p (its platform);
// sku_state and sku_state_name are constants, cast so the created table gives them an int and a
// text column.
constexpr const char* kSelect =
    "a.id,a.task_id,a.platform,p.name platform_name,a.sku_id,a.sku_cate1,a.sku_cate2,a.shop_id,a.item_id,a.title,"
    "a.pic_path,a.auction_url,a.price,a.price_with_rate,a.real_sales,a.procity,a.nick,a.shop_title,a.shop_url,"
    "a.page,t.name task_name,a.keywords,cast(0 as int) sku_state,cast(null as text) sku_state_name,a.created_at,"
    "t.open_type";

// Every insert runs in one transaction with one goods task; both statements are prepared once and
// rebound for each row, and the first failing step returns its error out of the lambda.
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
            // The values follow the placeholders in order; task_type and keywords are literals in
            // the statement. Prices cycle over 100 values, shops over 500 and sales over 1000.
            goods->BindAll(
                {id, "https://item.example/" + n, "https://img.example/" + n + ".jpg", "Green tea gift box number " + n,
                 "item" + n, "sku" + n, "shop keeper " + n, 10.0 + i % 100, 9.0 + i % 100,
                 "shop" + std::to_string(i % 500), "https://shop.example/" + std::to_string(i % 500), "Tea shop",
                 std::to_string(i % 1000) + "+", "Zhejiang Hangzhou", task, std::string(created), 1 + i / 44, kUser});
            if (auto done = goods->Exec(); !done) return done;
            // Rows 0, 10, 20 and so on each get one SKU row, so 100,000 goods rows give 10,000 SKU
            // rows.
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
    // Only the create is timed; the copy is dropped afterwards so the next run can create it
    // again.
    auto start = Clock::now();
    Check(db.Transact([&](dbutil::Connection& conn) -> util::Status {
        // row_number() over created_at numbers the rows 1 to n as rptid; the inner join drops rows
        // without a task, and the left join keeps rows whose platform is missing, with a null
        // platform_name.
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

// The reply text as the bridge hands it to the page: {"data":<the rows as written>,"errcode":0,
// "extra":{...}}, the keys in the order the page JSON writes them.
std::string PageReply(services::ServiceResult& r) {
    // data_json is pasted in as already written; extra is dumped compactly without escaping
    // non-ASCII, and invalid UTF-8 is replaced rather than throwing.
    std::string text = "{\"data\":";
    text += r.data_json;
    text += ",\"errcode\":0,\"extra\":";
    text += r.extra.dump(-1, ' ', false, util::Json::error_handler_t::replace);
    text += '}';
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or non-positive argument falls back to 1 row, since atoi yields 0 for it.
    const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    const auto dir = std::filesystem::temp_directory_path() / ("quill_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    dbutil::SetLocalDBPathForTesting((dir / "quillane.db").string());
    Check(dbutil::InitLocalDB(), "init");
    auto db = Check(dbutil::OpenLocalDB(), "open");
    Populate(*db, rows);

    // The program's own goods results list, asked as the web UI asks it.
    constexpr const char* kApi = "task_result_goods.list";
    auto ask = [&](const util::Json& request) {
        return services::LocalApiCommonQueryListTaskResultGoods(kUser, kApi, request);
    };
    // reset asks the list to build the report anew, so each run times a full build plus its first
    // 20 rows.
    const util::Json first_request = {{"limit", 20}, {"reset", true}, {"filter", {{"task_type", 0}}}};
    constexpr int kRuns = 5;

    std::vector<double> plain, first;
    std::string tag;
    int64_t count = 0;
    size_t first_bytes = 0;
    for (int run = 0; run < kRuns; ++run) {
        plain.push_back(PlainCreate(*db));
        auto start = Clock::now();
        auto reply = Check(ask(first_request), "first");
        // The tag and count of the last run name the report that every later request reads.
        tag = reply.extra["rpttag"];
        count = reply.extra["rptcount"];
        const std::string text = PageReply(reply);
        first.push_back(Ms(Clock::now() - start));
        first_bytes = text.size();
        // Fewer than 20 rows are expected only when the report holds fewer than 20.
        if (util::Json::parse(text)["data"].size() != static_cast<size_t>(std::min<int64_t>(count, 20)))
            Die("first request did not answer its 20 rows");
    }

    // A later page: the last 20 rows, as the request with the highest offset reads them, up to the reply
    // text the page receives.
    const util::Json page_request = {{"rpttag", tag}, {"offset", count - 20}, {"limit", 20}};
    std::vector<double> page;
    for (int run = 0; run < 200; ++run) {
        auto start = Clock::now();
        auto reply = Check(ask(page_request), "page");
        const std::string text = PageReply(reply);
        page.push_back(Ms(Clock::now() - start));
        if (util::Json::parse(text)["data"].size() != 20) Die("page did not answer 20 rows");
    }

    // Every row in chunks of 5,000, as an export of the whole report asks for them.
    constexpr int64_t kChunk = 5000;
    auto start = Clock::now();
    size_t all_bytes = 0;
    // With 100,000 rows this asks 20 chunks, at offsets 0, 5,000, up to 95,000; the last chunk may
    // hold fewer rows.
    for (int64_t offset = 0; offset < count; offset += kChunk) {
        auto reply = Check(ask({{"rpttag", tag}, {"offset", offset}, {"limit", kChunk}}), "chunk");
        all_bytes += PageReply(reply).size();
    }
    const double all_ms = Ms(Clock::now() - start);

    // Rows to JSON alone, on the same rows of the built report: through the tree and written directly.
    const std::string table = "\"_rt_" + tag + "\"";
    const std::string range = "select * from " + table + " where rptid > 0 and rptid <= " + std::to_string(kChunk);
    std::vector<double> tree_us, text_us, step_us;
    for (int run = 0; run < kRuns; ++run) {
        // One connection serves all three measurements of a run.
        auto conn = Check(db->Acquire(), "acquire");
        // The database's share: the same rows stepped through, every column read as text.
        auto t0 = Clock::now();
        {
            auto st = Check(conn.Prepare(range), "prepare");
            size_t bytes = 0, n = 0;
            while (Check(st.Step(), "step")) {
                for (int i = 0; i < st.ColumnCount(); ++i) bytes += st.TextView(i).size();
                ++n;
            }
            if (bytes == 0) Die("no rows to step");
            // Milliseconds × 1000 / rows gives microseconds per row.
            step_us.push_back(Ms(Clock::now() - t0) * 1000 / static_cast<double>(n));
        }
        t0 = Clock::now();
        auto tree = Check(dbutil::QueryJson(conn, range), "tree");
        // The dump is inside the tree's timing, so both ways are measured up to JSON text; the
        // text is compared with it afterwards and must match byte for byte.
        std::string dumped = tree.dump(-1, ' ', true, util::Json::error_handler_t::replace);
        tree_us.push_back(Ms(Clock::now() - t0) * 1000 / static_cast<double>(tree.size()));
        t0 = Clock::now();
        auto text = Check(dbutil::QueryJsonText(conn, range), "text");
        // tree.size() is the row count, so both per-row figures divide by the same number.
        text_us.push_back(Ms(Clock::now() - t0) * 1000 / static_cast<double>(tree.size()));
        if (text != dumped) Die("the two ways to JSON differ");
    }

    const double plain_ms = Median(plain), first_ms = Median(first), page_ms = Median(page);
    std::printf("report_list benchmark: %lld report rows (%d goods rows, 1 in 10 with a SKU row)\n",
                static_cast<long long>(count), rows);
    std::printf("plain create-table-as-select with row_number():  %9.1f ms (median of %d)\n", plain_ms, kRuns);
    std::printf("first request (build, index, first 20 rows, reply text): %9.1f ms (median of %d; %zu bytes)\n",
                first_ms, kRuns, first_bytes);
    std::printf("later page (last 20 rows) up to the reply text:  %9.3f ms (median of %zu; max %.3f)\n", page_ms,
                page.size(), *std::max_element(page.begin(), page.end()));
    std::printf("every row in chunks of %lld, reply texts:       %9.1f ms (%zu bytes)\n",
                static_cast<long long>(kChunk), all_ms, all_bytes);
    std::printf(
        "rows to JSON per row: through the tree %.2f us, written directly %.2f us (medians); the rows "
        "stepped and read alone %.2f us\n",
        Median(tree_us), Median(text_us), Median(step_us));
    // The bars are only printed beside the values; the program returns 0 whenever it gets this
    // far.
    std::printf("ratio first request / plain create: %.2f (bar 1.5)\n", first_ms / plain_ms);
    std::printf("later page: %.3f ms (bar 1 ms)\n", page_ms);

    // The path override is cleared and the database released before its folder is removed.
    dbutil::SetLocalDBPathForTesting("");
    db.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
