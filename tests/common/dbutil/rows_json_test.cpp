#include "common/dbutil/rows_json.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/dbutil/database.h"
#include "testutil/comma_locale.h"
#include "testutil/temp_local_db.h"

namespace {

class RowsJsonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto db = dbutil::Database::Open(tmp_.path());
        ASSERT_TRUE(db);
        db_ = *db;
        auto conn = db_->Acquire();
        ASSERT_TRUE(conn);
        conn_.emplace(std::move(*conn));
        ASSERT_TRUE(
            conn_->Exec("create table v(t datetime, d date, ts TIMESTAMP, n numeric, dec decimal, j json, "
                        "jb jsonb, s text, i integer, r real, b blob, x)"));
    }
    // The rows of a query both ways: the tree dumped as the page gets it, and the text written directly.
    std::pair<std::string, std::string> BothWays(const std::string& sql) {
        auto tree_st = conn_->Prepare(sql);
        auto text_st = conn_->Prepare(sql);
        EXPECT_TRUE(tree_st && text_st) << sql;
        if (!tree_st || !text_st) return {};
        auto tree = util::BaseSQLRows2JsonArray(*tree_st);
        auto text = util::SQLRows2JsonText(*text_st);
        EXPECT_TRUE(tree && text) << sql;
        if (!tree || !text) return {};
        return {tree->dump(-1, ' ', true, util::Json::error_handler_t::replace), *text};
    }
    util::Json Convert(std::string_view sql, const dbutil::Params& params = {},
                       const std::map<std::string, bool>& keep = {}) {
        auto st = conn_->Prepare(sql);
        EXPECT_TRUE(st) << sql;
        if (!st) return nullptr;
        st->BindAll(params);
        auto out = util::BaseSQLRows2JsonArray(*st, keep);
        EXPECT_TRUE(out) << sql;
        return out ? *out : util::Json();
    }
    // The value that one column of table v, holding one stored value, turns into.
    util::Json Cell(const std::string& column, const dbutil::Value& stored) {
        EXPECT_TRUE(conn_->Exec("delete from v"));
        EXPECT_TRUE(conn_->Exec("insert into v(" + column + ") values(?)", {stored}));
        util::Json rows = Convert("select " + column + " from v");
        return rows.size() == 1 ? rows[0][column] : util::Json("no row");
    }

    testutil::TempLocalDB tmp_{false};
    std::shared_ptr<dbutil::Database> db_;
    std::optional<dbutil::Connection> conn_;
};

TEST_F(RowsJsonTest, ValuesByDeclaredType) {
    struct Case {
        const char* column;
        dbutil::Value stored;
        util::Json want;
    };
    const Case cases[] = {
        {"t", "2024-03-05 06:07:08", "2024-03-05 06:07:08.000"},
        {"t", "2024-03-05 06:07:08.123456+08:00", "2024-03-05 06:07:08.123"},
        {"t", "2024-03-05T06:07:08.9-05:30", "2024-03-05 06:07:08.900"},
        {"t", "2024-03-05 06:07:08.123456789Z", "2024-03-05 06:07:08.123"},
        {"t", "2024-03-05 06:07", "2024-03-05 06:07:00.000"},
        {"t", "2024-03-05", "2024-03-05 00:00:00.000"},
        {"d", "2024-02-29", "2024-02-29 00:00:00.000"},
        {"ts", "2024-03-05 06:07:08", "2024-03-05 06:07:08.000"},
        {"t", "2023-02-29", "0001-01-01 00:00:00.000"},
        {"t", "yesterday", "0001-01-01 00:00:00.000"},
        {"t", "2024-03-05 06:07:08.1234567890", "0001-01-01 00:00:00.000"},
        {"t", "2024-03-05 06:07+08:00", "0001-01-01 00:00:00.000"},
        {"t", nullptr, nullptr},
        {"n", "12.50", 12.5},
        {"n", "1e3", 1000.0},
        {"n", "abc", 0.0},
        {"n", int64_t{1}, 1},  // a boolean column holds integers
        {"dec", "-0.25", -0.25},
        {"dec", "0x10", 0.0},
        {"j", R"({"a":[1,"x"]})", util::Json::parse(R"({"a":[1,"x"]})")},
        {"jb", "[1,2]", util::Json::parse("[1,2]")},
        {"j", "{not json", "{not json"},
        {"s", "text", "text"},
        {"s", "", ""},
        {"i", int64_t{42}, 42},
        {"r", 1.25, 1.25},
        {"x", 7.5, 7.5},
    };
    for (const Case& c : cases) EXPECT_EQ(Cell(c.column, c.stored), c.want) << c.column << " " << c.want.dump();
}

