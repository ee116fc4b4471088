#include "common/dbutil/rows_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/dbutil/database.h"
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

}  // namespace
