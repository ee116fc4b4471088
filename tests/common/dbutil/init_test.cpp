#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "dbmodel/tables.h"
#include "testutil/temp_local_db.h"
#include "util/paths.h"

namespace fs = std::filesystem;

namespace {

// Opens the local database; on failure the error message is reported as a non-fatal expectation
// and nullptr is returned.
std::shared_ptr<dbutil::Database> Db() {
    auto db = dbutil::OpenLocalDB();
    EXPECT_TRUE(db) << db.error().message;
    return db ? *db : nullptr;
}

// Runs a single-value query; -1 is returned on failure, so a comparison with a count or flag then
// fails visibly.
int64_t Int(std::string_view sql, const dbutil::Params& params = {}) {
    auto conn = Db()->Acquire();
    EXPECT_TRUE(conn);
    auto v = dbutil::QueryInt(*conn, sql, params);
    EXPECT_TRUE(v) << sql;
    return v ? *v : -1;
}

// Returns all result rows as a Json array, or an empty Json on failure so the caller's comparison
// fails.
util::Json Rows(std::string_view sql, const dbutil::Params& params = {}) {
    auto conn = Db()->Acquire();
    EXPECT_TRUE(conn);
    auto v = dbutil::QueryJson(*conn, sql, params);
    EXPECT_TRUE(v) << sql;
    return v ? *v : util::Json();
}

// Collects the names of sqlite_master objects of one type ("table" or "index"), leaving out
// SQLite's internal objects whose names start with sqlite, such as sqlite_autoindex_* and
// sqlite_sequence.
std::set<std::string> Names(std::string_view type) {
    std::set<std::string> out;
    for (const auto& row :
         Rows("select name from sqlite_master where type=? and name not like 'sqlite%'", {std::string(type)}))
        out.insert(row["name"].get<std::string>());
    return out;
}

template <class R>
void ExpectTableMatches(std::set<std::string>& indexes) {
    const auto& table = R::Schema().table();
    util::Json cols = Rows("select name, type, \"notnull\" nn, dflt_value d, pk from pragma_table_info(?) order by cid",
                           {std::string(table.name)});
    // The count must match first, so the loop below never reads past table.columns.
    ASSERT_EQ(cols.size(), table.columns.size()) << table.name;
    for (size_t i = 0; i < cols.size(); ++i) {
        const auto& c = table.columns[i];
        EXPECT_EQ(cols[i]["name"], std::string(c.name)) << table.name;
        std::string type = cols[i]["type"];
        // SQLite reports a column type as it was declared, so "INTEGER" and "integer" would differ
        // without lower-casing.
        for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(type, dbmodel::TypeWord(c.type)) << table.name << "." << c.name;
        EXPECT_EQ(cols[i]["nn"] == 1, c.not_null()) << table.name << "." << c.name;
        // pk is the column's 1-based position in the primary key and 0 for other columns, so any
        // nonzero value means key.
        EXPECT_EQ(cols[i]["pk"] != 0, c.key()) << table.name << "." << c.name;
        // dflt_value is NULL exactly when the column has no DEFAULT clause.
        EXPECT_EQ(!cols[i]["d"].is_null(), c.has_default()) << table.name << "." << c.name;
        if (c.index == dbmodel::Index::Indexed) indexes.insert(dbmodel::IndexName(table.name, c.name));
    }
}

// A fresh file must hold exactly these twelve tables, each matching its model, plus exactly the
// indexes implied by Indexed columns and the three unique name indexes, and the seeded platform
// and sort-rule rows.
TEST(Init, FreshFileHasEverythingAndTheFixedRows) {
    testutil::TempLocalDB tmp;
    EXPECT_EQ(Names("table"),
              (std::set<std::string>{"platform", "platform_sort_rule", "goods_task", "task_result_goods",
                                     "task_result_goods_sku", "rpttable", "sku_task", "sku_task_item",
                                     "sku_task_result", "comment_task", "comment_task_item", "comment_task_result"}));
    std::set<std::string> indexes;
    ExpectTableMatches<dbmodel::Platform>(indexes);
    ExpectTableMatches<dbmodel::PlatformSortRule>(indexes);
    ExpectTableMatches<dbmodel::GoodsTask>(indexes);
    ExpectTableMatches<dbmodel::TaskResultGoods>(indexes);
    ExpectTableMatches<dbmodel::TaskResultGoodsSku>(indexes);
    ExpectTableMatches<dbmodel::RptTable>(indexes);
    ExpectTableMatches<dbmodel::SkuTask>(indexes);
    ExpectTableMatches<dbmodel::SkuTaskItem>(indexes);
    ExpectTableMatches<dbmodel::SkuTaskResult>(indexes);
    ExpectTableMatches<dbmodel::CommentTask>(indexes);
    ExpectTableMatches<dbmodel::CommentTaskItem>(indexes);
    ExpectTableMatches<dbmodel::CommentTaskResult>(indexes);
    EXPECT_TRUE(indexes.count("idx_goods_task_c_user_id"));
    EXPECT_TRUE(indexes.count("idx_platform_sort_rule_name"));
    // The unique name indexes are not derived from column flags, so they are added by hand before
    // comparing against every index in the file.
    indexes.insert({"unidx_goods_task_name", "unidx_sku_task_name", "unidx_comment_task_name"});
    EXPECT_EQ(Names("index"), indexes);
    for (const char* u : {"unidx_goods_task_name", "unidx_sku_task_name", "unidx_comment_task_name"})
        EXPECT_EQ(Int("select \"unique\" from pragma_index_list((select tbl_name from sqlite_master where name=?)) "
                      "where name=?",
                      {u, u}),
                  1)
            << u;

    // Ordering by rowid checks the insertion order of the seeded rows as well as their content.
    EXPECT_EQ(Rows("select id, name, logo_url from platform order by rowid"),
              util::Json::parse(R"([{"id":"taobao","name":"淘宝","logo_url":"taobao.svg"},
                {"id":"tmall","name":"天猫","logo_url":"tmall.svg"},{"id":"jd","name":"京东","logo_url":"jd.svg"},
                {"id":"pdd","name":"拼多多","logo_url":"pdd.svg"},{"id":"douyin","name":"抖音","logo_url":"douyin.svg"},
                {"id":"xiaohongshu","name":"小红书","logo_url":"xiaohongshu.svg"}])"));
    EXPECT_EQ(Int("select count(*) from platform_sort_rule"), 20);
    // All 20 rules belong to these two platform ids, so no other platform has sort rules.
    EXPECT_EQ(Int("select count(*) from platform_sort_rule where platform_id in ('taobao','tmall')"), 20);
    EXPECT_EQ(Rows("select name from platform_sort_rule where type=1 and platform_id='tmall' and rule_id=4")[0]["name"],
              "收藏降序");
}

// Edits user data and the seeded rows, then reruns InitLocalDB: the schema text and goods_task
// rows must be unchanged, while platform returns to exactly its six seeded rows with the edited
// name restored and the deleted sort rules back.
TEST(Init, SecondRunChangesNothingButRestoresFixedRows) {
    testutil::TempLocalDB tmp;
    auto db = Db();
    ASSERT_TRUE(db->Exec("insert into goods_task(id,platform,name,keywords,max_page) values('g1','jd','n','k',3)"));
    ASSERT_TRUE(db->Exec("update platform set name='edited' where id='jd'"));
    ASSERT_TRUE(db->Exec("insert into platform(id,name) values('extra','seventh')"));
    ASSERT_TRUE(db->Exec("delete from platform_sort_rule where platform_id='tmall'"));
    // Snapshots include each object's CREATE text, so any rebuild or re-creation during the rerun
    // would show as a difference.
    util::Json schema = Rows("select type, name, sql from sqlite_master order by name");
    util::Json task = Rows("select * from goods_task");

    // A start on a current file logs no failing statement.
    ::testing::internal::CaptureStdout();
    // Failing statements are logged to stdout, so stdout is captured around the call and searched
    // for the word "error".
    auto st = dbutil::InitLocalDB();
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;
    EXPECT_EQ(Rows("select type, name, sql from sqlite_master order by name"), schema);
    EXPECT_EQ(Rows("select * from goods_task"), task);
    // Seven rows existed before the rerun; six afterwards shows the added row is removed, not
    // merely left beside the seeded ones.
    EXPECT_EQ(Int("select count(*) from platform"), 6);
    EXPECT_EQ(Rows("select name from platform where id='jd'")[0]["name"], "京东");
    EXPECT_EQ(Int("select count(*) from platform_sort_rule"), 20);
}

// The fixed rows are rewritten in one transaction: a failing insert leaves the earlier rows in place.
TEST(Init, FailedFixedRowRewriteKeepsTheRows) {
    testutil::TempLocalDB tmp;
    auto db = Db();
    // The trigger aborts every insert into platform, so the rewrite fails at its first insert; the
    // count of six afterwards shows that the rewrite's earlier delete was rolled back, and the
    // trigger's message is returned unchanged.
    ASSERT_TRUE(db->Exec("create trigger block before insert on platform begin select raise(abort, 'blocked'); end"));
    auto st = dbutil::InitLocalDB();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "blocked");
    EXPECT_EQ(Int("select count(*) from platform"), 6);
}

