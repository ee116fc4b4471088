#include "services/item_result.h"

#include <gtest/gtest.h>

#include "result_test_support.h"

namespace {

using results_test::ResultsTest;
using util::Json;

class ItemResultTest : public ResultsTest {
  protected:
    std::pair<std::string, std::string> SkuItem(const std::string& name, const std::string& owner = "u1") {
        return AddItemTask<dbmodel::SkuTask, dbmodel::SkuTaskItem>(name, "https://item.example/" + name, owner);
    }
    std::pair<std::string, std::string> CommentItem(const std::string& name, const std::string& owner = "u1") {
        return AddItemTask<dbmodel::CommentTask, dbmodel::CommentTaskItem>(name, "https://item.example/" + name, owner);
    }
};

TEST_F(ItemResultTest, SkuRowsAreLinkedToTheirItemAndTaskAndReadLeniently) {
    auto [task, item] = SkuItem("sku");
    Json datas = Json::array({
        {{"item_id", 101},
         {"platform", "tmall"},
         {"title", "T"},
         {"price", 12.5},
         {"shop_name", "N"},
         {"shop_logo", "L"},
         {"chat_url", "C"},
         {"real_sales", 30},
         {"coupon_info", "c"},
         {"sku_cate1", "red"}},
        R"({"item_id":"102","price":"3","price_with_rate":"2.5","shop_title":"S","shop_name":"N"})",
    });
    auto label = services::LocalSkuTaskResultPatchAdd(item, datas);
    ASSERT_TRUE(label) << label.error().message;
    EXPECT_EQ(*label, "102");

    std::map<std::string, Json> rows;
    for (const Json& r : Rows("select * from sku_task_result")) rows[r["item_id"]] = r;
    ASSERT_EQ(rows.size(), 2u);
    for (auto& [id, r] : rows) {
        EXPECT_EQ(r["sti_id"], item);
        EXPECT_EQ(r["task_id"], task);
        EXPECT_EQ(r["cuserid"], "u1");
        EXPECT_EQ(r["shop_logo"], "");  // never read from the row
        EXPECT_EQ(r["chat_url"], "");
        EXPECT_EQ(r["trace_id"], "");
    }
    EXPECT_EQ(rows["101"]["platform"], "tmall");
    EXPECT_EQ(rows["101"]["shop_title"], "N");
    EXPECT_DOUBLE_EQ(rows["101"]["price_with_rate"].get<double>(), 12.5);
    EXPECT_EQ(rows["101"]["real_sales"], "30");
    EXPECT_EQ(rows["101"]["coupon_info"], "c");
    EXPECT_EQ(rows["101"]["sku_cate1"], "red");
    EXPECT_EQ(rows["102"]["shop_title"], "S");
    EXPECT_DOUBLE_EQ(rows["102"]["price"].get<double>(), 3);
    EXPECT_DOUBLE_EQ(rows["102"]["price_with_rate"].get<double>(), 2.5);
}

// A JavaScript collector easily sends "NaN" or "Infinity" as a price; such a text is unconvertible like any
// other, so the row is stored with 0 instead of the whole batch failing on its NOT NULL price columns.
TEST_F(ItemResultTest, NonFinitePriceTextsStoreEveryRowWithZero) {
    auto [task, item] = SkuItem("nan");
    Json datas = Json::array();
    for (const char* bad : {"NaN", "nan", "inf", "-Infinity", "1e999"})
        datas.push_back({{"item_id", bad}, {"price", bad}, {"sprice", bad}, {"price_with_rate", bad}});
    auto label = services::LocalSkuTaskResultPatchAdd(item, datas);
    ASSERT_TRUE(label) << label.error().message;
    auto rows = Rows("select item_id, price, sprice, price_with_rate from sku_task_result");
    ASSERT_EQ(rows.size(), datas.size());
    for (const Json& r : rows) {
        SCOPED_TRACE(r.dump());
        EXPECT_DOUBLE_EQ(r["price"].get<double>(), 0);
        EXPECT_DOUBLE_EQ(r["sprice"].get<double>(), 0);
        EXPECT_DOUBLE_EQ(r["price_with_rate"].get<double>(), 0);
    }
}

TEST_F(ItemResultTest, TheSkuLabelIsTheLastRowsItemId) {
    auto [task, item] = SkuItem("label");
    struct Case {
        Json datas;
        std::string label;
    } cases[] = {
        {Json::array({{{"item_id", "101"}}, {{"item_id", 102}}}), "102"},
        {Json::array({{{"item_id", "101"}}, {{"item_id", 102}}, {{"title", "none"}}}), ""},
        {Json::array(), ""},
        {Json("no list"), ""},
    };
    for (const Case& c : cases) {
        auto label = services::LocalSkuTaskResultPatchAdd(item, c.datas);
        ASSERT_TRUE(label) << c.datas.dump();
        EXPECT_EQ(*label, c.label) << c.datas.dump();
    }
    EXPECT_EQ(Count("select count(*) from sku_task_result"), 5);
}

TEST_F(ItemResultTest, ReviewRowsReadTheirOwnKeys) {
    auto [task, item] = CommentItem("review");
    Json datas = Json::array({
        {{"user_name", "ann"},
         {"release_date", "2024-05-01"},
         {"sku_title", "red XL"},
         {"like_count", "12"},
         {"content", "good"},
         {"append_content", "still good"},
         {"image_urls", {"https://i/1.jpg", "https://i/2.jpg"}},
         {"append_image_urls", "https://i/3.jpg https://i/4.jpg"},
         {"reply", "thanks"},
         {"item_id", "9"}},
        {{"user_name", "bob"}, {"like_count", "12.0"}, {"image_urls", {"a", nullptr, "b"}}},
        {{"user_name", "cy"}, {"like_count", 12}, {"image_urls", 5}},
        {{"user_name", "dee"}, {"like_count", "many"}},
    });
    ASSERT_TRUE(services::LocalCommentTaskResultPatchAdd(item, datas));
    std::map<std::string, Json> rows;
    for (const Json& r : Rows("select * from comment_task_result")) rows[r["user_name"]] = r;
    ASSERT_EQ(rows.size(), 4u);
    const Json& ann = rows["ann"];
    EXPECT_EQ(ann["cti_id"], item);
    EXPECT_EQ(ann["task_id"], task);
    EXPECT_EQ(ann["release_date"], "2024-05-01");
    EXPECT_EQ(ann["sku_title"], "red XL");
    EXPECT_EQ(ann["content"], "good");
    EXPECT_EQ(ann["append_content"], "still good");
    EXPECT_EQ(ann["image_urls"], "https://i/1.jpg,https://i/2.jpg");
    EXPECT_EQ(ann["append_image_urls"], "https://i/3.jpg,https://i/4.jpg");
    EXPECT_EQ(ann["reply"], "thanks");
    EXPECT_EQ(ann["item_id"], "9");
    EXPECT_EQ(ann["user_level"], "");
    EXPECT_EQ(ann["star"], "");
    EXPECT_EQ(ann["comment_procity"], "");
    EXPECT_EQ(rows["bob"]["image_urls"], "a,,b");
    EXPECT_EQ(rows["cy"]["image_urls"], "5");
    EXPECT_EQ(rows["dee"]["image_urls"], "");
    for (const char* name : {"ann", "bob", "cy"}) EXPECT_EQ(rows[name]["like_count"], 12) << name;
    EXPECT_EQ(rows["dee"]["like_count"], 0);
}

TEST_F(ItemResultTest, ABatchForAMissingItemIsRefused) {
    Json one = Json::array({{{"item_id", "1"}}});
    for (const Json& datas : {one, Json::array()}) {
        auto sku = services::LocalSkuTaskResultPatchAdd("gone", datas);
        ASSERT_FALSE(sku);
        EXPECT_EQ(sku.error().message, services::kSkuTaskItemMissing);
        auto comment = services::LocalCommentTaskResultPatchAdd("gone", datas);
        ASSERT_FALSE(comment);
        EXPECT_EQ(comment.error().message, services::kCommentTaskItemMissing);
    }
    EXPECT_EQ(Count("select count(*) from sku_task_result"), 0);
    EXPECT_EQ(Count("select count(*) from comment_task_result"), 0);
}

TEST_F(ItemResultTest, ABatchThatFailsMidwayStoresNothing) {
    auto [sku_task, sku_item] = SkuItem("midway");
    auto [comment_task, comment_item] = CommentItem("midway");
    for (const char* table : {"sku_task_result", "comment_task_result"})
        Exec(std::string("create trigger fail_") + table + " before insert on " + table +
             " when new.title='boom' begin select raise(abort, 'insert refused'); end");
    Json datas = Json::array();
    for (const char* t : {"n1", "n2", "boom", "n4", "n5"}) datas.push_back({{"title", t}, {"user_name", "u"}});

    auto sku = services::LocalSkuTaskResultPatchAdd(sku_item, datas);
    ASSERT_FALSE(sku);
    EXPECT_EQ(sku.error().message, "insert refused");
    auto comment = services::LocalCommentTaskResultPatchAdd(comment_item, datas);
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error().message, "insert refused");
    EXPECT_EQ(Count("select count(*) from sku_task_result"), 0);
    EXPECT_EQ(Count("select count(*) from comment_task_result"), 0);
}

