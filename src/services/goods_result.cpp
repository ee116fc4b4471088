#include "services/goods_result.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "common/dbutil/local_db.h"
#include "common/dbutil/records.h"
#include "dbmodel/tables.h"
#include "services/collected_row.h"
#include "services/goods_task.h"
#include "services/remote_client.h"
#include "services/shop_link_task.h"
#include "util/uuid.h"

namespace services {

namespace {

// ShopLinkHandOverOverride: the receiver a test set for stored batches' shop links, empty for the
// background resolution. Guarded by ShopLinkHandOverLock.
std::mutex ShopLinkHandOverLock;
ShopLinkHandOver ShopLinkHandOverOverride;

void HandOverShopLinks(std::shared_ptr<dbutil::Database> db, ShopLinkMap links, std::string cookie,
                       std::string user_agent) {
    ShopLinkHandOver hand_over;
    {
        std::lock_guard lock(ShopLinkHandOverLock);
        hand_over = ShopLinkHandOverOverride;
    }
    if (hand_over) {
        hand_over(std::move(db), std::move(links), std::move(cookie), std::move(user_agent));
        return;
    }
    StartShopLinkTask(std::move(db), std::move(links), std::move(cookie), std::move(user_agent));
}

// Gives every goods row whose platform is still empty (of any batch, task or user) the platform,
// keywords and type of its task; rows whose task does not exist keep their empty values. The "+" keeps
// the planner on the platform index, so only the rows still waiting are visited, never a task's rows.
constexpr const char* kBackFillSql =
    "update task_result_goods set platform=b.platform,keywords=b.keywords,task_type=b.type from goods_task b "
    "where task_result_goods.platform='' and +task_result_goods.task_id=b.id";

dbmodel::TaskResultGoods GoodsRow(const CollectedRow& row, const std::string& task_id, const std::string& user_id) {
    dbmodel::TaskResultGoods rec;
    rec.id = util::NewOrderedUUID();
    rec.auction_url = row.Text("auction_url");
    rec.pic_path = row.Text("pic_path");
    rec.title = row.Text("title");
    rec.item_id = row.Text("item_id");
    rec.sku_id = row.Text("sku_id");
    rec.nick = row.Text("nick");
    rec.price = row.Price();
    rec.sprice = row.Float("sprice");
    rec.price_with_rate = row.PriceWithRate();
    rec.shop_id = row.Text("shop_id");
    rec.shop_url = row.Text("shop_url");
    rec.shop_title = row.Text("shop_title");
    rec.shop_logo = row.Text("shop_logo");
    rec.chat_url = row.Text("chat_url");
    rec.real_sales = row.Text("real_sales");
    rec.procity = row.Text("procity");
    rec.task_id = task_id;
    rec.page = row.Int("page");
    rec.cuserid = user_id;
    rec.sku_cate1 = row.Text("sku_cate1");
    rec.sku_cate2 = row.Text("sku_cate2");
    return rec;
}

dbmodel::TaskResultGoodsSku GoodsSkuRow(const CollectedRow& row, const dbmodel::TaskResultGoods& parent,
                                        const std::string& user_id) {
    auto or_parent = [](std::string own, const std::string& inherited) { return own.empty() ? inherited : own; };
    dbmodel::TaskResultGoodsSku rec;
    rec.id = util::NewOrderedUUID();
    rec.trg_id = parent.id;
    rec.platform = or_parent(row.Text("platform"), parent.platform);
    rec.auction_url = row.Text("auction_url");
    rec.pic_path = row.Text("pic_path");
    rec.title = row.Text("title");
    rec.item_id = row.Text("item_id");
    rec.sku_id = row.Text("sku_id");
    rec.sku_cate1 = row.Text("sku_cate1");
    rec.sku_cate2 = row.Text("sku_cate2");
    rec.nick = row.Text("nick");
    rec.price = row.Price();
    rec.sprice = row.Float("sprice");
    rec.price_with_rate = row.PriceWithRate();
    rec.shop_id = or_parent(row.Text("shop_id"), parent.shop_id);
    rec.shop_url = or_parent(row.Text("shop_url"), parent.shop_url);
    rec.shop_title = or_parent(row.ShopTitle(), parent.shop_title);
    rec.shop_logo = parent.shop_logo;
    rec.chat_url = parent.chat_url;
    rec.real_sales = row.Text("real_sales");
    rec.procity = row.Text("procity");
    rec.coupon_info = row.Text("coupon_info");
    rec.active_info = row.Text("active_info");
    rec.task_id = parent.task_id;
    rec.task_type = parent.task_type;
    rec.cuserid = user_id;
    return rec;
}

}  // namespace

void SetShopLinkHandOverForTesting(ShopLinkHandOver hand_over) {
    std::lock_guard lock(ShopLinkHandOverLock);
    ShopLinkHandOverOverride = std::move(hand_over);
}

util::Status LocalTaskResultGoodsPatchAdd(const std::string& task_id, const util::Json& datas, bool clear_first,
                                          const std::string& cookie, const std::string& user_agent) {
    auto user_id = GetUserId(true);
    if (!user_id) return std::unexpected(user_id.error());
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());