// A file from an older version: goods_task without the later columns and with fetch_page_sku as the old
// patch declared it, task_result_goods without the sku_cate columns and with a column of its own.
TEST(Init, OlderFileGainsColumnsAndKeepsRows) {
    // Constructed with false, unlike the tests above; the old-form tables are created by hand
    // below before InitLocalDB runs.
    testutil::TempLocalDB tmp(false);
    auto db = Db();
    // Builds the old file: goods_task in its old form with the patch column added by ALTER, an
    // extra index, two rows with explicit rowids, and an older task_result_goods with a column the
    // model lacks.
    for (const char* sql : {
             "CREATE TABLE goods_task (id text,platform text NOT NULL,name text NOT NULL,open_type integer NOT NULL "
             "DEFAULT 0,search_url text NOT NULL DEFAULT '',keywords text NOT NULL,shop_id text,sort_rule integer NOT "
             "NULL DEFAULT 0,type integer NOT NULL DEFAULT 0,start_at datetime,state integer NOT NULL DEFAULT 0,"
             "run_state integer NOT NULL DEFAULT 0,fetch_sku numeric NOT NULL DEFAULT false,max_page integer NOT "
             "NULL DEFAULT 10,finished_pages integer NOT NULL DEFAULT 0,finished_at datetime,remark text,errmsg "
             "text,cuserid varchar(50),created_at datetime NOT NULL DEFAULT (datetime('now','localtime')),"
             "updated_at datetime,PRIMARY KEY (id))",
             "ALTER TABLE goods_task ADD COLUMN fetch_page_sku boolean DEFAULT false",
             "CREATE INDEX old_goods_name ON goods_task(name)",
             "INSERT INTO goods_task(rowid,id,platform,name,keywords,fetch_page_sku,created_at) "
             "VALUES (10,'g1','taobao','one','k1',1,'2023-05-06 07:08:09')",
             "INSERT INTO goods_task(rowid,id,platform,name,keywords,fetch_page_sku) "
             "VALUES (5,'g2','jd','two','k2',NULL)",
             "CREATE TABLE task_result_goods (id text,platform text NOT NULL,title text NOT NULL,legacy_note text,"
             "PRIMARY KEY (id))",
             "INSERT INTO task_result_goods(id,platform,title,legacy_note) VALUES ('r1','taobao','t','kept')",
         })
        ASSERT_TRUE(db->Exec(sql)) << sql;

    ::testing::internal::CaptureStdout();
    auto st = dbutil::InitLocalDB();
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().message;
    // The older column patches run only for missing columns: the migration added them all, so none ran
    // and nothing was logged as an error.
    EXPECT_EQ(log.find("duplicate column name"), std::string::npos) << log;
    EXPECT_EQ(log.find("ALTER TABLE goods_task ADD COLUMN"), std::string::npos) << log;

    std::set<std::string> indexes;
    // After migration goods_task matches the current model exactly, so the old nullable
    // declaration of fetch_page_sku has been replaced.
    ExpectTableMatches<dbmodel::GoodsTask>(indexes);
    // g1 keeps fetch_page_sku 1, g2's NULL becomes 0, the new fetch_all is 0 and start_price stays
    // null; max_page is 10 because neither insert set it.
    EXPECT_EQ(Rows("select id, name, keywords, fetch_page_sku, fetch_all, start_price, max_page "
                   "from goods_task order by id"),
              util::Json::parse(R"([
                {"id":"g1","name":"one","keywords":"k1","fetch_page_sku":1,"fetch_all":0,"start_price":null,
                 "max_page":10},
                {"id":"g2","name":"two","keywords":"k2","fetch_page_sku":0,"fetch_all":0,"start_price":null,
                 "max_page":10}])"));
    // The copied timestamp gains a three-digit ".000" fraction, so values are rewritten into the
    // fractional form during the rebuild.
    EXPECT_EQ(Rows("select created_at from goods_task where id='g1'")[0]["created_at"], "2023-05-06 07:08:09.000");
    // The rowid 10 survives, so rows are copied with their rowids rather than renumbered.
    EXPECT_EQ(Int("select rowid from goods_task where id='g1'"), 10);
    EXPECT_EQ(Int("select count(*) from sqlite_master where name='old_goods_name'"), 1);
    EXPECT_EQ(Int("select count(*) from sqlite_master where name='unidx_goods_task_name'"), 1);
    // No object whose name contains "rebuild" remains, so any working table used during the
    // rebuild has been removed.
    EXPECT_EQ(Int("select count(*) from sqlite_master where name like '%rebuild%'"), 0);

    // task_result_goods is rebuilt too: its own legacy_note column is kept and the new NOT NULL
    // columns get empty values of their type, "" for text and 0.0 for price.
    util::Json goods = Rows("select * from task_result_goods");
    ASSERT_EQ(goods.size(), 1u);
    EXPECT_EQ(goods[0]["legacy_note"], "kept");
    EXPECT_EQ(goods[0]["title"], "t");
    EXPECT_EQ(goods[0]["sku_cate1"], "");
    EXPECT_EQ(goods[0]["price"], 0.0);
    EXPECT_EQ(goods[0]["created_at"].get<std::string>().size(), 23u);  // filled in at the rebuild
    EXPECT_TRUE(goods[0].contains("pic_path"));                        // NOT NULL without default: the empty text
    EXPECT_EQ(goods[0]["pic_path"], "");
}