TEST_F(ItemResultTest, BatchesNeedASignedInUserAndBelongToTheUserCurrentOnArrival) {
    auto [sku_task, sku_item] = SkuItem("owned", "owner");
    auto [comment_task, comment_item] = CommentItem("owned", "owner");
    results_test::SignIn("");
    auto sku = services::LocalSkuTaskResultPatchAdd(sku_item, Json::array());
    ASSERT_FALSE(sku);
    EXPECT_EQ(sku.error().message, "没有登录用户信息");
    auto comment = services::LocalCommentTaskResultPatchAdd(comment_item, Json::array({{{"user_name", "x"}}}));
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error().message, "没有登录用户信息");

    results_test::SignIn("u2");
    ASSERT_TRUE(services::LocalSkuTaskResultPatchAdd(sku_item, Json::array({{{"item_id", "1"}}})));
    ASSERT_TRUE(services::LocalCommentTaskResultPatchAdd(comment_item, Json::array({{{"user_name", "x"}}})));
    EXPECT_EQ(Count("select count(*) from sku_task_result where cuserid='u2'"), 1);
    EXPECT_EQ(Count("select count(*) from comment_task_result where cuserid='u2'"), 1);
}

TEST_F(ItemResultTest, ClearsRemoveEveryResultOfTheirTaskOnly) {
    auto [sku_a, sku_a_item] = SkuItem("a");
    auto [sku_b, sku_b_item] = SkuItem("b");
    auto [comment_a, comment_a_item] = CommentItem("a");
    auto [comment_b, comment_b_item] = CommentItem("b");
    Json two = Json::array({{{"item_id", "1"}, {"user_name", "x"}}, {{"item_id", "2"}, {"user_name", "y"}}});
    ASSERT_TRUE(services::LocalSkuTaskResultPatchAdd(sku_a_item, two));
    ASSERT_TRUE(services::LocalSkuTaskResultPatchAdd(sku_b_item, two));
    ASSERT_TRUE(services::LocalCommentTaskResultPatchAdd(comment_a_item, two));
    ASSERT_TRUE(services::LocalCommentTaskResultPatchAdd(comment_b_item, two));
    results_test::SignIn("u2");  // rows of every user go; the clear needs no user at all
    ASSERT_TRUE(services::LocalSkuTaskResultPatchAdd(sku_a_item, two));
    results_test::SignIn("");

    ASSERT_TRUE(services::LocalSkuTaskResultClear(sku_a));
    ASSERT_TRUE(services::LocalCommentTaskResultClear(comment_a));
    EXPECT_EQ(Count("select count(*) from sku_task_result where task_id=?", {sku_a}), 0);
    EXPECT_EQ(Count("select count(*) from sku_task_result where task_id=?", {sku_b}), 2);
    EXPECT_EQ(Count("select count(*) from comment_task_result where task_id=?", {comment_a}), 0);
    EXPECT_EQ(Count("select count(*) from comment_task_result where task_id=?", {comment_b}), 2);

    // A task without results, and the empty id, are no error.
    EXPECT_TRUE(services::LocalSkuTaskResultClear(sku_a));
    EXPECT_TRUE(services::LocalCommentTaskResultClear(""));
}

}  // namespace
