/*
 * Pins the dbmodel schema, which databases already written depend on: the exact column list and
 * count of each record type, the SQL that CreateTableSql and ColumnSql emit, the names IndexName
 * gives, and that ToJson keys follow column names. ColumnNames reads the declared columns of any
 * record type R through R::Schema().table(). Split turns the expected comma lists into vectors so
 * they compare element by element with the declared order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbmodel/tables.h"

namespace {

// Order is kept as declared in the schema, which is what the comparison checks.
template <class R>
std::vector<std::string> ColumnNames() {
    std::vector<std::string> out;
    for (const auto& c : R::Schema().table().columns) out.emplace_back(c.name);
    return out;
}

// Splits at every comma without trimming. An empty string gives no elements, and a trailing comma
// adds no empty element: "a," gives {"a"} because the loop ends once i reaches the size. ",a"
// gives {"", "a"}, and "a,,b" keeps an empty middle element.
std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(',', i);
        if (j == std::string::npos) j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The column order of every table is part of the file format that older databases share.
TEST(Schema, ColumnsInOrder) {
    struct Row {
        std::string table;
        std::vector<std::string> got;
        std::string want;
    };
    // product holds the 19 columns shared by the three result tables, and item_task the 12 columns
    // shared by sku_task and comment_task.
    const std::string product =
        "item_id,sku_id,sku_cate1,sku_cate2,nick,price,sprice,price_wap,price_with_rate,shop_id,shop_url,"
        "shop_title,shop_logo,chat_url,real_sales,same_count,procity,coupon_info,active_info";
    const std::string item_task =
        "id,platform,name,open_type,start_at,run_state,finished_at,remark,errmsg,cuserid,created_at,updated_at";
    const Row rows[] = {
        {"platform", ColumnNames<dbmodel::Platform>(), "id,name,logo_url"},
        {"platform_sort_rule", ColumnNames<dbmodel::PlatformSortRule>(), "type,platform_id,rule_id,name"},
        {"goods_task", ColumnNames<dbmodel::GoodsTask>(),
         "id,platform,name,open_type,search_url,keywords,shop_id,sort_rule,start_price,end_price,filters,services,"
         "type,start_at,state,run_state,fetch_sku,fetch_page_sku,fetch_all,max_page,finished_pages,finished_at,"
         "remark,errmsg,cuserid,created_at,updated_at"},
        {"sku_task", ColumnNames<dbmodel::SkuTask>(), item_task},
        {"comment_task", ColumnNames<dbmodel::CommentTask>(), item_task},
        {"sku_task_item", ColumnNames<dbmodel::SkuTaskItem>(), "id,task_id,item_url,seq"},
        {"comment_task_item", ColumnNames<dbmodel::CommentTaskItem>(), "id,task_id,item_url,seq"},
        {"rpttable", ColumnNames<dbmodel::RptTable>(), "id,name,type,cuserid,rptcount,created_at,accessed_at"},
        {"task_result_goods", ColumnNames<dbmodel::TaskResultGoods>(),
         "id,platform,auction_url,pic_path,brand,title,item_id,sku_id,nick,price,sprice,price_wap,price_with_rate,"
         "shop_id,shop_url,shop_title,shop_logo,chat_url,real_sales,same_count,procity,coupon_info,active_info,"
         "trace_id,task_id,task_type,created_at,page,keywords,raw_data_id,cuserid,errmsg,sku_cate1,sku_cate2"},
        {"task_result_goods_sku", ColumnNames<dbmodel::TaskResultGoodsSku>(),
         "id,trg_id,platform,auction_url,pic_path,brand,title," + product +
             ",trace_id,task_id,task_type,created_at,raw_data_id,cuserid"},
        {"sku_task_result", ColumnNames<dbmodel::SkuTaskResult>(),
         "id,sti_id,platform,auction_url,pic_path,brand,title," + product +
             ",trace_id,task_id,created_at,raw_data_id,cuserid"},
        {"comment_task_result", ColumnNames<dbmodel::CommentTaskResult>(),
         "id,cti_id,platform,auction_url,user_name,user_level,release_date,sku_title,like_count,content,"
         "append_content,image_urls,append_image_urls,reply,pic_path,brand,title," +
             product + ",star,comment_procity,task_id,created_at,raw_data_id,cuserid"},
    };
    // The counts are parallel to rows and guard the expected strings themselves, so a comma
    // dropped in a literal is caught. For example, task_result_goods_sku is 7 leading columns, 19
    // from product and 6 trailing ones, which gives 32; comment_task_result is 17 + 19 + 6, which
    // gives 42.
    const size_t counts[] = {3, 4, 27, 12, 12, 4, 4, 7, 34, 32, 31, 42};
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].got, Split(rows[i].want)) << rows[i].table;
        EXPECT_EQ(rows[i].got.size(), counts[i]) << rows[i].table;
    }
}

TEST(Schema, CreateStatementAndIndexNames) {
    // Column types are lower-case and identifiers quoted. The composite primary key lists type,
    // platform_id and rule_id in that order after the columns.
    EXPECT_EQ(dbmodel::CreateTableSql(dbmodel::PlatformSortRule::Schema().table()),
              "CREATE TABLE \"platform_sort_rule\" (\"type\" integer,\"platform_id\" text,\"rule_id\" integer,"
              "\"name\" text NOT NULL,PRIMARY KEY (\"type\",\"platform_id\",\"rule_id\"))");
    const auto& goods = dbmodel::GoodsTask::Schema().table();
    // A default that is an expression is wrapped in parentheses, while literal defaults such as
    // false and 10 are not.
    EXPECT_EQ(dbmodel::ColumnSql(*goods.Find("created_at")), "datetime NOT NULL DEFAULT (datetime('now','localtime'))");
    EXPECT_EQ(dbmodel::ColumnSql(*goods.Find("cuserid")), "varchar(50)");
    EXPECT_EQ(dbmodel::ColumnSql(*goods.Find("fetch_sku")), "numeric NOT NULL DEFAULT false");
    EXPECT_EQ(dbmodel::ColumnSql(*goods.Find("max_page")), "integer NOT NULL DEFAULT 10");
    // The same column name maps to different types per table: cuserid is varchar(50) in goods_task
    // but text in task_result_goods.
    EXPECT_EQ(dbmodel::ColumnSql(*dbmodel::TaskResultGoods::Schema().table().Find("cuserid")), "text");
    // As the two cases show, IndexName writes cuserid as c_user_id while platform stays as it is,
    // both prefixed with idx_ and the table name.
    EXPECT_EQ(dbmodel::IndexName("goods_task", "cuserid"), "idx_goods_task_c_user_id");
    EXPECT_EQ(dbmodel::IndexName("goods_task", "platform"), "idx_goods_task_platform");
    // pic_path is nullable in comment_task_result but NOT NULL in sku_task_result, so each table
    // keeps its own constraint.
    EXPECT_EQ(dbmodel::ColumnSql(*dbmodel::CommentTaskResult::Schema().table().Find("pic_path")), "text");
    EXPECT_EQ(dbmodel::ColumnSql(*dbmodel::SkuTaskResult::Schema().table().Find("pic_path")), "text NOT NULL");
}

TEST(Schema, RecordJsonKeysAreColumnNames) {
    // The JSON includes state, which is not among the four schema columns of sku_task_item, and
    // seq shows its in-memory default of 0.
    dbmodel::SkuTaskItem item;
    item.id = "i1";
    item.task_id = "t1";
    item.item_url = "https://example.com/1";
    item.state = 1;
    EXPECT_EQ(dbmodel::ToJson(item),
              util::Json::parse(R"({"id":"i1","task_id":"t1","item_url":"https://example.com/1","seq":0,"state":1})"));

    // A default-built GoodsTask serialises all 27 keys, one per column. start_at is null when
    // unset, and max_page is 0 because the SQL default of 10 applies only inside the database.
    dbmodel::GoodsTask task;
    task.fetch_sku = true;
    util::Json j = dbmodel::ToJson(task);
    EXPECT_EQ(j.size(), 27u);
    EXPECT_TRUE(j["start_at"].is_null());
    EXPECT_EQ(j["fetch_sku"], true);
    EXPECT_EQ(j["max_page"], 0);
}

}  // namespace
