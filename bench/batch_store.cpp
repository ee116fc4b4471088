// Stores goods batches through the batch store and, for comparison, inserts the same rows with a plain
// prepared INSERT in one transaction per batch, on the same database file, and prints both rates and
// their ratio (batch store over plain insert).
//
//   batch_store [total rows per run, default 20000]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/dbutil/local_db.h"
#include "common/dbutil/records.h"
#include "dbmodel/tables.h"
#include "services/goods_result.h"
#include "services/remote_client.h"
#include "util/convert.h"
#include "util/uuid.h"

namespace {

using Clock = std::chrono::steady_clock;
using util::Json;

constexpr const char* kUserId = "bench-user";
// A task gathers at most this many rows: 100 result pages of 50 rows, the most a platform's search
// offers. Each batch store brings its task's finished page count up to date, which reads the task's rows.
constexpr size_t kRowsPerTask = 5000;

// Maps a row's index to the id of the task it belongs to: rows 0 to 4999 go to task 0, rows 5000
// to 9999 to task 1, and so on. For example, row 7342 gives 7342 / 5000 = 1, printed as 31 zeros
// and then a 1. The buffer holds 32 hex digits plus the terminating NUL.
std::string TaskId(size_t row) {
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", row / kRowsPerTask);
    return id;
}

// Any failure ends the whole benchmark with exit status 1, so a round never reports a rate for
// rows that were not all stored.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "batch_store: %s\n", what.c_str());
    std::exit(1);
}

// Rows shaped like a search result page's, each a little different.
Json MakeRows(int n) {
    // The page number runs across all rows, not per task: row 49 is on page 1, row 50 on page 2,
    // and row 4999 on page 100. Every third row has price_with_rate 0, and every fourth row's
    // shop_url is a redirect link rather than the shop's own address.
    Json rows = Json::array();
    for (int i = 0; i < n; ++i) {
        std::string k = std::to_string(i);
        rows.push_back({
            {"auction_url", "https://item.example.com/item.htm?id=6" + k},
            {"pic_path", "https://img.example.com/bao/uploaded/i" + k + ".jpg"},
            {"title", "商品标题 " + k + " 夏季新款 纯棉 短袖 T恤 男女同款"},
            {"item_id", "6" + k},
            {"sku_id", ""},
            {"nick", "店铺掌柜" + std::to_string(i % 97)},
            {"price", 19.9 + i % 50},
            {"price_with_rate", (i % 3 == 0) ? Json(0) : Json(17.5 + i % 50)},
            {"sprice", "29.90"},
            {"shop_id", std::to_string(100000 + i % 97)},
            {"shop_url", (i % 4 == 0) ? "https://click.example.com/redirect?e=" + k
                                      : "https://shop" + std::to_string(100000 + i % 97) + ".example.com"},
            {"shop_title", "旗舰店" + std::to_string(i % 97)},
            {"real_sales", std::to_string(i * 7 % 10000) + "+人付款"},
            {"procity", "浙江 杭州"},
            {"page", 1 + i / 50},
            {"sku_cate1", ""},
            {"sku_cate2", ""},
        });
    }
    return rows;
}

// Each call opens the local database at the path set in main, so InitLocalDB must have run first.
std::shared_ptr<dbutil::Database> Db() {
    auto db = dbutil::OpenLocalDB();
    if (!db) Die(db.error().message);
    return *db;
}

// Empties only the goods table, so the task rows inserted in main stay in place for every round.
void ClearRows() {
    auto st = Db()->Exec("delete from task_result_goods");
    if (!st) Die(st.error().message);
}

// The plain form: every value already converted, one prepared INSERT bound per row, one transaction
// per batch.
struct PlainRow {
    std::string id, auction_url, pic_path, title, item_id, sku_id, nick, shop_id, shop_url, shop_title, real_sales,
        procity, sku_cate1, sku_cate2;
    double price, sprice, price_with_rate;
    int64_t page;
};

