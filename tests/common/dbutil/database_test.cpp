#include "common/dbutil/database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "testutil/temp_local_db.h"
#include "util/paths.h"

namespace fs = std::filesystem;

namespace {

// A folder that cannot hold the database (a regular file stands where the folder should be) gives the
// open error; the handle stays absent, so a later call, once the folder exists, opens the file.
TEST(LocalDB, OpenErrorThenRetry) {
    testutil::TempLocalDB tmp(false);
    fs::path blocker = tmp.dir() / "sub";
    std::ofstream(blocker) << "not a folder";
    dbutil::SetLocalDBPathForTesting((blocker / "quillane.db").string());

    auto first = dbutil::OpenLocalDB();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "unable to open database file");

    fs::remove(blocker);
    fs::create_directories(blocker);
    auto second = dbutil::OpenLocalDB();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(fs::exists(blocker / "quillane.db"));
    auto third = dbutil::OpenLocalDB();
    ASSERT_TRUE(third);
    EXPECT_EQ(second->get(), third->get());
}

// Without a test path the file is quillane.db in the executable's folder.
TEST(LocalDB, DefaultPathBesideExecutable) {
    dbutil::SetLocalDBPathForTesting("");
    EXPECT_EQ(dbutil::LocalDBPath(), util::GetCurrentDirectory() + "/quillane.db");
}

TEST(LocalDB, ConnectionSettings) {
    testutil::TempLocalDB tmp(false);
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*dbutil::QueryInt(*conn, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(*dbutil::QueryInt(*conn, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(*dbutil::QueryInt(*conn, "PRAGMA foreign_keys"), 0);
    // A file, not memory, whatever SQLite was built to prefer: a list build stages all its rows there.
    EXPECT_EQ(*dbutil::QueryInt(*conn, "PRAGMA temp_store"), 1);
    auto mode = dbutil::QueryJson(*conn, "PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ((*mode)[0]["journal_mode"], "wal");  // a long read never holds up a writer's commit
}

class DatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto db = dbutil::Database::Open(tmp_.path());
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
        ASSERT_TRUE(db_->Exec("create table t(k text primary key, i integer, f real, s text, j json)"));
    }
    testutil::TempLocalDB tmp_{false};
    std::shared_ptr<dbutil::Database> db_;
};

TEST_F(DatabaseTest, BindsEveryKindOfValue) {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn);
    util::Json obj = util::Json::parse(R"({"a":[1,2]})");
    ASSERT_TRUE(conn->Exec("insert into t values(?,?,?,?,?)", {"k1", int64_t{-7}, 2.5, nullptr, obj}));
    ASSERT_TRUE(conn->Exec("insert into t values(?,?,?,?,?)",
                           {std::string("k2"), true, util::Json(0.5), std::optional<std::string>(), util::Json(3)}));
    auto st = conn->Prepare("select k, i, f, s, j, typeof(i), typeof(j), typeof(s) from t order by k");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Text(0), "k1");
    EXPECT_EQ(st->Int(1), -7);
    EXPECT_EQ(st->Float(2), 2.5);
    EXPECT_TRUE(st->IsNull(3));
    EXPECT_EQ(st->Text(4), R"({"a":[1,2]})");
    EXPECT_EQ(st->ColumnIndex("J"), 4);
    EXPECT_EQ(st->DeclType(4), "json");
    EXPECT_EQ(st->DeclType(5), "");
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int(1), 1);
    EXPECT_EQ(st->Float(2), 0.5);
    EXPECT_EQ(st->Text(6), "integer");  // an integral JSON number stays an integer
    EXPECT_EQ(st->Text(7), "null");
    EXPECT_FALSE(*st->Step());
}

// A prepared statement is bound and run again and again; a failing run does not spoil the next one.
TEST_F(DatabaseTest, PreparedStatementReuse) {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn);
    auto ins = conn->Prepare("insert into t(k, i) values(?, ?)");
    ASSERT_TRUE(ins);
    for (int i = 0; i < 100; ++i) {
        std::string key = "k";
        key += std::to_string(i);
        ASSERT_TRUE(ins->BindText(1, key).BindInt(2, i).Exec());
    }
    auto dup = ins->BindText(1, "k5").BindInt(2, 0).Exec();
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.k");
    ASSERT_TRUE(ins->BindText(1, "k100").BindInt(2, 100).Exec());
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select sum(i) from t"), 5050);
}

