#pragma once
// What the browser collector delivers for goods search tasks: storing a page of goods rows, or the SKU
// rows of one goods row, each batch in one transaction; which goods rows already have SKU rows; and the
// lists of the stored rows.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/dbutil/database.h"
#include "services/service_result.h"
#include "util/error.h"
#include "util/json.h"

namespace services {

// The error of a SKU batch whose goods row no longer exists: nothing of it is stored.
inline constexpr const char* kGoodsRowMissing = "商品采集结果不存在或已删除，SKU数据未保存";

// Stores one page of goods rows of the goods task task_id for the current user. datas is the
// collector's list of rows (anything but a list stores none). clear_first deletes the task's earlier
// goods and goods-SKU rows in the same transaction (the first page of a run). The rows get the task's
// platform, keywords and type, and the task's finished page count is brought up to date. After the
// commit the rows' shop links are handed, with the cookie and user agent, to the background shop-link
// resolution. Nothing is stored when any step fails.
util::Status LocalTaskResultGoodsPatchAdd(const std::string& task_id, const util::Json& datas, bool clear_first,
                                          const std::string& cookie, const std::string& user_agent);

// Stores the SKU rows of the goods row trg_id for the current user; shop values the rows lack, the task
// and the task type come from the goods row. Fails with kGoodsRowMissing when that row does not exist.
util::Status LocalTaskResultGoodsSkuPatchAdd(const std::string& trg_id, const util::Json& datas);

// For each id: whether the goods row with that id has at least one SKU row (false for unknown ids).
// user_id and api are those of every local API operation; no user restriction applies.
util::Result<util::Json> LocalApiTaskResultGoodsSkuStatePatchGet(const std::string& user_id, const std::string& api,
                                                                 const std::vector<std::string>& ids);

// "task_result_goods.del_sku": deletes the goods-SKU rows of the goods rows with these ids, all in one
// transaction, so the rows count as not collected again. Ids without goods row or SKU rows are no error.
// user_id and api are those of every local API operation; like the other deletions it acts on any id.
// data and extra are null.
ServiceReply LocalApiTaskResultGoodsDelSku(const std::string& user_id, const std::string& api,
                                           const std::vector<std::string>& ids);

// "task_result_goods.list": the user's goods rows, oldest first, through a report table, each with its
// task's name and page-opening mode and whether it had SKU rows when the report was built. Filter keys:
// task_type ("0" or "1"), item_id, shop_id, id, keywords, task_name, task_id, search_url, created_begin,
// created_end, platforms, sku_states (one of "0" and "1").
ServiceReply LocalApiCommonQueryListTaskResultGoods(const std::string& user_id, const std::string& api,
                                                    const util::Json& request);

// "task_result_goods_sku.list": the user's goods-SKU rows, oldest first, through a report table. Filter
// keys: task_type, item_id, shop_id, trg_id, keywords (the task's), task_name, task_id, search_url,
// created_begin, created_end, platforms.
ServiceReply LocalApiCommonQueryListTaskResultGoodsSku(const std::string& user_id, const std::string& api,
                                                       const util::Json& request);

// Where a stored goods batch's shop links go (goods row id -> shop_url as stored, one entry per row).
using ShopLinkHandOver = std::function<void(std::shared_ptr<dbutil::Database> db, std::map<std::string, std::string>,
                                            std::string cookie, std::string user_agent)>;
// For tests: receives the shop links of every later stored batch instead of the background resolution;
// an empty function restores it.
void SetShopLinkHandOverForTesting(ShopLinkHandOver hand_over);

}  // namespace services
