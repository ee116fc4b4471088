/*
 * Tests the record helpers against a temporary initialised database: inserting model structs with
 * their defaults and time stamps, reading them back with FindRecord and FindRecords, batched
 * inserts through a reused Inserter, updates of named columns, and mapping aliased result columns
 * onto a generic row. The fixture keeps one acquired connection for the whole test. Two local
 * helpers check timestamp text by its shape and convert it to seconds, so the checks do not depend
 * on the current time.
 */
#include "common/dbutil/records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "dbmodel/tables.h"
#include "testutil/temp_local_db.h"

namespace {

// tmp_ is declared before conn_, so the temporary database exists before SetUp opens it and
// outlives the connection when the fixture is destroyed.
class RecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto db = dbutil::OpenLocalDB();
        ASSERT_TRUE(db);
        auto conn = (*db)->Acquire();
        ASSERT_TRUE(conn);
        // conn_ is optional because the connection only exists once SetUp has acquired it; a
        // failed ASSERT above leaves it empty and ends the test.
        conn_.emplace(std::move(*conn));
    }
    dbutil::Connection& conn() { return *conn_; }
    util::Json Rows(std::string_view sql, const dbutil::Params& params = {}) {
        auto rows = dbutil::QueryJson(conn(), sql, params);
        EXPECT_TRUE(rows) << sql;
        return rows ? *rows : util::Json();
    }

    testutil::TempLocalDB tmp_;
    std::optional<dbutil::Connection> conn_;
};

// Whether text has the pattern's shape, "d" standing for any digit.
bool Shaped(const std::string& text, const std::string& pattern) {
    // Lengths must match exactly; for example "12:34" fits "dd:dd" but "1a:34" and "12:345" do
    // not.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
            return false;
    return true;
}

// Local clock text "YYYY-MM-DD HH:MM:SS..." as seconds since the epoch.
long Seconds(const std::string& text) {
    std::tm tm{};
    // Only the first 19 characters are parsed, ignoring any fraction and offset; tm_isdst of -1
    // lets mktime apply the local daylight-saving rules.
    strptime(text.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = -1;
    return static_cast<long>(std::mktime(&tm));
}

// Sets only the fields the tests need; everything else keeps the model's defaults.
dbmodel::GoodsTask Task(std::string id, std::string name, int64_t max_page) {
    dbmodel::GoodsTask t;
    t.id = std::move(id);
    t.platform = "taobao";
    t.name = std::move(name);
    t.keywords = "kw";
    t.max_page = max_page;
    return t;
}

TEST_F(RecordsTest, GoodsTaskInsertionRules) {
    // A max_page of 0 is stored as 10 while 3 is kept as given; the unset times stay NULL, the
    // unset text columns are stored as empty text and fetch_sku as 0.
    ASSERT_TRUE(dbutil::InsertRecord(conn(), Task("a", "zero pages", 0)));
    ASSERT_TRUE(dbutil::InsertRecord(conn(), Task("b", "three pages", 3)));
    // The casts return the timestamps as their stored text.
    auto row = dbutil::QueryJson(conn(),
                                 "select max_page, start_at is null sn, finished_at is null fn, errmsg, remark, "
                                 "cast(created_at as text) c, cast(updated_at as text) u, fetch_sku from goods_task "
                                 "order by id");
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0]["max_page"], 10);
    EXPECT_EQ((*row)[1]["max_page"], 3);
    EXPECT_EQ((*row)[0]["sn"], 1);
    EXPECT_EQ((*row)[0]["fn"], 1);
    EXPECT_EQ((*row)[0]["errmsg"], "");
    EXPECT_EQ((*row)[0]["remark"], "");
    EXPECT_EQ((*row)[0]["fetch_sku"], 0);
    std::string created = (*row)[0]["c"], updated = (*row)[0]["u"];
    EXPECT_TRUE(Shaped(created, "dddd-dd-dd dd:dd:dd")) << created;
    // The stored form: a fraction without trailing zeros (none when zero), then the local offset.
    std::string frac = updated.substr(19, updated.size() - 19 - 6);
    EXPECT_TRUE(Shaped(updated.substr(0, 19), "dddd-dd-dd dd:dd:dd")) << updated;
    EXPECT_TRUE(Shaped(updated.substr(updated.size() - 6), "+dd:dd") ||
                Shaped(updated.substr(updated.size() - 6), "-dd:dd"))
        << updated;
    if (!frac.empty()) {
        EXPECT_TRUE(frac.size() >= 2 && frac.size() <= 10 && frac[0] == '.' && frac.back() != '0') << updated;
        EXPECT_TRUE(Shaped(frac.substr(1), std::string(frac.size() - 1, 'd'))) << updated;
    }
    // Both name the moment of insertion, to the second.
    EXPECT_LE(std::abs(Seconds(updated) - Seconds(created)), 1) << created << " " << updated;
}

