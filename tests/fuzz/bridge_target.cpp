// The bridge's side of a page message: decoding, and for a call the strict argument reading of bound
// methods of every argument type. Each method hands its arguments back, so the reading can be checked
// against the message; every result and error must reach the page as JSON text.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "shell/bind.h"
#include "shell/bridge.h"

namespace fuzz {
namespace {

using util::Json;

const shell::MethodTable& Methods() {
    static const shell::MethodTable methods = [] {
        shell::MethodTable m;
        m["Text"] = shell::Bind([](const std::string& s) { return s; });
        m["Flag"] = shell::Bind([](bool b) { return b; });
        m["Int"] = shell::Bind([](int64_t v) { return v; });
        m["Int32"] = shell::Bind([](int v) { return v; });
        m["Uint16"] = shell::Bind([](uint16_t v) { return v; });
        m["Uint64"] = shell::Bind([](uint64_t v) { return v; });
        m["Number"] = shell::Bind([](double v) { return v; });
        m["Value"] = shell::Bind([](const Json& v) { return v; });
        m["Texts"] = shell::Bind([](const std::vector<std::string>& v) { return v; });
        m["Mixed"] = shell::Bind([](const std::string& s, int64_t n, bool b, const Json& v) {
            return Json::array({s, n, b, v});
        });
        m["Nothing"] = shell::Bind([] {});
        m["Refuses"] = shell::Bind([](const std::string& s) -> util::Result<int> { return util::Fail("refused: " + s); });
        m["Throws"] = shell::Bind([](int64_t v) -> int64_t { throw std::runtime_error("thrown " + std::to_string(v)); });
        return m;
    }();
    return methods;
}

// What a successful call of the method must give for these arguments, by the argument rules: null is
// the zero value, numbers keep their value.
std::optional<Json> Expected(const std::string& name, const Json& args) {
    if (name == "Nothing") return Json(nullptr);
    if (args.size() != (name == "Mixed" ? 4u : 1u)) return std::nullopt;
    const Json& a = args[0];
    if (name == "Text") return a.is_null() ? Json("") : a;
    if (name == "Flag") return a.is_null() ? Json(false) : a;
    if (name == "Int" || name == "Int32" || name == "Uint16" || name == "Uint64") return a.is_null() ? Json(0) : a;
    if (name == "Number") return a.is_null() ? Json(0.0) : Json(a.get<double>());
    if (name == "Value") return a;
    if (name == "Texts") {
        Json out = Json::array();
        if (a.is_array())
            for (const Json& e : a) out.push_back(e.is_null() ? Json("") : e);
        return out;
    }
    return std::nullopt;
}

Problem CheckPageText(const Json& value, const std::string& what) {
    std::string text = shell::ToPageJson(value);
    if (Json::parse(text, nullptr, false).is_discarded()) return what + " reaches the page as no JSON: " + text;
    return std::nullopt;
}

}  // namespace

Problem BridgeMessage(std::string_view input) {
    shell::PageMessage msg = shell::ParsePageMessage(input);
    if (!msg.args.is_array()) return std::string("the message's arguments are no list");
    if (msg.kind != shell::PageMessage::Kind::kCall) return CheckPageText(msg.args, "event data");
    util::Result<Json> result;
    try {
        result = shell::InvokeMethod(Methods(), msg.name, msg.args);
    } catch (const std::exception& e) {
        return std::string("a call threw past the bridge: ") + e.what();
    }
    if (!result) {
        if (result.error().message.empty()) return "the call of " + msg.name + " failed without a text";
        if (msg.name == "Nothing" && msg.args.empty()) return "the call of Nothing failed: " + result.error().message;
        return CheckPageText(Json(result.error().message), "an error text");
    }
    if (Methods().find(msg.name) == Methods().end()) return "the unknown method " + msg.name + " answered";
    if (msg.name == "Refuses" || msg.name == "Throws") return msg.name + " answered " + result->dump();
    if (auto want = Expected(msg.name, msg.args); want && *result != *want)
        return msg.name + " read " + msg.args.dump(-1, ' ', false, Json::error_handler_t::replace) + " as " +
               result->dump(-1, ' ', false, Json::error_handler_t::replace);
    return CheckPageText(*result, "the result of " + msg.name);
}

}  // namespace fuzz
