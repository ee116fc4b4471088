#include "shell/bind.h"

namespace shell::bind_detail {

std::string JsonTypeName(const util::Json& v) {
    switch (v.type()) {
        case util::Json::value_t::null:
            return "null";
        case util::Json::value_t::boolean:
            return "boolean";
        case util::Json::value_t::string:
            return "text";
        case util::Json::value_t::array:
            return "list";
        case util::Json::value_t::object:
            return "object";
        case util::Json::value_t::number_float:
            return "number";
        case util::Json::value_t::number_integer:
        case util::Json::value_t::number_unsigned:
            return "integer";
        default:
            return "value";
    }
}

util::Error BadArgument(std::size_t index, const char* want, const util::Json& got) {
    return util::Error{"argument " + std::to_string(index + 1) + ": expected " + want + ", got " + JsonTypeName(got)};
}

util::Error WrongCount(std::size_t want, std::size_t got) {
    return util::Error{"expected " + std::to_string(want) + " argument" + (want == 1 ? "" : "s") + ", got " +
                       std::to_string(got)};
}

}  // namespace shell::bind_detail
