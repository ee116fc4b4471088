#pragma once
// Comment tasks: lists of product page links whose reviews the collector gathers, one item at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "common/dbutil/database.h"
#include "services/service_result.h"
#include "util/error.h"
#include "util/json.h"

namespace services {

// "comment_task.list": the user's comment tasks, newest first, paged through a report table; filter keys name,
// id, item_url (matched through the task's items), created_begin, created_end, platforms, run_states.
ServiceReply LocalApiCommonQueryListCommentTask(const std::string& user_id, const std::string& api,
                                                const util::Json& request);

// "comment_task.get": the task data object, null when no task has the id.
ServiceReply LocalApiGetCommentTask(const std::string& user_id, const std::string& api, const std::string& id);

// "comment_task.add": a new task of the user with its items.
ServiceReply LocalApiAddCommentTask(const std::string& user_id, const std::string& api,
                                    const std::vector<std::string>& fields, const util::Json& data, bool return_data);

// "comment_task.set": edits the task, discarding its results and re-creating its items.
ServiceReply LocalApiSetCommentTask(const std::string& user_id, const std::string& api, const std::string& id,
                                    const std::vector<std::string>& fields, const util::Json& data, bool return_data);

// "comment_task.del": the task with its items and results.
ServiceReply LocalApiDelCommentTask(const std::string& user_id, const std::string& api, const std::string& id);

// The task data object on the handle given; null when no task has the id.
util::Result<util::Json> LocalCommentTaskGetData(dbutil::Database& db, const std::string& id);

// The run state the collector reports for one item (its comment_task_item id), written to the item's task.
util::Status LocalCommentTaskRunStateUpdate(const std::string& item_id, int64_t run_state, const std::string& errmsg);

}  // namespace services
