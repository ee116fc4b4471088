/*
 * Converts a parsed JSON value into a statement parameter by switching on its JSON type and
 * assigning the Value built from the matching native type.
 */
#include "common/dbutil/value.h"

namespace dbutil {

Value::Value(const util::Json& j) {
    switch (j.type()) {
        case util::Json::value_t::null:
        // A discarded value is treated like JSON null and leaves the default NULL.
        case util::Json::value_t::discarded:
            break;
        case util::Json::value_t::boolean:
            *this = Value(j.get<bool>());
            break;
        case util::Json::value_t::number_integer:
            *this = Value(j.get<int64_t>());
            break;
        case util::Json::value_t::number_unsigned:
            *this = Value(static_cast<int64_t>(j.get<uint64_t>()));
            break;
        case util::Json::value_t::number_float:
            *this = Value(j.get<double>());
            break;
        case util::Json::value_t::string:
            *this = Value(j.get_ref<const std::string&>());
            break;
        default:
            *this = Value(j.dump(-1, ' ', false, util::Json::error_handler_t::replace));
            break;
    }
}

}  // namespace dbutil