// All conversion happens here, before any timing, so PlainSeconds measures only binding and
// inserting. Each row gets a fresh UUID, so running this again would give different ids.
std::vector<PlainRow> PlainRows(const Json& rows) {
    std::vector<PlainRow> out;
    for (const Json& r : rows) {
        PlainRow p;
        p.id = util::NewUUID();
        p.auction_url = util::ToText(r["auction_url"]);
        p.pic_path = util::ToText(r["pic_path"]);
        p.title = util::ToText(r["title"]);
        p.item_id = util::ToText(r["item_id"]);
        p.sku_id = util::ToText(r["sku_id"]);
        p.nick = util::ToText(r["nick"]);
        p.shop_id = util::ToText(r["shop_id"]);
        p.shop_url = util::ToText(r["shop_url"]);
        p.shop_title = util::ToText(r["shop_title"]);
        p.real_sales = util::ToText(r["real_sales"]);
        p.procity = util::ToText(r["procity"]);
        p.sku_cate1 = util::ToText(r["sku_cate1"]);
        p.sku_cate2 = util::ToText(r["sku_cate2"]);
        p.price = util::ToFloat(r["price"]);
        p.sprice = util::ToFloat(r["sprice"]);
        p.price_with_rate = util::ToFloat(r["price_with_rate"]);
        // A missing discounted price falls back to the list price. Row 0 has price 19.9 and
        // price_with_rate 0, so it stores 19.9; row 1 keeps 18.5.
        if (p.price_with_rate == 0) p.price_with_rate = p.price;
        p.page = util::ToInt(r["page"]);
        out.push_back(std::move(p));
    }
    return out;
}

// 33 columns and 33 placeholders. The BindAll list in PlainSeconds must follow this column order
// exactly.
constexpr const char* kPlainInsert =
    "insert into task_result_goods (id,platform,auction_url,pic_path,brand,title,item_id,sku_id,nick,price,sprice,"
    "price_wap,price_with_rate,shop_id,shop_url,shop_title,shop_logo,chat_url,real_sales,same_count,procity,"
    "coupon_info,active_info,trace_id,task_id,task_type,page,keywords,raw_data_id,cuserid,errmsg,sku_cate1,sku_cate2) "
    "values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// Times every batch back to back on one Database handle. The statement is prepared once per
