#pragma once
// Reading one collected row of a batch as the browser collector sent it: an object, or a text holding
// one; anything else reads as an object without keys. Every value is converted leniently, so an
// unreadable value gives the empty text or 0 and never fails the batch.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"

namespace services {

class CollectedRow {
  public:
    // Keeps a reference to an object element (no copy); the element must outlive the row.
    explicit CollectedRow(const util::Json& element);
    CollectedRow(const CollectedRow&) = delete;
    CollectedRow& operator=(const CollectedRow&) = delete;

    std::string Text(std::string_view key) const;
    double Float(std::string_view key) const;
    int64_t Int(std::string_view key) const;
    // A list of texts joined with "," (a single text is split at white space first).
    std::string JoinedTexts(std::string_view key) const;

    double Price() const { return Float("price"); }
    // price_with_rate, or the price when it is 0 (absent, zero or no number).
    double PriceWithRate() const;
    // shop_title, or shop_name when shop_title is empty.
    std::string ShopTitle() const;

  private:
    const util::Json& Value(std::string_view key) const;

    util::Json owned_;          // the decoded object when the element was a text
    const util::Json* object_;  // the object read from
};

// The elements of a batch's datas: a JSON list as it is; anything else gives no rows.
const util::Json& BatchRows(const util::Json& datas);

}  // namespace services
