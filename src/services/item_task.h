#pragma once
// SKU tasks and comment tasks: a name, a platform and a list of product page links (the items), whose
// SKUs or reviews the collector gathers one item at a time. Both kinds behave alike over their own
// tables; the kind picks the tables, which are fixed per kind and never come from input.

#include <cstdint>
#include <string>
#include <vector>

#include "common/dbutil/database.h"
#include "services/service_result.h"
#include "util/error.h"
#include "util/json.h"

namespace services {

enum class ItemTaskKind { Sku, Comment };

// The text of a set on an id that has no task row (the set then changes nothing).
inline constexpr const char* kItemTaskNotFound = "任务不存在";

// The task data object of one task: its columns with platform_name, run_state_name and item_url_maps
// (one {id, url, state} per item in stored order, state 1 once a result names the item; null without
// items). Null when no task has the id. The query runs on the handle given.
util::Result<util::Json> ItemTaskGetData(ItemTaskKind kind, dbutil::Database& db, const std::string& task_id);

// Get: data is the task data object, null for an unknown id.
ServiceReply ItemTaskGet(ItemTaskKind kind, const std::string& task_id);

// Add: a new task of the user with one item per non-empty link. fields names the keys to write (name,
// platform, remark, open_type, item_urls; empty for all); data is the task data object when
// return_data is set, else {"id": new id}. Selecting no key does nothing and returns null data.
ServiceReply ItemTaskAdd(ItemTaskKind kind, const std::string& user_id, const std::vector<std::string>& fields,
                         const util::Json& data, bool return_data);

// Set: writes the selected columns as given, then discards the task's results and re-creates its items
// from the link list, all in one transaction. An id without a task row changes nothing and fails.
ServiceReply ItemTaskSet(ItemTaskKind kind, const std::string& task_id, const std::vector<std::string>& fields,
                         const util::Json& data, bool return_data);

// Delete: the task, its items and its results, in one transaction, then its items' page requests still
// waiting in the queue. An unknown id is no error.
ServiceReply ItemTaskDel(ItemTaskKind kind, const std::string& task_id);

// The run state the collector reports for one item, written to the task that owns the item: run_state
// and errmsg; state 1 also stamps start_at and clears finished_at, states 2 and 3 stamp finished_at.
// An item id that names no item changes nothing.
util::Status ItemTaskRunStateUpdate(ItemTaskKind kind, const std::string& item_id, int64_t run_state,
                                    const std::string& errmsg);

}  // namespace services
