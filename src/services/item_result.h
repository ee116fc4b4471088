#pragma once
// Storing what the browser collector delivers for one item (product link) of a SKU task or a comment
// task, each batch in one transaction, and clearing a task's results.

#include <string>

#include "util/error.h"
#include "util/json.h"

namespace services {

// The errors of a batch whose item no longer exists (its task was edited or deleted meanwhile):
// nothing of it is stored.
inline constexpr const char* kSkuTaskItemMissing = "SKU任务的商品链接不存在或已删除，采集结果未保存";
inline constexpr const char* kCommentTaskItemMissing = "评价任务的商品链接不存在或已删除，采集结果未保存";

// Stores the SKU rows collected for the SKU task item sti_id for the current user; datas is the
// collector's list of rows (anything but a list stores none). On success gives the item_id of the
// batch's last row (empty for an empty batch or when that row has none).
util::Result<std::string> LocalSkuTaskResultPatchAdd(const std::string& sti_id, const util::Json& datas);

// Stores the reviews collected for the comment task item cti_id for the current user.
util::Status LocalCommentTaskResultPatchAdd(const std::string& cti_id, const util::Json& datas);

// Delete every result row of the task, whoever's it is; a task without results is no error.
util::Status LocalSkuTaskResultClear(const std::string& task_id);
util::Status LocalCommentTaskResultClear(const std::string& task_id);

}  // namespace services
