#pragma once
// Goods search tasks: a keyword search (type 0) or a shop search (type 1) on one platform. Their list,
// the single-task operations of the web UI, the run state the collector reports, and the clearing of a
// task's collected goods rows.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/dbutil/database.h"
#include "services/service_result.h"
#include "util/error.h"
#include "util/json.h"

namespace services {

inline constexpr const char* kTaskNameEmpty = "任务名称不能为空";
inline constexpr const char* kPlatformEmpty = "电商平台不能为空";
inline constexpr const char* kSearchUrlEmpty = "搜索链接不能为空";
inline constexpr const char* kMaxPageTooSmall = "最大页码不能小于0";
inline constexpr const char* kTaskNameTaken = "任务名称不能重复";

// "goods_task.list": the user's goods tasks, newest first, through a report table.
ServiceReply LocalApiCommonQueryListGoodsTask(const std::string& user_id, const std::string& api,
                                              const util::Json& request);

// "goods_task.get": the task data object of any task id; data null when there is none.
ServiceReply LocalApiGetGoodsTask(const std::string& user_id, const std::string& api, const std::string& id);

// "goods_task.add": a new task of this user from the data object's writable keys (narrowed to fields
// when that is not empty). data is the task data object when return_data is set, else {id}; nothing
// (data null) when no writable key is selected.
ServiceReply LocalApiAddGoodsTask(const std::string& user_id, const std::string& api,
                                  const std::vector<std::string>& fields, const util::Json& data, bool return_data);

// "goods_task.set": writes the selected writable keys (never type) of any task id, as they came, and
// stamps updated_at. data as for add.
ServiceReply LocalApiSetGoodsTask(const std::string& user_id, const std::string& api, const std::string& id,
                                  const std::vector<std::string>& fields, const util::Json& data, bool return_data);

// "goods_task.del": deletes the task with its goods and goods-SKU rows, in one transaction; its page
// requests still waiting in the queue go too.
ServiceReply LocalApiDelGoodsTask(const std::string& user_id, const std::string& api, const std::string& id);

// The task data object: the task's columns with the names of its platform, sort rule, state and run
// state, and fetch_sku_state_name when it collects SKUs. Null when there is no such task.
util::Result<util::Json> LocalGoodsTaskGetData(dbutil::Database& db, const std::string& id);

// A run state reported by the collector: sets run_state, errmsg and finished_pages; run state 1 also
// stamps start_at and clears finished_at, run states 2 and 3 stamp finished_at.
util::Status LocalGoodsTaskRunStateUpdate(const std::string& task_id, int64_t run_state, const std::string& errmsg);

// "task_result.clear": deletes the task's goods rows, goods-SKU rows and SKU result rows, all or none.
// The task row itself stays as it is.
util::Status LocalTaskResultClear(const std::string& task_id);

// The number of distinct result pages stored for a goods task (its finished page count).
util::Result<int64_t> CountGoodsTaskPages(dbutil::Connection& conn, const std::string& task_id);

// Brings a goods task's finished_pages up to date with the distinct pages stored, in one statement (so
// it can run inside the caller's transaction).
util::Status RefreshGoodsTaskFinishedPages(dbutil::Connection& conn, const std::string& task_id);

// Creates, when missing, the index on a goods row's task and page that finished-page counting reads.
util::Status EnsureGoodsPageIndex(dbutil::Connection& conn);

// Keeps a goods task's finished_pages (the distinct pages among its goods rows) up to date while one
// batch of its rows is stored, at the same cost for the first page of a task and the thousandth: only
// the batch's own pages are looked up (through the task-and-page index), never the task's other rows.
// Use inside the batch's write transaction: Start before the first row is inserted (after any
// clearing), Note each row's page before inserting that row, Finish after the last row.
//
// The count it adds to is the one the previous batch or run-state report left, which is exact; a
// task without stored rows (after its results were cleared) starts again from the batch's pages.
class FinishedPagesCounter {
  public:
    static util::Result<FinishedPagesCounter> Start(dbutil::Connection& conn, const std::string& task_id);
    util::Status Note(int64_t page);
    util::Status Finish();

  private:
    FinishedPagesCounter(dbutil::Connection& conn, std::string task_id, bool had_rows)
        : conn_(&conn), task_id_(std::move(task_id)), had_rows_(had_rows) {}

    dbutil::Connection* conn_;
    std::string task_id_;
    bool had_rows_;                            // the task had goods rows before this batch
    std::set<int64_t> pages_;                  // the batch's pages so far
    int64_t new_pages_ = 0;                    // of those, pages the task had no row of before
    std::optional<dbutil::Statement> stored_;  // "is a row of this page stored", prepared on first use
};

}  // namespace services
