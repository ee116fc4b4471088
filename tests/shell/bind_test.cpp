/*
 * Checks Bind, which wraps a free or member callable as a BoundMethod. The BoundMethod takes the
 * page's JSON argument list, converts each element to the parameter type and returns either the
 * result as JSON or an error with a fixed message. The table test pins both the accepted
 * conversions and the exact error texts. The member test shows that the bound object keeps its
 * state between calls and that failures from the callee's own result pass through unchanged.
 */
#include "shell/bind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

using util::Json;

// One row of the table: when error is null the call must succeed with want, otherwise it must fail
// with exactly that message.
struct Case {
    const char* name;
    BoundMethod method;
    Json args;
    Json want;          // the result, when the call succeeds
    const char* error;  // the error text, when it fails
};

TEST(BindTest, ChecksAndConvertsArgumentsLikeThePageSendsThem) {
    // Each binding covers one parameter kind: text, boolean with integer and number, a narrow
    // integer, a list of texts, raw JSON and no parameters.
    auto text = Bind([](const std::string& s) { return s + "!"; });
    auto flags = Bind([](bool a, int64_t n, double x) { return Json::array({a, n, x}); });
    auto small = Bind([](int8_t n) { return n; });
    auto list = Bind([](const std::vector<std::string>& v) { return v; });
    auto any = Bind([](const Json& v) { return v; });
    auto none = Bind([]() {});
    // Null converts to empty text, false or zero; an integer is accepted for a number but 1.5 is
    // not for an integer; a non-list counts as zero arguments; int8_t takes -128 but refuses 128;
    // null list items become empty texts.
    const Case cases[] = {
        {"text", text, Json::array({"你好"}), "你好!", nullptr},
        {"null text is empty", text, Json::array({nullptr}), "!", nullptr},
        {"number for text", text, Json::array({5}), nullptr, "argument 1: expected text, got integer"},
        {"too few", text, Json::array(), nullptr, "expected 1 argument, got 0"},
        {"too many", text, Json::array({"a", "b"}), nullptr, "expected 1 argument, got 2"},
        {"no list at all", text, Json::object(), nullptr, "expected 1 argument, got 0"},
        {"mixed", flags, Json::array({true, 7, 2.5}), Json::array({true, 7, 2.5}), nullptr},
        {"integer as number", flags, Json::array({false, 1, 3}), Json::array({false, 1, 3.0}), nullptr},
        {"nulls are zero", flags, Json::array({nullptr, nullptr, nullptr}), Json::array({false, 0, 0.0}), nullptr},
        {"fraction for integer", flags, Json::array({true, 1.5, 1}), nullptr,
         "argument 2: expected integer, got number"},
        {"text for boolean", flags, Json::array({"true", 1, 1}), nullptr, "argument 1: expected boolean, got text"},
        {"text for number", flags, Json::array({true, 1, "1"}), nullptr, "argument 3: expected number, got text"},
        {"in range", small, Json::array({-128}), -128, nullptr},
        {"out of range", small, Json::array({128}), nullptr, "argument 1: expected integer in range, got integer"},
        {"list of texts", list, Json::array({Json::array({"a", nullptr})}), Json::array({"a", ""}), nullptr},
        {"list with a number", list, Json::array({Json::array({"a", 1})}), nullptr,
         "argument 1: expected list of texts, got list"},
        {"any value", any, Json::array({Json{{"k", Json::array({1})}}}), Json{{"k", Json::array({1})}}, nullptr},
        {"no result is null", none, Json::array(), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // Labels any failure with the row name, since all rows share one loop.
        SCOPED_TRACE(c.name);
        auto got = c.method(c.args);
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.error);
        } else {
            // Prints the unexpected error message when a success row fails.
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, c.want);
        }
    }
}

// Add refuses negatives through a failed result without touching the total; otherwise it returns
// the running total.
class Counter {
  public:
    util::Result<int64_t> Add(int64_t n) {
        if (n < 0) return util::Fail("负数");
        return total_ += n;
    }
    util::Status Reset() {
        total_ = 0;
        return {};
    }
    int64_t Total() const { return total_; }

  private:
    int64_t total_ = 0;
};

TEST(BindTest, MemberFunctionsAndErrorResults) {
    Counter counter;
    auto add = Bind(&counter, &Counter::Add);
    auto reset = Bind(&counter, &Counter::Reset);
    // A const object pointer is used because Total is a const member function.
    auto total = Bind(static_cast<const Counter*>(&counter), &Counter::Total);

    EXPECT_EQ(*add(Json::array({2})), 2);
    // Adding 2 and then 3 gives 5, showing each call acts on the same counter object.
    EXPECT_EQ(*add(Json::array({3})), 5);
    // The refused -1 leaves the total at 5, which the Total call below confirms.
    auto failed = add(Json::array({-1}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "负数");
    EXPECT_EQ(*total(Json::array()), 5);
    // A successful Status result is returned to the page as null.
    EXPECT_EQ(*reset(Json::array()), nullptr);
    EXPECT_EQ(counter.Total(), 0);
}

}  // namespace
}  // namespace shell
