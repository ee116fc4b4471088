// A process of the real storage code for the crash-safety test: it stores batches of every kind (goods,
// goods-SKU, SKU and review rows) and builds goods reports, one after another, until it is killed.
// After each store or build returns it writes one line to file descriptor 3: "<n>" for batch n stored,
// "fail <n> <text>" when one failed (and then ends).
//   crash_store_child <database> <first batch number> <goods task> <goods row> <SKU item> <review item>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/dbutil/local_db.h"
#include "services/goods_result.h"
#include "services/item_result.h"
#include "services/remote_client.h"
#include "util/json.h"

namespace {

using util::Json;

// Rows in each batch; the test expects exactly this many of a batch or none.
constexpr int kRowsPerBatch = 25;

void Say(const std::string& line) {
    std::string text = line + "\n";
    if (write(3, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(2);
}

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: crash_store_child <database> <first> <goods task> <goods row> <sku item> <review item>\n");
        return 2;
    }
    dbutil::SetLocalDBPathForTesting(argv[1]);
    long first = std::atol(argv[2]);
    std::string goods_task = argv[3], goods_row = argv[4], sku_item = argv[5], comment_item = argv[6];
    {
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = "session-of-u1";
        services::AuthData = Json{{"userId", "u1"}};
    }
    services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});
    for (long n = first;; ++n) {
        int kind = static_cast<int>(n % 5);
        util::Status st;
        switch (kind) {
            case 0:
                st = services::LocalTaskResultGoodsPatchAdd(goods_task, Rows(n, kind), false, "", "");
                break;
            case 1:
                st = services::LocalTaskResultGoodsSkuPatchAdd(goods_row, Rows(n, kind));
                break;
            case 2: {
                auto r = services::LocalSkuTaskResultPatchAdd(sku_item, Rows(n, kind));
                if (!r) st = std::unexpected(r.error());
                break;
            }
            case 3:
                st = services::LocalCommentTaskResultPatchAdd(comment_item, Rows(n, kind));
                break;
            default: {
                auto r = services::LocalApiCommonQueryListTaskResultGoods("u1", "task_result_goods.list",
                                                                        {{"reset", true}, {"limit", 10}});
                if (!r) st = std::unexpected(r.error());
                break;
            }
        }
        if (!st) {
            Say("fail " + std::to_string(n) + " " + st.error().message);
            return 1;
        }
        Say(std::to_string(n));
    }
}
