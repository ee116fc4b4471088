#include "services/item_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <vector>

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

// The two item task kinds as a re-run drives them: the task type of their page requests, how the
// collector's reports name them, the store of their batches and where their rows lie.
struct RerunKind {
    const char* name;
    int64_t task_type;
    services::RequestTarget target;
    util::Status (*store)(const std::string& item_id, const Json& datas);
    const char* table;
    const char* item_column;
};

const RerunKind kRerunKinds[] = {
    {"sku", 3, services::RequestTarget::kSkuItem,
     [](const std::string& item_id, const Json& datas) -> util::Status {
         auto label = services::LocalSkuTaskResultPatchAdd(item_id, datas);
         return label ? util::Status{} : std::unexpected(label.error());
     },
     "sku_task_result", "sti_id"},
    {"comment", 4, services::RequestTarget::kCommentItem, services::LocalCommentTaskResultPatchAdd,
     "comment_task_result", "cti_id"},
};

// A page request for one item, as the task dialog queues it.
services::PageRequest ItemRequest(int64_t task_type, const std::string& item_id, bool rerun) {
    services::PageRequest request;
    request.extra_type = task_type;
    request.value = {{"id", item_id}, {"search_url", "https://item.example/" + item_id}};
    request.replace_results = rerun;
    return request;
}

using TitleList = std::vector<std::string>;

// One row per title.
Json Batch(std::initializer_list<const char*> titles) {
    Json datas = Json::array();
    for (const char* title : titles) datas.push_back({{"title", title}, {"user_name", "u"}});
    return datas;
}

// The item's requests from the queue to the collector and back, on collector connections that the
// test opens and ends. The clock of the requests out is the test's.
class ItemRerunTest : public ItemResultTest {
  protected:
    void SetUp() override {
        ItemResultTest::SetUp();
        Drain();
        now_ = std::chrono::steady_clock::now();
        services::SetRequestClockForTesting([this] { return now_; });
        services::CollectorConnectionOpened(connection_);
    }
    void TearDown() override {
        services::CollectorConnectionEnded(connection_);
        Drain();
        services::SetRequestClockForTesting({});
        ItemResultTest::TearDown();
    }
    static void Drain() {
        while (auto r = services::ExecTaskDequeue()) services::ExecTaskDropped(*r);
    }

    // A new task of the kind with one item; gives the item id.
    std::string Item(const RerunKind& kind, const std::string& name) {
        if (kind.task_type == 3) return SkuItem(name).second;
        return CommentItem(name).second;
    }
    // A second item of the task that owns `item`.
    template <class Item>
    std::string SiblingOf(const std::string& item) {
        Item sibling;
        sibling.id = util::NewUUID();
        sibling.task_id =
            Rows("select task_id from " + std::string(Item::TableName()) + " where id=?", {item})[0]["task_id"];
        sibling.item_url = "https://item.example/" + sibling.id;
        Insert(sibling);
        return sibling.id;
    }
    std::string Sibling(const RerunKind& kind, const std::string& item) {
        if (kind.task_type == 3) return SiblingOf<dbmodel::SkuTaskItem>(item);
        return SiblingOf<dbmodel::CommentTaskItem>(item);
    }
    // The titles of the item's rows, sorted.
    TitleList Titles(const RerunKind& kind, const std::string& item) {
        TitleList titles;
        for (const Json& r :
             Rows(std::string("select title from ") + kind.table + " where " + kind.item_column + "=?", {item}))
            titles.push_back(r["title"]);
        std::ranges::sort(titles);
        return titles;
    }

    // One step of an item's life; the test runs it for a kind and an item.
    using Step = std::function<void(ItemRerunTest& t, const RerunKind& kind, const std::string& item)>;

