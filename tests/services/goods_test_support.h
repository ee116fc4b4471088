/*
 * Gives each goods list test its own database and small helpers that run SQL against it. Every
 * helper call opens the local database and acquires its own connection, so statements never share
 * a transaction. The insert helpers return the new row's UUID, so a test can link goods rows to a
 * task and SKU rows to a goods row.
 */
#pragma once
// Shared set-up for the goods task and report list tests: a fresh database, and direct inserts of tasks,
// goods rows and SKU rows with chosen owners, pages and creation times.

#include <gtest/gtest.h>

#include <string>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "testutil/temp_local_db.h"
#include "util/json.h"
#include "util/uuid.h"

namespace goods_test {

class GoodsDbTest : public ::testing::Test {
  protected:
    // Uses EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // that return void.
    dbutil::Connection Conn() {
        auto db = dbutil::OpenLocalDB();
        EXPECT_TRUE(db.has_value());
        auto conn = (*db)->Acquire();
        EXPECT_TRUE(conn.has_value());
        return std::move(*conn);
    }

    // A failed ASSERT here ends only this helper, not the calling test; the message carries the
    // SQL text.
    void Exec(const std::string& sql, const dbutil::Params& params = {}) {
        auto conn = Conn();
        auto st = conn.Exec(sql, params);
        ASSERT_TRUE(st.has_value()) << st.error().message << "\n" << sql;
    }

    // Returns -1 when the query fails, after recording the failure, so a later count comparison
    // also fails.
    int64_t Int(const std::string& sql, const dbutil::Params& params = {}) {
        auto conn = Conn();
        auto v = dbutil::QueryInt(conn, sql, params);
        EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
        return v.value_or(-1);
    }

    // Returns an empty Json when the query fails.
    util::Json Rows(const std::string& sql, const dbutil::Params& params = {}) {
        auto conn = Conn();
        auto v = dbutil::QueryJson(conn, sql, params);
        EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
        return v.value_or(util::Json());
    }

    // A goods task row written directly; created_at orders the lists (newest first).
    std::string Task(const std::string& user, const std::string& name, const std::string& created_at, int64_t type = 0,
                     const std::string& platform = "taobao") {
        std::string id = util::NewUUID();
        // max_page is always 5, and keywords and search_url come from the name: the name "a" gives
        // "kw a".
        Exec(
            "insert into goods_task(id,platform,name,keywords,search_url,type,cuserid,created_at,max_page) "
            "values(?,?,?,?,?,?,?,?,5)",
            {id, platform, name, "kw " + name, "https://s.example/" + name, type, user, created_at});
        return id;
    }

    std::string GoodsRow(const std::string& task_id, int64_t page, const std::string& user = "u1",
                         const std::string& created_at = "2024-05-01 10:00:00") {
        std::string id = util::NewUUID();
        Exec(
            "insert into task_result_goods(id,platform,pic_path,title,item_id,sku_id,nick,task_id,page,cuserid,"
            "created_at) values(?,'taobao','p','t','i','s','n',?,?,?,?)",
            {id, task_id, page, user, created_at});
        return id;
    }

    std::string SkuRow(const std::string& trg_id, const std::string& task_id) {
        std::string id = util::NewUUID();
        // trg_id links the SKU row to its goods row, and the owner is always u1.
        Exec(
            "insert into task_result_goods_sku(id,trg_id,platform,pic_path,title,item_id,sku_id,nick,task_id,"
            "cuserid) values(?,?,'taobao','p','t','i','s','n',?,'u1')",
            {id, trg_id, task_id});
        return id;
    }

    // gtest builds a new fixture for each test, so each test gets its own db_.
    testutil::TempLocalDB db_;
};

}  // namespace goods_test
