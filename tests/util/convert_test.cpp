/*
 * Checks the loose conversions that turn any JSON value into text, an integer, a float, a boolean,
 * a list or an object, falling back to an empty or zero result instead of failing. One table
 * gives, per input, what the four scalar conversions make of it. It runs twice, the second time
 * under a decimal-comma locale to show that float reading ignores the locale. Further tests split
 * texts into lists, parse objects out of texts under a depth limit, and look up members of values
 * that are no object.
 */
#include "util/convert.h"

#include <gtest/gtest.h>

#include <limits>

#include "testutil/comma_locale.h"

using util::Json;

namespace {

// One expected outcome per conversion. Each test parses the JSON text again.
struct Case {
    const char* json;  // the value, as JSON text
    // Numbers print in their shortest form (3.0 as "3", 1e21 written out in full). Null, arrays
    // and objects give an empty text.
    std::string text;
    // Per the rows, numbers truncate toward zero (2.75 → 2, -2.75 → -2) and 1e21 clamps to the
    // int64 maximum. Texts take 0x, 0o, 0b and a leading-zero octal form ("017" → 15, "08" → 0). A
    // fraction is accepted only if all its digits are zero ("12.000" → 12, "12.50" → 0).
    int64_t integer;
    // Texts read as decimal or hex ("017" → 17, "0x1F" → 31) but not with 0o or 0b. A surrounding
    // space, a comma, a non-finite text or an overflow such as "1e400" gives 0.
    double floating;
    // Non-zero numbers and true give true. Of the texts, only "1", "t", "TRUE" and "True" do; a
    // numeric text like "12" stays false.
    bool boolean;
};

// One row per input: what each conversion makes of it.
const Case kCases[] = {
    {R"("abc")", "abc", 0, 0, false},
    {R"("")", "", 0, 0, false},
    {"null", "", 0, 0, false},
    {"true", "true", 1, 1, true},
    {"false", "false", 0, 0, false},
    {"42", "42", 42, 42, true},
    {"-7", "-7", -7, -7, true},
    {"0", "0", 0, 0, false},
    {"3.0", "3", 3, 3, true},
    {"2.75", "2.75", 2, 2.75, true},
    {"-2.75", "-2.75", -2, -2.75, true},
    {"1e21", "1000000000000000000000", std::numeric_limits<int64_t>::max(), 1e21, true},
    {"0.1", "0.1", 0, 0.1, true},
    {"18446744073709551615", "18446744073709551615", -1, 18446744073709551615.0, true},
    {R"("12")", "12", 12, 12, false},
    {R"("12.0")", "12.0", 12, 12, false},
    {R"("12.000")", "12.000", 12, 12, false},
    {R"("12.50")", "12.50", 0, 12.5, false},
    {R"("12.")", "12.", 0, 12, false},
    {R"("+.5")", "+.5", 0, 0.5, false},
    {R"("0x1.8p1")", "0x1.8p1", 0, 3, false},
    {R"("0x-1")", "0x-1", 0, 0, false},
    {R"("+-5")", "+-5", 0, 0, false},
    {R"("1,5")", "1,5", 0, 0, false},
    // Texts whose value is no finite number are unconvertible: a JavaScript collector sends these easily,
    // and a NaN price would make the whole batch fail its NOT NULL column.
    {R"("NaN")", "NaN", 0, 0, false},
    {R"("nan")", "nan", 0, 0, false},
    {R"("-nan")", "-nan", 0, 0, false},
    {R"("inf")", "inf", 0, 0, false},
    {R"("-Infinity")", "-Infinity", 0, 0, false},
    {R"("1e400")", "1e400", 0, 0, false},
    {R"("0x1F")", "0x1F", 31, 31, false},
    {R"("0X1f")", "0X1f", 31, 31, false},
    {R"("0o17")", "0o17", 15, 0, false},
    {R"("0b101")", "0b101", 5, 0, false},
    {R"("017")", "017", 15, 17, false},
    {R"("08")", "08", 0, 8, false},
    {R"("-0x10")", "-0x10", -16, -16, false},
    {R"("+5")", "+5", 5, 5, false},
    {R"(" 5")", " 5", 0, 0, false},
    {R"("5 ")", "5 ", 0, 0, false},
    {R"("1e3")", "1e3", 0, 1000, false},
    {R"("9223372036854775807")", "9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807.0,
     false},
    {R"("9223372036854775808")", "9223372036854775808", 0, 9223372036854775808.0, false},
    {R"("-9223372036854775808")", "-9223372036854775808", std::numeric_limits<int64_t>::min(), -9223372036854775808.0,
     false},
    {R"("1")", "1", 1, 1, true},
    {R"("t")", "t", 0, 0, true},
    {R"("TRUE")", "TRUE", 0, 0, true},
    {R"("True")", "True", 0, 0, true},
    {R"("yes")", "yes", 0, 0, false},
    {R"("F")", "F", 0, 0, false},
    {"[1,2]", "", 0, 0, false},
    {R"({"a":1})", "", 0, 0, false},
};

TEST(LooseConversion, ScalarTable) {
    for (const auto& c : kCases) {
        Json v = Json::parse(c.json);
        // Labels every failing expectation of the row with its JSON text.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(util::ToText(v), c.text);
        EXPECT_EQ(util::ToInt(v), c.integer);
        // EXPECT_DOUBLE_EQ allows a few units in the last place, so 0.1 and the huge values
        // compare without exact bit equality.
        EXPECT_DOUBLE_EQ(util::ToFloat(v), c.floating);
        EXPECT_EQ(util::ToBool(v), c.boolean);
    }
}

// The window toolkit sets the locale from the user's environment; a decimal comma there must not
// change how collected prices and typed task values read.
TEST(LooseConversion, FloatTextsReadTheSameUnderACommaDecimalLocale) {
    // Switches the process to a decimal-comma locale for this test's length. If none can be set,
    // the test stops with the reason.
    testutil::CommaLocale de;
    ASSERT_TRUE(de.active()) << de.why();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.json);
        // The plain table's floats must come out unchanged: "1,5" still gives 0 and decimal points
        // still read.
        EXPECT_DOUBLE_EQ(util::ToFloat(Json::parse(c.json)), c.floating);
    }
    // TextToFloat on bare text, including a signed mantissa with an exponent: -0.25e2 = -25.
    EXPECT_DOUBLE_EQ(util::TextToFloat("12.5"), 12.5);
    EXPECT_DOUBLE_EQ(util::TextToFloat("-0.25e2"), -25);
}