    // The task dialog queues a request for the item ("执行任务" / "继续执行任务", or "重新执行任务").
    static Step Queue(bool rerun) {
        return [=](ItemRerunTest&, const RerunKind& kind, const std::string& item) {
            ASSERT_TRUE(services::ExecTaskEnqueue(ItemRequest(kind.task_type, item, rerun)));
        };
    }
    // The dispatch worker takes the next request it may send: the item's (written, or its write fails),
    // or none when `expect_none`.
    static Step Dispatch(bool written = true, bool expect_none = false) {
        return [=](ItemRerunTest& t, const RerunKind&, const std::string& item) {
            auto taken = services::ExecTaskDequeue();
            if (expect_none || (taken && taken->value["id"] != item)) {
                // Not to be sent: dropped, so that nothing stays out and no batch waits for it.
                if (taken) services::ExecTaskDropped(*taken);
                EXPECT_FALSE(taken) << "sent while the item's earlier request is out, or another's request";
                return;
            }
            ASSERT_TRUE(taken);
            if (written) {
                services::ExecTaskSent(*taken, t.connection_);
            } else {
                services::ExecTaskRequeue(std::move(*taken));
            }
        };
    }
    // A batch with these titles comes for the item and is stored.
    static Step Collected(std::initializer_list<const char*> titles) {
        Json datas = Batch(titles);
        return [datas](ItemRerunTest&, const RerunKind& kind, const std::string& item) {
            ASSERT_TRUE(kind.store(item, datas));
        };
    }
    // The collector reports that it works on the item (run state 1).
    static Step Running() {
        return [](ItemRerunTest& t, const RerunKind& kind, const std::string& item) {
            services::ExecTaskNews(kind.target, item, t.connection_);
        };
    }
    // An hour passes without a word of the collector: its page waits for the user at a login or a slider.
    static Step AnHourPasses() { return TimePasses(std::chrono::hours(1)); }
    static Step TimePasses(std::chrono::milliseconds d) {
        return [d](ItemRerunTest& t, const RerunKind&, const std::string&) { t.now_ += d; };
    }
    // The collector's "taskcount-N" is read from its connection now; it is applied with the commands read
    // before it, at Applied().
    static Step CountRead(int n) {
        return [n](ItemRerunTest& t, const RerunKind&, const std::string&) {
            const uint64_t connection = t.connection_;
            const services::ReadStamp read_at = services::CollectorCommandRead(connection);
            t.unapplied_.push_back([n, connection, read_at] {
                if (n <= 0)
                    services::CollectorReportedIdle(connection, read_at);
                else
                    services::CollectorReportedBusy(connection);
                services::CollectorCommandApplied(connection);
            });
        };
    }
    // The commands read so far are applied, in order: they waited behind a long writer turn.
    static Step Applied() {
        return [](ItemRerunTest& t, const RerunKind&, const std::string&) {
            for (; !t.unapplied_.empty(); t.unapplied_.pop_front()) t.unapplied_.front()();
        };
    }
    // The collector reports the item's final run state.
    static Step Finished() {
        return [](ItemRerunTest&, const RerunKind& kind, const std::string& item) {
            services::ExecTaskFinished(kind.target, item);
        };
    }
    // The collector's connection ends (its commands all applied); the next one connects.
    static Step ConnectionEnds() {
        return [](ItemRerunTest& t, const RerunKind&, const std::string&) {
            services::CollectorConnectionEnded(t.connection_);
            services::CollectorConnectionOpened(++t.connection_);
        };
    }
    // The user takes the request off the queue on the queue page.
    static Step Removed() {
        return [](ItemRerunTest&, const RerunKind&, const std::string&) { ASSERT_TRUE(services::ExecTaskRemove(0)); };
    }
    // A re-run of the same id for an item of the other kind goes out.
    static Step OtherKindsRerun() {
        return [](ItemRerunTest& t, const RerunKind& kind, const std::string& item) {
            ASSERT_TRUE(services::ExecTaskEnqueue(ItemRequest(kind.task_type == 3 ? 4 : 3, item, true)));
            auto taken = services::ExecTaskDequeue();
            ASSERT_TRUE(taken);
            services::ExecTaskSent(*taken, t.connection_);
        };
    }

    uint64_t connection_ = 9001;
    std::chrono::steady_clock::time_point now_;
    std::deque<std::function<void()>> unapplied_;  // commands read from the connection, not yet applied
};