// Times set on the struct are stored and read back unchanged, including a fraction and an offset;
// the unset finished_at reads back as an empty optional.
TEST_F(RecordsTest, SetTimesAreStoredAsGiven) {
    dbmodel::GoodsTask t = Task("a", "n", 1);
    t.created_at = "2024-01-02 03:04:05";
    t.updated_at = "2024-01-02 03:04:05.5+08:00";
    t.start_at = "2024-01-02 03:04:06";
    ASSERT_TRUE(dbutil::InsertRecord(conn(), t));
    // The outer result reports a query error and the inner optional reports whether a row was
    // found.
    auto found = dbutil::FindRecord<dbmodel::GoodsTask>(conn(), "id=?", {"a"});
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->created_at, "2024-01-02 03:04:05");
    EXPECT_EQ((*found)->updated_at, "2024-01-02 03:04:05.5+08:00");
    EXPECT_EQ((*found)->start_at, "2024-01-02 03:04:06");
    EXPECT_FALSE((*found)->finished_at.has_value());
    EXPECT_EQ((*found)->max_page, 1);
    EXPECT_EQ((*found)->keywords, "kw");
}

// The unique name index covers all rows regardless of cuserid, so the second insert fails with
// SQLite's message.
TEST_F(RecordsTest, UniqueNameAcrossUsers) {
    dbmodel::GoodsTask a = Task("a", "same", 1), b = Task("b", "same", 1);
    a.cuserid = "u1";
    b.cuserid = "u2";
    ASSERT_TRUE(dbutil::InsertRecord(conn(), a));
    auto st = dbutil::InsertRecord(conn(), b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "UNIQUE constraint failed: goods_task.name");
}

// The item's state is not a column; rpttable's two time defaults are filled in by SQLite.
TEST_F(RecordsTest, ItemStateNotStoredAndRegistryTimes) {
    dbmodel::SkuTaskItem item;
    item.id = "i";
    item.task_id = "t";
    item.item_url = "u";
    item.state = 1;
    // state is set but the stored row has only four columns, with seq taking 0.
    ASSERT_TRUE(dbutil::InsertRecord(conn(), item));
    util::Json rows = Rows("select * from sku_task_item");
    EXPECT_EQ(rows, util::Json::parse(R"([{"id":"i","task_id":"t","item_url":"u","seq":0}])"));

    // One Inserter serves both rows. The first sets no accessed_at, so both time defaults get the
    // same value; the second's given accessed_at is stored with a ".000" suffix.
    dbutil::Inserter<dbmodel::RptTable> ins(conn());
    dbmodel::RptTable r;
    r.id = "x";
    r.cuserid = "u";
    ASSERT_TRUE(ins.Insert(r));
    r.id = "y";
    r.accessed_at = "2020-01-01 00:00:00";
    ASSERT_TRUE(ins.Insert(r));
    util::Json reg = Rows("select id, created_at = accessed_at same, accessed_at from rpttable order by id");
    EXPECT_EQ(reg[0]["same"], 1);
    EXPECT_EQ(reg[1]["same"], 0);
    EXPECT_EQ(reg[1]["accessed_at"], "2020-01-01 00:00:00.000");
}

TEST_F(RecordsTest, ResultNullRules) {
    // comment_task_result accepts a NULL pic_path, while task_result_goods rejects one with
    // SQLite's NOT NULL message.
    EXPECT_TRUE(
        conn().Exec("insert into comment_task_result(id,cti_id,platform,user_name,title,item_id,sku_id,nick,"
                    "content,pic_path) values('c','i','jd','u','t','1','2','n','x',NULL)"));
    auto st = conn().Exec(
        "insert into task_result_goods(id,platform,title,item_id,sku_id,nick,pic_path) "
        "values('g','jd','t','1','2','n',NULL)");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "NOT NULL constraint failed: task_result_goods.pic_path");

    dbmodel::SkuTaskResult r;
    r.id = "s";
    r.sti_id = "i";
    r.platform = "jd";
    r.price = 9.5;
    // Unset text fields of the model are stored as "", unset price_with_rate as 0.0, and
    // created_at as 19 characters with no fraction.
    ASSERT_TRUE(dbutil::InsertRecord(conn(), r));
    util::Json row = Rows(
        "select pic_path, price, price_with_rate, shop_id, task_id, length(created_at) n "
        "from sku_task_result");
    EXPECT_EQ(row, util::Json::parse(
                       R"([{"pic_path":"","price":9.5,"price_with_rate":0.0,"shop_id":"","task_id":"","n":19}])"));
}