    ShopLinkMap links;
    auto store = [&](dbutil::Connection& conn) -> util::Status {
        if (clear_first) {
            if (auto st = conn.Exec("delete from task_result_goods where task_id=?", {task_id}); !st) return st;
            if (auto st = conn.Exec("delete from task_result_goods_sku where task_id=?", {task_id}); !st) return st;
        }
        // The task's platform, keywords and type go into the rows as they are inserted, which spares the
        // back-fill from rewriting (and re-indexing) every row of the batch; the back-fill then only
        // reaches rows that earlier batches left without platform.
        auto task = dbutil::FindRecord<dbmodel::GoodsTask>(conn, "id = ?", {task_id});
        if (!task) return std::unexpected(task.error());
        std::optional<FinishedPagesCounter> pages;
        if (*task) {
            // A no-op once the index exists; a file from before it, or one a migration rebuilt, gets it
            // back with its next batch.
            if (auto st = EnsureGoodsPageIndex(conn); !st) return st;
            auto counter = FinishedPagesCounter::Start(conn, task_id);
            if (!counter) return std::unexpected(counter.error());
            pages.emplace(std::move(*counter));
        }
        dbutil::Inserter<dbmodel::TaskResultGoods> inserter(conn);
        for (const util::Json& element : BatchRows(datas)) {
            CollectedRow row(element);
            dbmodel::TaskResultGoods rec = GoodsRow(row, task_id, *user_id);
            if (*task) {
                rec.platform = (*task)->platform;
                rec.keywords = (*task)->keywords;
                rec.task_type = (*task)->type;
                if (auto st = pages->Note(rec.page); !st) return st;
            }
            if (auto st = inserter.Insert(rec); !st) return st;
            links.emplace(std::move(rec.id), std::move(rec.shop_url));
        }
        if (auto st = conn.Exec(kBackFillSql); !st) return st;
        // Without a task row there is no page count to keep.
        return pages ? pages->Finish() : util::Status{};
    };
    // A first page's clear of a task's earlier rows commits with the page's rows and may take seconds: that
    // batch runs as a long turn, which the batches of other tasks wait out.
    auto stored = clear_first ? (*db)->TransactLong(store) : (*db)->Transact(store);
    if (!stored) return stored;

    HandOverShopLinks(std::move(*db), std::move(links), cookie, user_agent);
    return {};
}

util::Status LocalTaskResultGoodsSkuPatchAdd(const std::string& trg_id, const util::Json& datas) {
    auto user_id = GetUserId(true);
    if (!user_id) return std::unexpected(user_id.error());
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());

    return (*db)->Transact([&](dbutil::Connection& conn) -> util::Status {
        // Read under the write lock, so the goods row cannot be deleted between this check and the inserts.
        auto parent = dbutil::FindRecord<dbmodel::TaskResultGoods>(conn, "id = ?", {trg_id});
        if (!parent) return std::unexpected(parent.error());
        if (!*parent) return util::Fail(kGoodsRowMissing);
        dbutil::Inserter<dbmodel::TaskResultGoodsSku> inserter(conn);
        for (const util::Json& element : BatchRows(datas)) {
            CollectedRow row(element);
            if (auto st = inserter.Insert(GoodsSkuRow(row, **parent, *user_id)); !st) return st;
        }
        return util::Status{};
    });
}

ServiceReply LocalApiTaskResultGoodsDelSku(const std::string& /*user_id*/, const std::string& /*api*/,
                                           const std::vector<std::string>& ids) {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    auto deleted = (*db)->Transact([&](dbutil::Connection& conn) -> util::Status {
        // The ids go in as parameters, a bounded number per statement.
        constexpr size_t kChunk = 500;
        for (size_t start = 0; start < ids.size(); start += kChunk) {
            size_t end = std::min(ids.size(), start + kChunk);
            std::string sql = "delete from task_result_goods_sku where trg_id in (";
            dbutil::Params params;
            for (size_t i = start; i < end; ++i) {
                sql += i == start ? "?" : ",?";
                params.emplace_back(ids[i]);
            }
            sql += ")";
            if (auto st = conn.Exec(sql, params); !st) return st;
        }
        return util::Status{};
    });
    if (!deleted) return std::unexpected(deleted.error());
    return ServiceResult{};
}

util::Result<util::Json> LocalApiTaskResultGoodsSkuStatePatchGet(const std::string& /*user_id*/,
                                                                 const std::string& /*api*/,
                                                                 const std::vector<std::string>& ids) {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    auto conn = (*db)->Acquire();
    if (!conn) return std::unexpected(conn.error());

    util::Json answer = util::Json::object();
    for (const std::string& id : ids) answer[id] = false;

    // The ids go in as parameters, a bounded number per statement.
    constexpr size_t kChunk = 500;
    for (size_t start = 0; start < ids.size(); start += kChunk) {
        size_t end = std::min(ids.size(), start + kChunk);
        std::string sql = "select a.id from task_result_goods a where a.id in (";
        dbutil::Params params;
        for (size_t i = start; i < end; ++i) {
            sql += i == start ? "?" : ",?";
            params.emplace_back(ids[i]);
        }
        sql += ") and exists(select 1 from task_result_goods_sku b where b.trg_id=a.id)";
        auto st = conn->Prepare(sql);
        if (!st) return std::unexpected(st.error());
        st->BindAll(params);
        for (;;) {
            auto row = st->Step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            answer[st->Text(0)] = true;
        }
    }
    return answer;
}

}  // namespace services