TEST_F(ItemRerunTest, ARerunsFirstBatchForAnItemReplacesItsRowsAndItsLaterBatchesAdd) {
    for (const RerunKind& kind : kRerunKinds) {
        SCOPED_TRACE(kind.name);
        std::string item = Item(kind, std::string("replace-") + kind.name);
        std::string other = Sibling(kind, item);
        ASSERT_TRUE(kind.store(item, Batch({"old1", "old2"})));
        ASSERT_TRUE(kind.store(other, Batch({"old1"})));

        // The re-run's request goes out for the first item only.
        Queue(true)(*this, kind, item);
        Dispatch()(*this, kind, item);
        ASSERT_TRUE(kind.store(item, Batch({"new1"})));
        EXPECT_EQ(Titles(kind, item), (TitleList{"new1"}));
        // Reviews of one item come in several batches.
        ASSERT_TRUE(kind.store(item, Batch({"new2", "new3"})));
        EXPECT_EQ(Titles(kind, item), (TitleList{"new1", "new2", "new3"}));
        // The item the re-run never reached keeps its rows, and later batches add to them.
        EXPECT_EQ(Titles(kind, other), (TitleList{"old1"}));
        ASSERT_TRUE(kind.store(other, Batch({"new1"})));
        EXPECT_EQ(Titles(kind, other), (TitleList{"new1", "old1"}));
        Finished()(*this, kind, item);
    }
}

