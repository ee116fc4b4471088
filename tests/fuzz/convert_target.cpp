// The loose conversions on texts and JSON values from outside: no crash, no undefined behaviour, every
// floating result finite, and each conversion of a text agreeing with its JSON counterpart.

#include <cmath>
#include <string>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "util/convert.h"

namespace fuzz {
namespace {

using util::Json;

// Runs every loose conversion on one value and returns the first broken rule; calls whose results
// are cast to void only have to finish without a crash or undefined behaviour.
Problem CheckValue(const Json& v, std::string_view what) {
    std::string w(what);
    double f = util::ToFloat(v);
    if (!std::isfinite(f)) return "ToFloat of " + w + " is not finite: " + std::to_string(f);
    (void)util::ToInt(v);
    std::string text = util::ToText(v);
    // A finite float must survive a round trip: TextToFloat of its ToText gives the same double,
    // so the text may not lose digits.
    if (v.is_number_float() && std::isfinite(v.get<double>())) {
        double back = util::TextToFloat(text);
        if (back != v.get<double>())
            return "ToText of the number " + w + " gives \"" + text + "\", which reads back as " + std::to_string(back);
    }
    if (v.is_number_integer() && text != v.dump()) return "ToText of the integer " + w + " gives \"" + text + "\"";
    // ToBool may find true only where IsBoolConvertible agrees that the value holds a boolean.
    if (util::ToBool(v) && !util::IsBoolConvertible(v)) return "ToBool finds true in " + w + " that holds no boolean";
    for (const std::string& piece : util::ToTextList(v)) (void)piece;
    Json list = util::ToList(v);
    if (!list.is_array()) return "ToList of " + w + " is no list";
    Json obj = util::ToObject(v);
    if (!obj.is_object()) return "ToObject of " + w + " is no object";
    // The empty key is read too, so Member must cope with it.
    for (const char* key : {"price", "datas", ""}) (void)util::ToText(util::Member(v, key));
    return std::nullopt;
}

}  // namespace

// The raw input is first checked as a JSON string against the text-only functions, then, if
// ParseShallow gives a value, that value and its direct elements go through CheckValue.
Problem LooseConversion(std::string_view input) {
    std::string s(input);
    double f = util::TextToFloat(s);
    if (!std::isfinite(f)) return "TextToFloat is not finite: " + std::to_string(f);
    Json text = s;
    if (util::ToFloat(text) != f) return std::string("ToFloat of the text differs from TextToFloat");
    if (util::ToInt(text) != util::TextToInt(s)) return std::string("ToInt of the text differs from TextToInt");
    if (util::ToText(text) != s) return std::string("ToText of a text changes it");
    auto fields = util::SplitFields(s);
    // Every piece SplitFields gives must be non-empty, and ToTextList of the same text must give
    // the same list.
    for (const std::string& piece : fields)
        if (piece.empty()) return std::string("SplitFields gives an empty piece");
    if (util::ToTextList(text) != fields) return std::string("ToTextList of a text differs from SplitFields");
    if (auto p = CheckValue(text, "the text")) return p;
    if (auto parsed = ParseShallow(input)) {
        if (auto p = CheckValue(*parsed, "the JSON value")) return p;
        // Only one level of elements is checked; deeper nesting is not walked.
        if (parsed->is_structured())
            for (const Json& element : *parsed)
                if (auto p = CheckValue(element, "an element")) return p;
    }
    return std::nullopt;
}

}  // namespace fuzz
