/*
 * Gives each result test a temporary local database, makes "u1" the signed-in user for the test's
 * length, and records the shop links the goods batch store hands over. SetUp signs in and installs
 * a hand-over hook that appends each batch's link map to handed_ under its lock; TearDown removes
 * the hook before signing out. The query helpers each acquire a connection of their own from the
 * local database rather than sharing one. AddGoodsTask and AddItemTask insert task rows with new
 * UUIDs and return their ids.
 */
#pragma once
// A fresh database with a signed-in user, and the tasks, items and queries the result tests share.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "common/dbutil/records.h"
#include "dbmodel/tables.h"
#include "services/goods_result.h"
#include "services/remote_client.h"
#include "testutil/temp_local_db.h"
#include "util/uuid.h"

namespace results_test {

// Makes user_id the signed-in user, as a cached auth data object; an empty id signs out.
inline void SignIn(const std::string& user_id) {
    // Both globals change under AuthDataLock, so the session and the auth data are replaced
    // together.
    std::lock_guard lock(services::AuthDataLock);
    if (user_id.empty()) {
        services::ZqSession.clear();
        services::AuthData = nullptr;
        return;
    }
    services::ZqSession = "session-of-" + user_id;
    services::AuthData = util::Json{{"userId", user_id}, {"sessionId", "s-" + user_id}};
}

// Shop links handed over by the goods batch store, one map per stored batch.
struct HandedOver {
    std::mutex lock;  // guards batches
    std::vector<std::map<std::string, std::string>> batches;
    // Returns a copy taken under the lock, so a test can look at it while store threads may still
    // append.
    std::vector<std::map<std::string, std::string>> Batches() {
        std::lock_guard guard(lock);
        return batches;
    }
};

class ResultsTest : public ::testing::Test {
  protected:
    ResultsTest() = default;
    // The database in a folder under `base`.
    explicit ResultsTest(const std::filesystem::path& base) : tmp_(true, base) {}

    void SetUp() override {
        SignIn("u1");
        // The hook runs on whichever thread stores a batch, hence the lock; the database and the
        // two trailing strings are ignored.
        services::SetShopLinkHandOverForTesting([this](std::shared_ptr<dbutil::Database>,
                                                       std::map<std::string, std::string> links, std::string,
                                                       std::string) {
            std::lock_guard guard(handed_.lock);
            handed_.batches.push_back(std::move(links));
        });
    }
    void TearDown() override {
        // The hook captures this fixture, so it is cleared here before the fixture goes away.
        services::SetShopLinkHandOverForTesting({});
        SignIn("");
    }

    // Every call acquires a fresh connection, so helpers called from several test threads do not
    // share one.
    dbutil::Connection Conn() {
        auto db = dbutil::OpenLocalDB();
        EXPECT_TRUE(db);
        auto conn = (*db)->Acquire();
        EXPECT_TRUE(conn);
        return std::move(*conn);
    }
    util::Json Rows(std::string_view sql, const dbutil::Params& params = {}) {
        auto conn = Conn();
        auto rows = dbutil::QueryJson(conn, sql, params);
        EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message);
        return rows ? *rows : util::Json::array();
    }
    int64_t Count(std::string_view sql, const dbutil::Params& params = {}) {
        auto conn = Conn();
        auto n = dbutil::QueryInt(conn, sql, params);
        EXPECT_TRUE(n) << sql;
        // A failed query yields -1, which no count(*) returns, so a comparison with an expected
        // count fails visibly.
        return n ? *n : -1;
    }
    void Exec(std::string_view sql, const dbutil::Params& params = {}) {
        auto conn = Conn();
        auto st = conn.Exec(sql, params);
        ASSERT_TRUE(st) << sql << ": " << st.error().message;
    }
    template <class R>
    void Insert(const R& rec) {
        auto conn = Conn();
        auto st = dbutil::InsertRecord(conn, rec);
        ASSERT_TRUE(st) << st.error().message;
    }

    // A goods task of the current fixture user; type 0 keyword search, 1 shop search.
    std::string AddGoodsTask(const std::string& name, const std::string& platform = "taobao", int64_t type = 0,
                             const std::string& keywords = "kw", const std::string& owner = "u1") {
        dbmodel::GoodsTask t;
        t.id = util::NewUUID();
        t.platform = platform;
        t.name = name;
        t.keywords = keywords;
        t.type = type;
        t.search_url = "https://s.example/search?q=" + keywords;
        t.cuserid = owner;
        Insert(t);
        return t.id;
    }
    template <class Task, class Item>
    std::pair<std::string, std::string> AddItemTask(const std::string& name, const std::string& item_url,
                                                    const std::string& owner = "u1") {
        // Item tasks are always on taobao; the task row goes in before its item so item.task_id
        // names an existing task. Returns the pair {task id, item id}.
        Task t;
        t.id = util::NewUUID();
        t.platform = "taobao";
        t.name = name;
        t.cuserid = owner;
        Insert(t);
        Item item;
        item.id = util::NewUUID();
        item.task_id = t.id;
        item.item_url = item_url;
        Insert(item);
        return {t.id, item.id};
    }

    // The temporary local database; the base-path constructor puts its folder under that base.
    testutil::TempLocalDB tmp_;
    HandedOver handed_;
};

}  // namespace results_test