// An item has one request on its way at a time, and a replacement belongs to the re-run's request it
// was armed for: only the first batch after that request went out, and before it is out no more,
// replaces the item's rows. Each case starts from an item with the row "old".
TEST_F(ItemRerunTest, EachItemsRowsComeFromOneRequest) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::vector<Step> steps;
        TitleList titles;  // the item's rows at the end
        size_t waiting;    // requests left in the queue
    };
    const Case cases[] = {
        {"a batch without any request", {Collected({"a"})}, {"a", "old"}, 0},
        {"a first run", {Queue(false), Dispatch(), Collected({"a"}), Finished()}, {"a", "old"}, 0},
        {"a re-run", {Queue(true), Dispatch(), Collected({"a1"}), Collected({"a2"}), Finished()}, {"a1", "a2"}, 0},
        {"a re-run still waiting", {Queue(true), Collected({"a"})}, {"a", "old"}, 1},
        {"a re-run taken off the queue", {Queue(true), Removed(), Collected({"a"})}, {"a", "old"}, 0},
        {"a re-run whose write failed", {Queue(true), Dispatch(false), Collected({"a"})}, {"a", "old"}, 1},
        {"a re-run whose connection ended before its batch",
         {Queue(true), Dispatch(), ConnectionEnds(), Collected({"a"})},
         {"a", "old"},
         0},
        {"a batch after a re-run's final state",
         {Queue(true), Dispatch(), Finished(), Collected({"a"})},
         {"a", "old"},
         0},
        {"a re-run of the other kind's item with the same id", {OtherKindsRerun(), Collected({"a"})}, {"a", "old"}, 0},
        // "继续执行任务" while the item's request still waits: one request, its rows stored once.
        {"a continue while the request waits",
         {Queue(false), Queue(false), Dispatch(), Collected({"a"}), Finished(), Dispatch(true, true)},
         {"a", "old"},
         0},
        // "继续执行任务" while the item's request is out: not queued.
        {"a continue while the request is out",
         {Queue(false), Dispatch(), Queue(false), Collected({"a"}), Finished(), Dispatch(true, true)},
         {"a", "old"},
         0},
        // A re-run while the earlier request is out: the earlier request's late batch adds, and the
        // re-run goes out once the earlier one is done.
        {"a re-run while the earlier request is out",
         {Queue(false), Dispatch(), Queue(true), Dispatch(true, true), Collected({"late"}), Finished(), Dispatch(),
          Collected({"r1"}), Collected({"r2"}), Finished()},
         {"r1", "r2"},
         0},
        // "重新执行任务" pressed twice: the second takes the first's place, or waits until it is done.
        {"a re-run pressed twice while the first waits",
         {Queue(true), Queue(true), Dispatch(), Collected({"p1"}), Collected({"p2"}), Finished(), Dispatch(true, true)},
         {"p1", "p2"},
         0},
        {"a re-run pressed twice while the first is out",
         {Queue(true), Dispatch(), Collected({"1-p1"}), Queue(true), Collected({"1-p2"}), Finished(), Dispatch(),
          Collected({"2-p1"}), Collected({"2-p2"}), Finished()},
         {"2-p1", "2-p2"},
         0},
        // A slow page is not a dead one: its late batch still replaces the rows, and a continue or a re-run
        // pressed while it works sends the item out no second time.
        {"a re-run's page that waits an hour for the user",
         {Queue(true), Dispatch(), Running(), AnHourPasses(), Queue(false), Dispatch(true, true),
          Collected({"a1", "a2", "a3"}), Finished(), Dispatch(true, true)},
         {"a1", "a2", "a3"},
         0},
        {"a re-run pressed while a slow page works",
         {Queue(false), Dispatch(), Running(), AnHourPasses(), Queue(true), Dispatch(true, true), AnHourPasses(),
          Collected({"late"}), Finished(), Dispatch(), Collected({"r"}), Finished()},
         {"r"},
         0},
        // A "taskcount-0" applied late, behind a long delete, speaks only of what was written before it
        // was read, and one read soon after the write stands no more once the page has started.
        {"a re-run sent after a taskcount-0 that is applied 11 s later",
         {CountRead(0), TimePasses(500ms), Queue(true), Dispatch(), TimePasses(11s), Applied(), Queue(false),
          Dispatch(true, true), Collected({"r"}), Finished()},
         {"r"},
         0},
        {"a re-run's taskcount-0 at 1 s and taskcount-1, both applied 11 s later",
         {Queue(true), Dispatch(), TimePasses(1s), CountRead(0), CountRead(1), TimePasses(11s), Applied(), Queue(false),
          Dispatch(true, true), Collected({"r"}), Finished()},
         {"r"},
         0},
        {"a re-run after the connection that took the earlier request ended",
         {Queue(false), Dispatch(), Queue(true), ConnectionEnds(), Dispatch(), Collected({"r"})},
         {"r"},
         0},
    };
    for (const RerunKind& kind : kRerunKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
            std::string item = Item(kind, std::string(kind.name) + "-" + c.what);
            ASSERT_TRUE(kind.store(item, Batch({"old"})));
            for (const Step& step : c.steps) {
                step(*this, kind, item);
                if (HasFatalFailure()) return;
            }
            EXPECT_EQ(Titles(kind, item), c.titles);
            EXPECT_EQ(services::ExecTaskQueue.Size(), c.waiting);
            // Whatever the last batch did, the next one adds.
            ASSERT_TRUE(kind.store(item, Batch({"then"})));
            TitleList then = c.titles;
            then.push_back("then");
            std::ranges::sort(then);
            EXPECT_EQ(Titles(kind, item), then);
            Drain();
            ConnectionEnds()(*this, kind, item);
        }
    }
}

// A re-run's first batch that is not stored deletes nothing and leaves the replacement to the next one.
TEST_F(ItemRerunTest, AFailedFirstBatchKeepsTheRowsAndTheNextBatchReplaces) {
    for (const char* table : {"sku_task_result", "comment_task_result"})
        Exec(std::string("create trigger fail_") + table + " before insert on " + table +
             " when new.title='boom' begin select raise(abort, 'insert refused'); end");
    for (const RerunKind& kind : kRerunKinds) {
        SCOPED_TRACE(kind.name);
        std::string item = Item(kind, std::string("failed-") + kind.name);
        ASSERT_TRUE(kind.store(item, Batch({"old"})));
        Queue(true)(*this, kind, item);
        Dispatch()(*this, kind, item);
        auto failed = kind.store(item, Batch({"new", "boom"}));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "insert refused");
        EXPECT_EQ(Titles(kind, item), (TitleList{"old"}));
        ASSERT_TRUE(kind.store(item, Batch({"new"})));
        EXPECT_EQ(Titles(kind, item), (TitleList{"new"}));
        Finished()(*this, kind, item);
    }
}

}  // namespace
