// Results that carry JSON text written elsewhere (large lists written straight from the database) reach
// the page with that text in place, inside the reply object's usual shape.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "shell/bind.h"
#include "shell/bridge.h"

namespace {

using shell::PreSerializedJson;
using shell::PreSerializedText;
using shell::ToPageJson;
using util::Json;

TEST(PageJsonTest, PreSerializedTextIsWrittenInPlace) {
    const std::string rows = R"([{"id":"a","title":"\u4e2d\u2028","n":1.5},{"id":"b","title":null,"n":0}])";
    Json reply = {{"errcode", 0}, {"data", PreSerializedJson(rows)}, {"extra", {{"rpttag", "t"}, {"label", "中"}}}};
    ASSERT_EQ(PreSerializedText(reply["data"]), rows);
    // Keys in the order and form of any other reply; the text as it was given.
    EXPECT_EQ(ToPageJson(reply), R"({"data":)" + rows + R"(,"errcode":0,"extra":{"label":"中","rpttag":"t"}})");
    EXPECT_EQ(Json::parse(ToPageJson(reply))["data"], Json::parse(rows));

    // Anywhere in a result, and as the whole result.
    Json nested = Json::array({1, {{"x", PreSerializedJson("[]")}}, "a\xff"});
    EXPECT_EQ(ToPageJson(nested), "[1,{\"x\":[]},\"a\xEF\xBF\xBD\"]");
    EXPECT_EQ(ToPageJson(PreSerializedJson("{\"k\":true}")), "{\"k\":true}");
}

TEST(PageJsonTest, OtherValuesAreNotTakenForText) {
    for (const Json& v : {Json::binary(std::vector<std::uint8_t>{'[', ']'}), Json::binary({'[', ']'}, 7), Json("[]"),
                          Json::array(), Json(nullptr)}) {
        EXPECT_FALSE(PreSerializedText(v).has_value()) << v.dump();
        const Json wrapped = {{"data", v}};
        EXPECT_EQ(ToPageJson(wrapped), wrapped.dump()) << v.dump();
    }
}

}  // namespace
