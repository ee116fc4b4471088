#include "services/item_result.h"

#include <utility>

#include "common/dbutil/chunked_delete.h"
#include "common/dbutil/local_db.h"
#include "common/dbutil/records.h"
#include "dbmodel/tables.h"
#include "services/collected_row.h"
#include "services/remote_client.h"
#include "util/convert.h"
#include "util/uuid.h"

namespace services {

namespace {

// The product and shop columns that SKU and review rows share.
template <class R>
void FillProductColumns(R& rec, const CollectedRow& row) {
    rec.platform = row.Text("platform");
    rec.shop_id = row.Text("shop_id");
    rec.shop_url = row.Text("shop_url");
    rec.shop_title = row.ShopTitle();
    rec.item_id = row.Text("item_id");
    rec.auction_url = row.Text("auction_url");
    rec.pic_path = row.Text("pic_path");
    rec.title = row.Text("title");
    rec.nick = row.Text("nick");
    rec.real_sales = row.Text("real_sales");
    rec.procity = row.Text("procity");
    rec.coupon_info = row.Text("coupon_info");
    rec.active_info = row.Text("active_info");
    rec.sku_id = row.Text("sku_id");
    rec.sku_cate1 = row.Text("sku_cate1");
    rec.sku_cate2 = row.Text("sku_cate2");
    rec.price = row.Price();
    rec.sprice = row.Float("sprice");
    rec.price_with_rate = row.PriceWithRate();
}

dbmodel::SkuTaskResult SkuRow(const CollectedRow& row, const dbmodel::SkuTaskItem& item, const std::string& user_id) {
    dbmodel::SkuTaskResult rec;
    rec.id = util::NewOrderedUUID();
    rec.sti_id = item.id;
    rec.task_id = item.task_id;
    rec.cuserid = user_id;
    FillProductColumns(rec, row);
    return rec;
}

dbmodel::CommentTaskResult CommentRow(const CollectedRow& row, const dbmodel::CommentTaskItem& item,
                                      const std::string& user_id) {
    dbmodel::CommentTaskResult rec;
    rec.id = util::NewOrderedUUID();
    rec.cti_id = item.id;
    rec.task_id = item.task_id;
    rec.cuserid = user_id;
    FillProductColumns(rec, row);
    rec.user_name = row.Text("user_name");
    rec.release_date = row.Text("release_date");
    rec.sku_title = row.Text("sku_title");
    rec.like_count = row.Int("like_count");
    rec.content = row.Text("content");
    rec.append_content = row.Text("append_content");
    rec.image_urls = row.JoinedTexts("image_urls");
    rec.append_image_urls = row.JoinedTexts("append_image_urls");
    rec.reply = row.Text("reply");
    return rec;
}

// What differs between storing a SKU batch and a review batch.
struct ItemKind {
    RequestTarget target;              // how the item's page requests are followed
    const char* delete_item_rows_sql;  // the rows of one item
    const char* missing_text;
};

// One batch of an item: the current user, then in one transaction the item (read under the write
// lock, so it cannot be deleted before the rows are in), the item's earlier rows when this is the
// first batch after a re-run's request went out for it, and one insert per row. on_row sees each
// stored record.
template <class Item, class Result, class MakeRow, class OnRow>
util::Status StoreItemBatch(const ItemKind& kind, const std::string& item_id, const util::Json& datas, MakeRow make_row,
                            OnRow on_row) {
    auto user_id = GetUserId(true);
    if (!user_id) return std::unexpected(user_id.error());
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    // Whether a re-run's request that is being written for the item went out decides what this batch
    // does: it waits for that, outside the writer turn.
    WaitItemRequestWritten(kind.target, item_id);
    // The replacement this batch took (0: none): given back when the batch is not stored, so that the
    // next batch replaces instead. Taken and (but after a failed commit) given back under the write
    // lock, so that a batch of the same item on another connection finds it either taken or back.
    uint64_t replacing = 0;
    auto store = [&](dbutil::Connection& conn) -> util::Status {
        auto item = dbutil::FindRecord<Item>(conn, "id = ?", {item_id});
        if (!item) return std::unexpected(item.error());
        if (!*item) return util::Fail(kind.missing_text);
        replacing = TakeItemReplacement(kind.target, item_id);
        if (replacing != 0) {
            if (auto st = conn.Exec(kind.delete_item_rows_sql, {item_id}); !st) return st;
        }
        dbutil::Inserter<Result> inserter(conn);
        for (const util::Json& element : BatchRows(datas)) {
            CollectedRow row(element);
            Result rec = make_row(row, **item, *user_id);
            if (auto st = inserter.Insert(rec); !st) return st;
            on_row(rec);
        }
        return util::Status{};
    };
    auto stored = (*db)->Transact([&](dbutil::Connection& conn) -> util::Status {
        auto st = store(conn);
        if (!st && replacing != 0) {
            GiveBackItemReplacement(kind.target, item_id, replacing);
            replacing = 0;
        }
        return st;
    });
    if (!stored && replacing != 0) GiveBackItemReplacement(kind.target, item_id, replacing);  // the commit failed
    return stored;
}

const ItemKind kSkuKind{RequestTarget::kSkuItem, "delete from sku_task_result where sti_id=?", kSkuTaskItemMissing};
const ItemKind kCommentKind{RequestTarget::kCommentItem, "delete from comment_task_result where cti_id=?",
                            kCommentTaskItemMissing};

// In chunks that let other writers in between: a task of many results would otherwise hold the writer
// for seconds.
util::Status ClearResults(const char* table, const std::string& task_id) {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());
    return dbutil::DeleteInChunks(**db, table, "task_id", task_id);
}

}  // namespace

util::Result<std::string> LocalSkuTaskResultPatchAdd(const std::string& sti_id, const util::Json& datas) {
    std::string last_item_id;
    auto st = StoreItemBatch<dbmodel::SkuTaskItem, dbmodel::SkuTaskResult>(
        kSkuKind, sti_id, datas, SkuRow, [&](const dbmodel::SkuTaskResult& rec) { last_item_id = rec.item_id; });
    if (!st) return std::unexpected(st.error());
    return last_item_id;
}

util::Status LocalCommentTaskResultPatchAdd(const std::string& cti_id, const util::Json& datas) {
    return StoreItemBatch<dbmodel::CommentTaskItem, dbmodel::CommentTaskResult>(
        kCommentKind, cti_id, datas, CommentRow, [](const dbmodel::CommentTaskResult&) {});
}

util::Status LocalSkuTaskResultClear(const std::string& task_id) {
    return ClearResults("sku_task_result", task_id);
}

util::Status LocalCommentTaskResultClear(const std::string& task_id) {
    return ClearResults("comment_task_result", task_id);
}

}  // namespace services
