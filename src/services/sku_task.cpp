/*
 * Each entry point forwards to the shared item-task routine of the same role, passing
 * ItemTaskKind::Sku, so SKU tasks behave exactly as that shared code does for this kind. The
 * unnamed string parameters are accepted and ignored.
 */
#include "services/sku_task.h"

#include "services/item_task.h"

namespace services {

ServiceReply LocalApiGetSkuTask(const std::string&, const std::string&, const std::string& id) {
    return ItemTaskGet(ItemTaskKind::Sku, id);
}

// Only user_id, fields, data and return_data reach ItemTaskAdd; the second string is ignored.
ServiceReply LocalApiAddSkuTask(const std::string& user_id, const std::string&, const std::vector<std::string>& fields,
                                const util::Json& data, bool return_data) {
    return ItemTaskAdd(ItemTaskKind::Sku, user_id, fields, data, return_data);
}

ServiceReply LocalApiSetSkuTask(const std::string&, const std::string&, const std::string& id,
                                const std::vector<std::string>& fields, const util::Json& data, bool return_data) {
    return ItemTaskSet(ItemTaskKind::Sku, id, fields, data, return_data);
}

ServiceReply LocalApiDelSkuTask(const std::string&, const std::string&, const std::string& id) {
    return ItemTaskDel(ItemTaskKind::Sku, id);
}

util::Result<util::Json> LocalSkuTaskGetData(dbutil::Database& db, const std::string& id) {
    return ItemTaskGetData(ItemTaskKind::Sku, db, id);
}

util::Status LocalSkuTaskRunStateUpdate(const std::string& item_id, int64_t run_state, const std::string& errmsg) {
    return ItemTaskRunStateUpdate(ItemTaskKind::Sku, item_id, run_state, errmsg);
}

}  // namespace services