// An integer in a time column is Unix seconds, or milliseconds past 10^12, shown in local time.
TEST_F(RowsJsonTest, IntegerTimesAreUnixTime) {
    std::time_t secs = 1700000000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_EQ(Cell("t", int64_t{1700000000}), std::string(want) + ".000");
    EXPECT_EQ(Cell("t", int64_t{1700000000123}), std::string(want) + ".123");
}

// A moment outside the years 0001 to 9999 has no time text of this form: it shows as the zero time, on
// both paths, and the smallest integer (whose magnitude has no 64-bit value) is no exception.
TEST_F(RowsJsonTest, IntegerTimesBeyondFourDigitYearsAreTheZeroTime) {
    for (int64_t v : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                      int64_t{2'377'646'886'000'000'000}, int64_t{-62'200'000'000}, int64_t{253'500'000'000}}) {
        EXPECT_EQ(Cell("t", v), "0001-01-01 00:00:00.000") << v;
        auto [tree, text] = BothWays("select t from v");
        EXPECT_EQ(text, tree) << v;
    }
}

// A JSON text nested past the sane depth stays text, so writing the rows cannot overflow the stack.
TEST_F(RowsJsonTest, DeeplyNestedJsonCellsStayText) {
    std::string deep(100000, '[');
    deep.append(100000, ']');
    EXPECT_EQ(Cell("j", deep), deep);
    auto [tree, text] = BothWays("select j from v");
    EXPECT_EQ(text, tree);
    EXPECT_EQ(Cell("j", std::string("[[1],{\"a\":[]}]")), util::Json::parse("[[1],{\"a\":[]}]"));
}

TEST_F(RowsJsonTest, KeysColumnsAndKeepOnlySet) {
    ASSERT_TRUE(conn_->Exec("insert into v(s, i) values('a', 1), ('b', 2)"));
    EXPECT_EQ(Convert("select s as Text1, i from v order by i"),
              util::Json::parse(R"([{"text1":"a","i":1},{"text1":"b","i":2}])"));
    // A later column with the same lower-cased key overwrites the earlier one.
    EXPECT_EQ(Convert("select s NAME, i name from v where i=1"), util::Json::parse(R"([{"name":1}])"));
    EXPECT_EQ(Convert("select s name, i from v where i=1", {}, {{"name", true}}),
              util::Json::parse(R"([{"name":"a"}])"));
    EXPECT_EQ(Convert("select s name, i from v where i=1", {}, {{"name", false}}), util::Json::parse("[{}]"));
    EXPECT_EQ(Convert("select s name, i from v where i=?", {1}, {}), util::Json::parse(R"([{"name":"a","i":1}])"));
    util::Json none = Convert("select s from v where i > 5");
    EXPECT_TRUE(none.is_array());
    EXPECT_EQ(none.dump(), "[]");
}

// A table made from a query declares its columns by affinity only, so times come back as stored and
// booleans as 0 and 1.
TEST_F(RowsJsonTest, ReportTableColumnsKeepStoredForms) {
    ASSERT_TRUE(conn_->Exec("insert into v(t, n, s) values('2024-03-05 06:07:08', 1, 'x')"));
    ASSERT_TRUE(conn_->Exec("create table _rt_x as select row_number() over(order by t) as rptid, t, n, s from v"));
    EXPECT_EQ(Convert("select * from _rt_x"),
              util::Json::parse(R"([{"rptid":1,"t":"2024-03-05 06:07:08","n":1,"s":"x"}])"));
}

TEST_F(RowsJsonTest, StepErrorIsReturned) {
    auto st = conn_->Prepare("select json_extract(?, '$.a')");
    ASSERT_TRUE(st);
    st->BindText(1, "not json");
    auto out = util::BaseSQLRows2JsonArray(*st);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "malformed JSON");
}

