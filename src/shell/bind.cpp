/*
 * Wraps JSON text that was already written in a tagged binary value and gets it back out, and
 * builds the error texts that bound methods return when their arguments do not fit.
 * PreSerializedJson and PreSerializedText must agree on the subtype tag, because the tag is the
 * only mark they share.
 */
#include "shell/bind.h"

#include <cstdint>
#include <vector>

namespace shell {

namespace {
// Marks the binary values that hold pre-serialized JSON; nothing else in a result is binary.
constexpr std::uint64_t kPreSerializedSubtype = 0x4a534f4e;  // "JSON"
}  // namespace

// Each char of the text becomes one byte of the binary value, and the subtype tag marks those
// bytes as JSON text.
util::Json PreSerializedJson(std::string json_text) {
    return util::Json::binary(std::vector<std::uint8_t>(json_text.begin(), json_text.end()), kPreSerializedSubtype);
}

std::optional<std::string_view> PreSerializedText(const util::Json& v) {
    if (!v.is_binary()) return std::nullopt;
    const auto& bytes = v.get_binary();
    // A binary value with no subtype, or with any other subtype, gives nullopt just as a
    // non-binary value does.
    if (!bytes.has_subtype() || bytes.subtype() != kPreSerializedSubtype) return std::nullopt;
    // The view points into the bytes of v, so it is valid only while v lives and stays unchanged.
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace shell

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

// The index counts from 0, but the message counts from 1: index 0 with an integer gives "argument
// 1: expected text, got integer".
util::Error BadArgument(std::size_t index, const char* want, const util::Json& got) {
    return util::Error{"argument " + std::to_string(index + 1) + ": expected " + want + ", got " + JsonTypeName(got)};
}

// A want of 1 gives "expected 1 argument, got 3", and a want of 2 gives "expected 2 arguments, got
// 0".
util::Error WrongCount(std::size_t want, std::size_t got) {
    return util::Error{"expected " + std::to_string(want) + " argument" + (want == 1 ? "" : "s") + ", got " +
                       std::to_string(got)};
}

}  // namespace shell::bind_detail