TEST_F(DatabaseTest, RejectsMoreThanOneStatementAndLogsFailures) {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn);
    ::testing::internal::CaptureStdout();
    auto two = conn->Exec("delete from t; drop table t");
    auto bad = conn->Exec("select nosuch from t where k=?", {"x"});
    auto ok = conn->Exec("select k from t");
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(two);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "no such column: nosuch");
    EXPECT_TRUE(ok);
    EXPECT_NE(log.find("no such column: nosuch"), std::string::npos);
    EXPECT_NE(log.find("select nosuch from t where k=?"), std::string::npos);
    EXPECT_EQ(log.find("select k from t"), std::string::npos);  // successful statements are not logged
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from sqlite_master where name='t'"), 1);
}

TEST_F(DatabaseTest, TransactionCommitsOrRollsBack) {
    auto failed = db_->Transact([](dbutil::Connection& c) -> util::Status {
        if (auto st = c.Exec("insert into t(k) values('a')"); !st) return st;
        return c.Exec("insert into t(k) values('a')");  // duplicate key
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "UNIQUE constraint failed: t.k");
    {
        auto tx = db_->Begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->conn().Exec("insert into t(k) values('dropped')"));
        // not committed: rolled back when it goes out of scope
    }
    ASSERT_TRUE(db_->Transact([](dbutil::Connection& c) { return c.Exec("insert into t(k) values('b')"); }));
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->InTransaction());
    auto keys = dbutil::QueryCommonData(*conn, "select group_concat(k) text1 from t");
    ASSERT_TRUE(keys);
    EXPECT_EQ((*keys)[0].text1, "b");
}

// A transaction on a connection the caller leased gives it back with its temporary tables, whether it
// commits, fails, or cannot have the writer turn.
TEST_F(DatabaseTest, TransactionOnALeasedConnectionGivesItBack) {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->ExecOnTemp("create temp table staged(k)"));
    ASSERT_TRUE(conn->ExecOnTemp("insert into staged values('a'),('b')"));
    auto copy = [](dbutil::Connection& c) { return c.Exec("insert into t(k) select k from temp.staged"); };
    ASSERT_TRUE(db_->Transact(*conn, copy));
    // Copied again, the keys are taken: nothing of it stays, the delete before it included.
    auto failed = db_->Transact(*conn, [&](dbutil::Connection& c) -> util::Status {
        if (auto st = c.Exec("delete from t where k='a'"); !st) return st;
        return copy(c);
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "UNIQUE constraint failed: t.k");
    ASSERT_TRUE(conn->raw());
    EXPECT_FALSE(conn->InTransaction());
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from t"), 2);
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from temp.staged"), 2);

    // The writer turn held by another transaction of the same database, for longer than the wait.
    dbutil::PoolLimits limits;
    limits.busy_timeout = std::chrono::milliseconds(50);
    auto other = dbutil::Database::Open(tmp_.path(), limits);
    ASSERT_TRUE(other);
    auto leased = (*other)->Acquire();
    ASSERT_TRUE(leased);
    ASSERT_TRUE(leased->ExecOnTemp("create temp table staged(k)"));
    ASSERT_TRUE(leased->ExecOnTemp("insert into staged values('c')"));
    {
        auto held = (*other)->Begin();
        ASSERT_TRUE(held);
        auto busy = (*other)->Transact(*leased, copy);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message, dbutil::kBusyText);
    }
    ASSERT_TRUE((*other)->Transact(*leased, copy));
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from t where k in ('a','b','c')"), 3);
}

// A connection handed back with a transaction still open is rolled back before another caller gets it.
TEST_F(DatabaseTest, ReturnedConnectionIsRolledBack) {
    {
        auto conn = db_->Acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->Exec("begin"));
        ASSERT_TRUE(conn->Exec("insert into t(k) values('left open')"));
    }
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->InTransaction());
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from t"), 0);
}

