/*
 * Reads named values of one collected JSON row as text, integers or floats; an object row is only
 * pointed at, while any other element is converted to an object that the row holds itself.
 */
#include "services/collected_row.h"

#include "util/convert.h"

namespace services {

// For an object, the row keeps a pointer to the caller's element, which must outlive the row.
CollectedRow::CollectedRow(const util::Json& element) : object_(&element) {
    if (!element.is_object()) {
        owned_ = util::ToObject(element);
        object_ = &owned_;
    }
}

const util::Json& CollectedRow::Value(std::string_view key) const {
    return util::Member(*object_, key);
}

std::string CollectedRow::Text(std::string_view key) const {
    return util::ToText(Value(key));
}

double CollectedRow::Float(std::string_view key) const {
    return util::ToFloat(Value(key));
}

int64_t CollectedRow::Int(std::string_view key) const {
    return util::ToInt(Value(key));
}

// The list items are joined with commas and no spaces, so two items "a" and "b" give "a,b".
std::string CollectedRow::JoinedTexts(std::string_view key) const {
    std::string out;
    bool first = true;
    for (const std::string& s : util::ToTextList(Value(key))) {
        if (!first) out += ",";
        out += s;
        first = false;
    }
    return out;
}

// A price_with_rate of 0 falls back to Price().
double CollectedRow::PriceWithRate() const {
    double rate = Float("price_with_rate");
    return rate == 0 ? Price() : rate;
}

std::string CollectedRow::ShopTitle() const {
    std::string title = Text("shop_title");
    return title.empty() ? Text("shop_name") : title;
}

// Anything but an array gives one shared empty array, so callers can loop over the result without
// checking its type.
const util::Json& BatchRows(const util::Json& datas) {
    static const util::Json kNoRows = util::Json::array();
    return datas.is_array() ? datas : kNoRows;
}

}  // namespace services
