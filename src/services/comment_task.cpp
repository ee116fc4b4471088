#include "services/comment_task.h"

#include "services/item_task.h"

namespace services {

ServiceReply LocalApiGetCommentTask(const std::string&, const std::string&, const std::string& id) {
    return ItemTaskGet(ItemTaskKind::Comment, id);
}

ServiceReply LocalApiAddCommentTask(const std::string& user_id, const std::string&,
                                    const std::vector<std::string>& fields, const util::Json& data, bool return_data) {
    return ItemTaskAdd(ItemTaskKind::Comment, user_id, fields, data, return_data);
}

ServiceReply LocalApiSetCommentTask(const std::string&, const std::string&, const std::string& id,
                                    const std::vector<std::string>& fields, const util::Json& data, bool return_data) {
    return ItemTaskSet(ItemTaskKind::Comment, id, fields, data, return_data);
}

ServiceReply LocalApiDelCommentTask(const std::string&, const std::string&, const std::string& id) {
    return ItemTaskDel(ItemTaskKind::Comment, id);
}

util::Result<util::Json> LocalCommentTaskGetData(dbutil::Database& db, const std::string& id) {
    return ItemTaskGetData(ItemTaskKind::Comment, db, id);
}

util::Status LocalCommentTaskRunStateUpdate(const std::string& item_id, int64_t run_state, const std::string& errmsg) {
    return ItemTaskRunStateUpdate(ItemTaskKind::Comment, item_id, run_state, errmsg);
}

}  // namespace services