// A batch reuses one prepared statement; a failing row leaves the inserter usable.
TEST_F(RecordsTest, InserterReusedForABatch) {
    dbutil::Inserter<dbmodel::TaskResultGoods> ins(conn());
    dbmodel::TaskResultGoods g;
    g.platform = "taobao";
    // 500 rows, g0 to g499, each with page equal to its index.
    for (int i = 0; i < 500; ++i) {
        std::string id = "g";
        id += std::to_string(i);
        g.id = std::move(id);
        g.page = i;
        ASSERT_TRUE(ins.Insert(g));
    }
    // Reusing g499's id breaks the primary key, yet the next insert with a new id succeeds, giving
    // 500 + 1 = 501 rows.
    EXPECT_FALSE(ins.Insert(g));  // duplicate id
    g.id = "last";
    ASSERT_TRUE(ins.Insert(g));
    auto count = dbutil::QueryInt(conn(), "select count(*) from task_result_goods where page >= 0");
    EXPECT_EQ(*count, 501);
    // page >= 498 matches g498, g499 and "last" (page 499), three rows, with g498 first.
    auto rows = dbutil::FindRecords<dbmodel::TaskResultGoods>(conn(), "page>=? order by page", {498});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].id, "g498");
}

// A missing row is a success holding an empty optional, reported only by a "record not found" line
// on stdout.
TEST_F(RecordsTest, FindRecordMissingIsLoggedNotAnError) {
    ::testing::internal::CaptureStdout();
    auto found = dbutil::FindRecord<dbmodel::GoodsTask>(conn(), "id = ?", {"nope"});
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_value());
    EXPECT_NE(log.find("record not found"), std::string::npos);
}

TEST_F(RecordsTest, UpdateColumnsChecksNames) {
    ASSERT_TRUE(dbutil::InsertRecord(conn(), Task("a", "n", 1)));
    const auto& table = dbmodel::GoodsTask::Schema().table();
    // Values are bound, so the quotes in remark are stored literally, and a Json null stores SQL
    // NULL.
    ASSERT_TRUE(dbutil::UpdateColumns(conn(), table, {{"remark", util::Json("r\"'")}, {"shop_id", util::Json()}},
                                      "id=?", {"a"}));
    EXPECT_EQ(Rows("select remark, shop_id from goods_task"),
              util::Json::parse(R"([{"remark":"r\"'","shop_id":null}])"));
    // A key that is not a plain column name is refused and nothing is changed, as the unchanged
    // remark shows.
    auto bad = dbutil::UpdateColumns(conn(), table, {{"name=name,remark", "x"}}, "id=?", {"a"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(Rows("select remark from goods_task")[0]["remark"], "r\"'");
}

TEST_F(RecordsTest, CommonDataByAlias) {
    // Result columns are matched to fields by alias regardless of case (Text1, FLOAT3); the
    // unmatched alias "other" raises no error, and a NULL text becomes "".
    auto rows = dbutil::QueryCommonData(conn(),
                                        "select 'a' Text1, 7 int2, 2.5 FLOAT3, 1 bool4, NULL text5, 'x' other "
                                        "union all select name, 0, 0, 0, 'y', 1 from platform where id='jd'");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].text1, "a");
    EXPECT_EQ((*rows)[0].int2, 7);
    EXPECT_EQ((*rows)[0].float3, 2.5);
    EXPECT_TRUE((*rows)[0].bool4);
    EXPECT_EQ((*rows)[0].text5, "");
    EXPECT_EQ((*rows)[1].text1, "京东");
    EXPECT_EQ((*rows)[1].text5, "y");

    // The column names id and name match no field, so every field keeps its default.
    auto plain = dbutil::QueryCommonData(conn(), "select id, name from platform");
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), 6u);
    EXPECT_EQ((*plain)[0].text1, "");
    EXPECT_EQ((*plain)[0].int1, 0);
}

}  // namespace