// transaction, so its cost is paid once per batch.
double PlainSeconds(const std::vector<PlainRow>& rows, size_t batch) {
    auto db = Db();
    auto t0 = Clock::now();
    for (size_t start = 0; start < rows.size(); start += batch) {
        size_t end = std::min(rows.size(), start + batch);
        // A failed Exec returns its error out of the lambda, and Transact then reports that error;
        // a Status with no error lets the batch's transaction complete.
        auto st = db->Transact([&](dbutil::Connection& conn) -> util::Status {
            auto ins = conn.Prepare(kPlainInsert);
            if (!ins) return std::unexpected(ins.error());
            for (size_t i = start; i < end; ++i) {
                const PlainRow& p = rows[i];
                // The values are the converted row plus fixed ones for the columns that MakeRows
                // does not produce. The task id comes from the row's own index, so each row lands
                // in the task that main created for it.
                ins->BindAll({p.id,
                              "taobao",
                              p.auction_url,
                              p.pic_path,
                              "",
                              p.title,
                              p.item_id,
                              p.sku_id,
                              p.nick,
                              p.price,
                              p.sprice,
                              0.0,
                              p.price_with_rate,
                              p.shop_id,
                              p.shop_url,
                              p.shop_title,
                              "",
                              "",
                              p.real_sales,
                              0,
                              p.procity,
                              "",
                              "",
                              "",
                              TaskId(i),
                              0,
                              p.page,
                              "bench",
                              "",
                              kUserId,
                              "",
                              p.sku_cate1,
                              p.sku_cate2});
                if (auto s = ins->Exec(); !s) return s;
            }
            return util::Status{};
        });
        if (!st) Die(st.error().message);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The rows are sliced before the clock starts, so only the store calls are timed. Each slice is
// tagged with the task of its first row. Both batch sizes used by main divide 5000, so no slice
// spans two tasks: with batch 50, the slice starting at 4950 is all task 0, and the one starting
// at 5000 is all task 1.
double StoreSeconds(const Json& rows, size_t batch) {
    std::vector<std::pair<std::string, Json>> batches;
    for (size_t start = 0; start < rows.size(); start += batch) {
        size_t end = std::min(rows.size(), start + batch);
        batches.emplace_back(TaskId(start), Json(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                                 rows.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    auto t0 = Clock::now();
    for (const auto& [task_id, b] : batches) {
        auto st = services::LocalTaskResultGoodsPatchAdd(task_id, b, false, "cookie", "agent");
        if (!st) Die(st.error().message);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int total = argc > 1 ? std::atoi(argv[1]) : 20000;
    // Raises the total to at least one task's worth and rounds it down to whole tasks. For
    // example, 12345 becomes 10000, and 3000 or non-numeric input (atoi gives 0) becomes 5000.
    if (total < 5000) total = 5000;
    total -= total % 5000;

    // The folder name includes the process id, so concurrent runs do not share a database file.
    auto dir = std::filesystem::temp_directory_path() / ("quill_batch_store_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The database path must be set before InitLocalDB, so that Db() and the store both open this
    // file.
    dbutil::SetLocalDBPathForTesting((dir / "quillane.db").string());
    if (auto st = dbutil::InitLocalDB(); !st) Die(st.error().message);
    // Gives the store a signed-in session and user data with the same user id that the plain
    // insert binds as cuserid.
    services::SetZqSession("bench-session");
    {
        std::lock_guard lock(services::AuthDataLock);
        services::AuthData = Json{{"userId", kUserId}};
    }
    // The batch store's hand-over to the shop-link resolution is a no-op here: the resolution runs in
    // the background, long after the store has returned.
    services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});
    // Inserts one task row per 5000 goods rows, with ids from TaskId, so every goods row refers to
    // an existing task. For example, 20000 rows need 4 tasks.
    for (int row = 0; row < total; row += static_cast<int>(kRowsPerTask)) {
        dbmodel::GoodsTask task;
        task.id = TaskId(static_cast<size_t>(row));
        task.platform = "taobao";
        task.name = "bench " + task.id;
        task.keywords = "bench";
        auto conn = Db()->Acquire();
        if (!conn) Die(conn.error().message);
        if (auto st = dbutil::InsertRecord(*conn, task); !st) Die(st.error().message);
    }

    // Both forms get the same rows, and the plain conversion is done once, outside every timed
    // round.
    Json rows = MakeRows(total);
    std::vector<PlainRow> plain = PlainRows(rows);
    std::printf("batch_store: %d rows per run, goods rows of search pages, %zu rows per task, file %s\n", total,
                kRowsPerTask, (dir / "quillane.db").c_str());
    int status = 0;
    for (size_t batch : {size_t{50}, size_t{5000}}) {
        // Three rounds each, alternating, on an emptied table; the best round counts.
        double best_plain = 1e99, best_store = 1e99;
        // Plain and store take turns on an emptied table, so neither always runs on a cold or warm
        // file. The minimum of the three rounds is kept.
        for (int round = 0; round < 3; ++round) {
            ClearRows();
            best_plain = std::min(best_plain, PlainSeconds(plain, batch));
            ClearRows();
            best_store = std::min(best_store, StoreSeconds(rows, batch));
        }
        // A rate is the row count over the best seconds. For example, 20000 rows in 0.5 s gives
        // 40000 rows/s. A ratio of 1 means the store matches the plain insert.
        double plain_rate = total / best_plain, store_rate = total / best_store;
        double ratio = store_rate / plain_rate;
        std::printf("batch %5zu rows: batch store %9.0f rows/s   plain insert %9.0f rows/s   ratio %.2f\n", batch,
                    store_rate, plain_rate, ratio);
        // Only the 5000-row batch is held to the target. Falling short sets the exit status to 1,
        // but the loop still runs the remaining batch sizes.
        if (batch == 5000 && ratio < 0.5) {
            std::printf("  below the target: the batch store should reach at least half the plain rate\n");
            status = 1;
        }
    }
    // Clears the path set for testing before deleting the folder and the database file in it.
    dbutil::SetLocalDBPathForTesting("");
    std::filesystem::remove_all(dir);
    return status;
}