TEST(LooseConversion, BoolConvertibility) {
    // Convertibility is wider than truth: 0 and "f" convert (to false), while "yes", null and
    // arrays do not.
    EXPECT_TRUE(util::IsBoolConvertible(Json(true)));
    EXPECT_TRUE(util::IsBoolConvertible(Json(0)));
    EXPECT_TRUE(util::IsBoolConvertible(Json("f")));
    EXPECT_FALSE(util::IsBoolConvertible(Json("yes")));
    EXPECT_FALSE(util::IsBoolConvertible(Json()));
    EXPECT_FALSE(util::IsBoolConvertible(Json::array()));
}

TEST(LooseConversion, TextLists) {
    using V = std::vector<std::string>;
    // An array keeps one entry per element: null becomes an empty text, numbers and booleans their
    // printed form.
    EXPECT_EQ(util::ToTextList(Json::parse(R"(["a", null, 3, 1.5, true])")), (V{"a", "", "3", "1.5", "true"}));
    // A text splits on runs of white space, with no empty entries for a doubled space or the
    // trailing newline.
    EXPECT_EQ(util::ToTextList(Json("taobao  tmall\tjd\n")), (V{"taobao", "tmall", "jd"}));
    // Unicode white space (ideographic space, no-break space) separates too.
    EXPECT_EQ(util::ToTextList(Json("淘宝\u3000天猫\u00a0京东")), (V{"淘宝", "天猫", "京东"}));
    // White space alone or null gives an empty list. A single scalar gives a one-entry list.
    EXPECT_EQ(util::ToTextList(Json("   ")), V{});
    EXPECT_EQ(util::ToTextList(Json(7)), V{"7"});
    EXPECT_EQ(util::ToTextList(Json(false)), V{"false"});
    EXPECT_EQ(util::ToTextList(Json()), V{});
}

TEST(LooseConversion, ListsAndObjects) {
    // ToList passes arrays through. It does not parse a text that looks like one, and an object
    // gives an empty array.
    EXPECT_EQ(util::ToList(Json::parse("[1,{}]")), Json::parse("[1,{}]"));
    EXPECT_EQ(util::ToList(Json("[1,2]")), Json::array());
    EXPECT_EQ(util::ToList(Json::object()), Json::array());

    EXPECT_EQ(util::ToObject(Json::parse(R"({"a":1})")), Json::parse(R"({"a":1})"));
    // Unlike ToList, ToObject parses a text holding an object. A text holding an array, or broken
    // JSON, gives an empty object.
    EXPECT_EQ(util::ToObject(Json(R"({"b":"x"})")), Json::parse(R"({"b":"x"})"));
    EXPECT_EQ(util::ToObject(Json("[1]")), Json::object());
    EXPECT_EQ(util::ToObject(Json("{broken")), Json::object());
    EXPECT_EQ(util::ToObject(Json(5)), Json::object());
    EXPECT_EQ(util::ToObject(Json()), Json::object());

    // A row sent as a text may hide nesting that the message's own depth check cannot see.
    std::string deep;
    // 100000 levels of nested objects built as text. The depth limit must make the conversion give
    // an empty object.
    for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
    deep += "1";
    deep.append(100000, '}');
    EXPECT_EQ(util::ToObject(Json(deep)), Json::object());
    // A few levels of mixed nesting stay under the limit and parse in full.
    std::string shallow = R"({"a":{"b":[1,{"c":2}]}})";
    EXPECT_EQ(util::ToObject(Json(shallow)), Json::parse(shallow));
}

TEST(LooseConversion, MemberOfAnything) {
    Json obj = {{"k", "v"}};
    // Member gives null both for a missing key and for a value that is no object, so callers need
    // no type check first.
    EXPECT_EQ(util::Member(obj, "k"), "v");
    EXPECT_TRUE(util::Member(obj, "missing").is_null());
    EXPECT_TRUE(util::Member(Json::array(), "k").is_null());
}

}  // namespace