// Duplicate SKU task names make the unique index fail: the error is returned and the comment tables are
// left alone.
TEST(Init, DuplicateSkuTaskNamesStopTheInitialisation) {
    // Only sku_task is created, from the model's own CREATE SQL, and given two rows with one name
    // so the unique name index cannot be built.
    testutil::TempLocalDB tmp(false);
    auto db = Db();
    ASSERT_TRUE(db->Exec(dbmodel::CreateTableSql(dbmodel::SkuTask::Schema().table())));
    ASSERT_TRUE(db->Exec("insert into sku_task(id,platform,name) values('a','jd','same'),('b','jd','same')"));
    auto st = dbutil::InitLocalDB();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "UNIQUE constraint failed: sku_task.name");
    // Initialisation stops at the failure: sku_task_result, created before the index, exists,
    // while none of the comment tables, handled later, do.
    EXPECT_EQ(Int("select count(*) from sqlite_master where name like 'comment_task%'"), 0);
    EXPECT_EQ(Int("select count(*) from sqlite_master where name='sku_task_result'"), 1);
}

// A program that opens the database creates quillane.db beside its executable, wherever it is started.
TEST(Init, ProgramCreatesTheFileBesideItsExecutable) {
    testutil::TempLocalDB tmp(false);
    // The probe binary is expected in the test's current directory.
    fs::path probe = fs::path(util::GetCurrentDirectory()) / "local_db_probe";
    ASSERT_TRUE(fs::exists(probe));
    fs::path bin = tmp.dir() / "bin";
    fs::create_directories(bin);
    fs::copy_file(probe, bin / "local_db_probe");
    // Starting from / makes the working directory differ from the executable's directory, so the
    // file's location shows which one the program uses.
    std::string cmd = "cd / && " + (bin / "local_db_probe").string();
    // The probe exits 0 only when InitLocalDB succeeds.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(fs::exists(bin / "quillane.db"));
    // The test's own database path was not created, so the probe did not use it.
    EXPECT_FALSE(fs::exists(tmp.path()));
}

}  // namespace