// The text path writes what the tree path gives, byte for byte, for every kind of stored value in every
// kind of declared column, and only ASCII.
TEST_F(RowsJsonTest, TextPathMatchesTheTree) {
    const std::vector<dbutil::Value> values = {
        nullptr,
        "plain",
        "",
        "quote \" backslash \\ slash /",
        std::string("controls \x01\x08\t\n\x0b\x0c\r\x1f\x7f end"),
        std::string("nul \0 inside", 13),
        "中文 é ü 😀 \u2028 line \u2029 para \ufeff",
        std::string("bad \xff byte"),
        std::string("cut \xe4\xb8"),
        std::string("\xe4\xb8 cut at start"),
        std::string("overlong \xc0\xaf and \xe0\x80\xaf"),
        std::string("surrogate \xed\xa0\x80 x"),
        std::string("too high \xf4\x90\x80\x80 x"),
        std::string("lone continuation \x80\xbf"),
        std::string("mixed 中\xff文\xe4\xb8\xad"),
        int64_t{0},
        int64_t{-1},
        std::numeric_limits<int64_t>::max(),
        std::numeric_limits<int64_t>::min(),
        int64_t{1700000000},
        int64_t{1700000000123},
        1.25,
        -0.0,
        0.1,
        100.0,
        1e300,
        1e-7,
        -12345.678,
        true,
        "12.50",
        "1e3",
        "+5",
        "+-5",
        "-0.25",
        "0x10",
        "NaN",
        "inf",
        "1e999",
        ".",
        "abc",
        "2024-03-05 06:07:08.123456+08:00",
        "2024-03-05T06:07:08Z",
        "2024-02-30",
        "yesterday",
        R"({"b":[1,"x\u2028中"],"a":null,"c":1.5e3})",
        "[1,2]",
        "\"中\"",
        "null",
        "{not json",
    };
    ASSERT_TRUE(
        conn_->Exec("create table w(t datetime, d date, ts TIMESTAMP, n numeric, dec decimal, j json, "
                    "jb jsonb, s text, i integer, r real, b blob, x, \"Mixed Case\" text)"));
    for (const dbutil::Value& v : values)
        ASSERT_TRUE(
            conn_->Exec("insert into w values(?,?,?,?,?,?,?,?,?,?,?,?,?)", {v, v, v, v, v, v, v, v, v, v, v, v, v}));
    // Blobs, an infinite real and invalid UTF-8 that SQLite keeps as it is in every column.
    for (const char* literal : {"x'ff00fe'", "x'31322e35'", "x'7b2261223a317d'", "1e999", "-1e999"}) {
        std::string l = literal;
        ASSERT_TRUE(conn_->Exec("insert into w values(" + l + "," + l + "," + l + "," + l + "," + l + "," + l + "," +
                                l + "," + l + "," + l + "," + l + "," + l + "," + l + "," + l + ")"));
    }

    const char* queries[] = {
        "select * from w",
        "select rowid as RowID, s as Text1, i name, s NAME, * from w",  // aliases, case, a later key wins
        "select s || 'x' computed, 1.5 * 2 f, null n, i from w",        // computed columns have no declared type
        "select * from w where 0",
        "select 1 where 0",
    };
    for (const char* sql : queries) {
        auto [tree, text] = BothWays(sql);
        EXPECT_EQ(text, tree) << sql;
        for (unsigned char c : text) {
            ASSERT_LT(c, 0x80) << sql;
        }
    }
    // The same holds for the keys: a column name outside ASCII.
    auto [tree, text] = BothWays("select s as \"名称\u2028\" from w limit 3");
    EXPECT_EQ(text, tree);
    EXPECT_NE(text.find("\\u540d\\u79f0\\u2028"), std::string::npos) << text;
}

TEST_F(RowsJsonTest, TextPathReturnsAStepError) {
    auto st = conn_->Prepare("select json_extract(?, '$.a')");
    ASSERT_TRUE(st);
    st->BindText(1, "not json");
    auto out = util::SQLRows2JsonText(*st);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "malformed JSON");
}

// Decimal texts read the same under a locale that writes numbers with a decimal comma, as a desktop
// session may set for the whole program; what is not a finite number reads as 0.
TEST_F(RowsJsonTest, DecimalTextsIgnoreTheLocale) {
    testutil::CommaLocale comma;
    ASSERT_TRUE(comma.active()) << comma.why();
    ASSERT_EQ(std::strtod("1,5", nullptr), 1.5);  // the locale is in force

    // Blobs keep their bytes in a numeric column, so the text reaches the decimal reading.
    struct Case {
        const char* literal;
        double want;
    };
    const Case cases[] = {
        {"x'31322e35'", 12.5},         // "12.5"
        {"x'2d302e3235'", -0.25},      // "-0.25"
        {"x'312e35653033'", 1500},     // "1.5e03"
        {"x'2b322e3735'", 2.75},       // "+2.75"
        {"x'31322c35'", 0},            // "12,5"
        {"x'4e614e'", 0},              // "NaN"
        {"x'696e66'", 0},              // "inf"
        {"x'2d696e66696e697479'", 0},  // "-infinity"
        {"x'31653939390a'", 0},        // "1e999\n"
        {"x'3165393939'", 0},          // "1e999"
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(conn_->Exec("delete from v"));
        ASSERT_TRUE(conn_->Exec(std::string("insert into v(n, dec) values(") + c.literal + "," + c.literal + ")"));
        util::Json rows = Convert("select n, dec from v");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["n"], c.want) << c.literal;
        EXPECT_EQ(rows[0]["dec"], c.want) << c.literal;
        auto [tree, text] = BothWays("select n, dec from v");
        EXPECT_EQ(text, tree) << c.literal;
        EXPECT_EQ(util::Json::parse(text)[0]["dec"], c.want) << c.literal;
    }
}

}  // namespace