TEST(Pool, KeepsAtMostMaxIdleAndClosesOldConnections) {
    testutil::TempLocalDB tmp(false);
    auto db = dbutil::Database::Open(tmp.path());
    ASSERT_TRUE(db);
    {
        std::vector<dbutil::Connection> held;
        for (int i = 0; i < 8; ++i) {
            auto c = (*db)->Acquire();
            ASSERT_TRUE(c);
            held.push_back(std::move(*c));
        }
        EXPECT_EQ((*db)->Stats().open, 8);
        EXPECT_EQ((*db)->Stats().idle, 0);
    }
    EXPECT_EQ((*db)->Stats().open, 5);
    EXPECT_EQ((*db)->Stats().idle, 5);

    // With a lifetime of zero every connection is too old by the time it comes back.
    auto young = dbutil::Database::Open(tmp.path(), dbutil::PoolLimits{5, 50, std::chrono::milliseconds(0)});
    ASSERT_TRUE(young);
    EXPECT_EQ((*young)->Stats().open, 0);
    {
        auto c = (*young)->Acquire();
        ASSERT_TRUE(c);
        EXPECT_EQ((*young)->Stats().open, 1);
    }
    EXPECT_EQ((*young)->Stats().open, 0);
}

// A connection marked to be closed goes when it is released, with its temporary tables and their file,
// instead of back to the pool; the mark goes with the lease when it is moved.
TEST(Pool, ClosesAConnectionMarkedToBeClosed) {
    testutil::TempLocalDB tmp(false);
    auto db = dbutil::Database::Open(tmp.path());
    ASSERT_TRUE(db);
    {
        auto c = (*db)->Acquire();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Exec("create temp table staged(x)"));
        c->CloseOnRelease();
        dbutil::Connection moved = std::move(*c);
        EXPECT_EQ((*db)->Stats().open, 1);
    }
    EXPECT_EQ((*db)->Stats().open, 0);
    EXPECT_EQ((*db)->Stats().idle, 0);
    {
        auto c = (*db)->Acquire();
        ASSERT_TRUE(c);
        EXPECT_EQ(*dbutil::QueryInt(*c, "select count(*) from temp.sqlite_master"), 0);
    }
    EXPECT_EQ((*db)->Stats().idle, 1);  // unmarked, it is pooled as before
}

// The file is well above the size from which the log is copied back by the database's own thread, which
// is then at work when the compaction empties the log: the two copies must not meet.
TEST(Vacuum, CompactsTheFileAndEmptiesTheLog) {
    testutil::TempLocalDB tmp;
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("create table big(x text)"));
    ASSERT_TRUE((*db)->Exec("create table kept(x text)"));
    constexpr int kRows = 6 * dbutil::kCheckpointPages;  // about three times the trigger in all
    for (const char* table : {"big", "kept"}) {
        ASSERT_TRUE((*db)->Transact([&](dbutil::Connection& c) -> util::Status {
            auto ins = c.Prepare(std::string("insert into ") + table + " values(?)");
            if (!ins) return std::unexpected(ins.error());
            for (int i = 0; i < kRows; ++i)
                if (auto st = ins->BindText(1, std::string(1000, 'x')).Exec(); !st) return st;
            return {};
        }));
    }
    ASSERT_TRUE((*db)->Exec("drop table big"));
    // The file's pages may still sit in its write-ahead log beside it.
    const std::string log = tmp.path() + "-wal";
    auto on_disk = [&] { return fs::file_size(tmp.path()) + (fs::exists(log) ? fs::file_size(log) : 0); };
    auto before = on_disk();
    ASSERT_TRUE(dbutil::LocalDbVacuum());
    EXPECT_LT(on_disk() + kRows * 1000, before);
    EXPECT_EQ(fs::exists(log) ? fs::file_size(log) : 0, 0u);  // copied back into the file and emptied
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from kept"), kRows);
}

// A reader that stays on a snapshot older than the compaction keeps the log from being emptied: the
// compaction says so instead of reporting success, and nothing is lost.
TEST(Vacuum, SaysWhenTheLogCouldNotBeEmptied) {
    testutil::TempLocalDB tmp(false);
    dbutil::PoolLimits limits;
    limits.busy_timeout = std::chrono::milliseconds(100);
    auto db = dbutil::Database::Open(tmp.path(), limits);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("create table t(x)"));
    ASSERT_TRUE((*db)->Exec("insert into t values(1)"));
    auto reader = (*db)->Acquire();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Exec("begin"));
    ASSERT_EQ(*dbutil::QueryInt(*reader, "select count(*) from t"), 1);
    ASSERT_TRUE((*db)->Exec("insert into t values(2)"));

    auto st = (*db)->Compact();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, dbutil::kBusyText);
    ASSERT_TRUE(reader->Exec("commit"));
    ASSERT_TRUE((*db)->Compact());
    EXPECT_EQ(fs::file_size(tmp.path() + "-wal"), 0u);
    EXPECT_EQ(*dbutil::QueryInt(*reader, "select count(*) from t"), 2);
}

}  // namespace
