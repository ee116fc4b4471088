#pragma once
// What the browser collector delivers for one item (product link) of a SKU task or a comment task:
// storing each batch in one transaction, listing the stored rows, and clearing a task's results.

#include <string>

#include "services/service_result.h"
#include "services/task_queue.h"
#include "util/error.h"
#include "util/json.h"

namespace services {

// The errors of a batch whose item no longer exists (its task was edited or deleted meanwhile):
// nothing of it is stored.
inline constexpr const char* kSkuTaskItemMissing = "SKU任务的商品链接不存在或已删除，采集结果未保存";
inline constexpr const char* kCommentTaskItemMissing = "评价任务的商品链接不存在或已删除，采集结果未保存";

// Stores the SKU rows collected for the SKU task item sti_id for the current user; datas is the
// collector's list of rows (anything but a list stores none). On success gives the item_id of the
// batch's last row (empty for an empty batch or when that row has none). The first batch after a
// re-run's request for the item went out replaces the item's earlier rows, in the same transaction;
// later batches add to them (see ExecTaskEnqueue for when a request is out).
util::Result<std::string> LocalSkuTaskResultPatchAdd(const std::string& sti_id, const util::Json& datas);

// Stores the reviews collected for the comment task item cti_id for the current user; replaces as the
// SKU batch does.
util::Status LocalCommentTaskResultPatchAdd(const std::string& cti_id, const util::Json& datas);

// Delete every result row of the task, whoever's it is; a task without results is no error.
util::Status LocalSkuTaskResultClear(const std::string& task_id);
util::Status LocalCommentTaskResultClear(const std::string& task_id);

// "sku_task_result.list" and "comment_task_result.list": the user's SKU or review rows of existing tasks
// and items, oldest first, through a report table. Filter keys: task_name, task_id, item_url (the link
// of the item a row was collected for), created_begin, created_end, platforms.
ServiceReply LocalApiCommonQueryListSkuTaskResult(const std::string& user_id, const std::string& api,
                                                  const util::Json& request);
ServiceReply LocalApiCommonQueryListCommentTaskResult(const std::string& user_id, const std::string& api,
                                                      const util::Json& request);

}  // namespace services
