#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "common/dbutil/records.h"
#include "dbmodel/tables.h"
#include "testutil/log_copy.h"
#include "testutil/temp_local_db.h"
#include "testutil/writer_beside.h"

namespace {

// Operations that start together get the one process-wide handle.
TEST(LocalDBThreads, ConcurrentFirstOpensShareOneHandle) {
    testutil::TempLocalDB tmp(false);
    constexpr int kThreads = 8;
    std::vector<dbutil::Database*> seen(kThreads, nullptr);
    std::atomic<bool> go{false};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                auto db = dbutil::OpenLocalDB();
                if (db) seen[i] = db->get();
            });
        go = true;
    }
    for (auto* p : seen) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, seen[0]);
    }
}

// Many writers at once, each storing batches in transactions that read before they write (as the batch
// stores do): every batch is stored, none fails with a busy error.
TEST(LocalDBThreads, ConcurrentWritersAllSucceed) {
    testutil::TempLocalDB tmp;
    constexpr int kThreads = 12, kBatches = 15, kRows = 20;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int b = 0; b < kBatches; ++b) {
                    auto db = dbutil::OpenLocalDB();
                    if (!db) {
                        ++failures;
                        continue;
                    }
                    auto st = (*db)->Transact([&](dbutil::Connection& conn) -> util::Status {
                        auto before = dbutil::QueryInt(conn, "select count(*) from task_result_goods where task_id=?",
                                                       {std::to_string(t)});
                        if (!before) return std::unexpected(before.error());
                        dbutil::Inserter<dbmodel::TaskResultGoods> ins(conn);
                        dbmodel::TaskResultGoods g;
                        g.platform = "taobao";
                        g.task_id = std::to_string(t);
                        for (int r = 0; r < kRows; ++r) {
                            g.id = std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(r);
                            g.page = *before + r;
                            if (auto s = ins.Insert(g); !s) return s;
                        }
                        return {};
                    });
                    if (!st) {
                        ADD_FAILURE() << st.error().message;
                        ++failures;
                    }
                    // A plain statement between the transactions, on a pooled connection of its own.
                    if (auto u = (*db)->Exec("update rpttable set rptcount=rptcount+1 where id=?", {"none"}); !u)
                        ++failures;
                }
            });
    }
    EXPECT_EQ(failures, 0);
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from task_result_goods"), kThreads * kBatches * kRows);
    EXPECT_LE((*db)->Stats().open, 50);
    EXPECT_LE((*db)->Stats().idle, 5);
}

// With every connection leased, the next caller waits until one comes back, then gets it.
TEST(PoolThreads, WaitsForAConnectionAtTheOpenLimit) {
    testutil::TempLocalDB tmp(false);
    auto db = dbutil::Database::Open(tmp.path(), dbutil::PoolLimits{1, 2, std::chrono::minutes(1)});
    ASSERT_TRUE(db);
    auto a = (*db)->Acquire();
    auto b = (*db)->Acquire();
    ASSERT_TRUE(a && b);
    std::atomic<bool> got{false};
    std::jthread waiter([&] {
        auto c = (*db)->Acquire();
        got = c.has_value();
    });
    // The waiter cannot finish while both connections are out; handing one back lets it through.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    { auto release = std::move(*a); }
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ((*db)->Stats().open, 2);
}

// The tests of writer turns use a file of their own with a table b, and lock waits cut from 5 s to this.
constexpr std::chrono::milliseconds kShortBusyTimeout{100};
// Rows of a file that takes many times that to compact.
constexpr int kCompactedRows = 100000;

std::shared_ptr<dbutil::Database> OpenWithTableB(const testutil::TempLocalDB& tmp,
                                                 std::chrono::milliseconds busy_timeout = kShortBusyTimeout) {
    dbutil::PoolLimits limits;
    limits.busy_timeout = busy_timeout;
    auto db = dbutil::Database::Open(tmp.path(), limits);
    EXPECT_TRUE(db);
    if (!db) return nullptr;
    EXPECT_TRUE((*db)->Exec("create table b(v)"));
    return *db;
}

// A long transaction (a report build) may hold the writer longer than a writer waits for its turn: the
// writers queued behind it, transactions and single statements alike, wait until it ends. Behind an
// ordinary transaction that holds the writer as long they still give up, so that no writer waits for
// ever behind a stuck one.
TEST(WriterTurns, WritersWaitOutALongTransactionButNotAnOrdinaryOne) {
    testutil::TempLocalDB tmp(false);
    auto db = OpenWithTableB(tmp);
    ASSERT_TRUE(db);
    using Write = std::function<util::Status()>;
    const std::pair<const char*, Write> writers[] = {
        {"a transaction",
         [&] { return db->Transact([](dbutil::Connection& conn) { return conn.Exec("insert into b values(1)"); }); }},
        {"a single statement", [&] { return db->Exec("insert into b values(2)"); }},
    };
    for (bool long_turn : {true, false}) {
        for (const auto& [what, write] : writers) {
            SCOPED_TRACE(std::string(what) + (long_turn ? " behind a long transaction" : " behind an ordinary one"));
            auto held = long_turn ? db->BeginLong() : db->Begin();
            ASSERT_TRUE(held) << held.error().message;
            auto waiter = std::async(std::launch::async, write);
            if (long_turn) {
                // Four times what a writer waits for its turn.
                std::this_thread::sleep_for(4 * kShortBusyTimeout);
                ASSERT_TRUE(held->Commit());
                auto st = waiter.get();
                EXPECT_TRUE(st) << st.error().message;
            } else {
                auto st = waiter.get();
                ASSERT_FALSE(st);
                EXPECT_EQ(st.error().message, dbutil::kBusyText);
                ASSERT_TRUE(held->Commit());
            }
        }
    }
    auto conn = db->Acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from b"), 2);
}

// A statement that writes only the connection's temporary tables reads the file beside the writers: it
// neither waits for the writer held by another transaction nor fails after the wait.
TEST(WriterTurns, TemporaryTablesAreWrittenBesideTheWriter) {
    testutil::TempLocalDB tmp(false);
    auto db = OpenWithTableB(tmp);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("insert into b values(1),(2),(3)"));
    auto held = db->Begin();
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->conn().Exec("insert into b values(4)"));
    auto conn = db->Acquire();
    ASSERT_TRUE(conn);
    auto st = conn->ExecOnTemp("create temp table staged as select v from b order by v desc");
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from temp.staged"), 3);  // the committed rows
    ASSERT_TRUE(held->Commit());
}

// A burst of writers that each hold the writer briefly queues for longer in all than a writer waits: the
// wait counts only while one writer holds on, so every one of them gets its turn.
TEST(WriterTurns, AQueueOfBriefWritersIsWaitedOut) {
    testutil::TempLocalDB tmp(false);
    constexpr std::chrono::milliseconds kBusyTimeout{250}, kHold{50};
    auto db = OpenWithTableB(tmp, kBusyTimeout);
    ASSERT_TRUE(db);
    constexpr int kWriters = 10;  // the last waits about nine holds: nearly twice the busy timeout
    std::vector<std::future<util::Status>> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.push_back(std::async(std::launch::async, [&] {
            return db->Transact([&](dbutil::Connection& conn) {
                std::this_thread::sleep_for(kHold);
                return conn.Exec("insert into b values(1)");
            });
        }));
    for (auto& w : writers) {
        auto st = w.get();
        EXPECT_TRUE(st) << st.error().message;
    }
    auto conn = db->Acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from b"), kWriters);
}

// A writer gives back its turn and the next in line is slow to take it (its thread not yet run again):
// the writers behind it do not count that time, however long it lasts. The first writer to find its turn
// come stalls before it takes it, for three times what a writer waits; the other waits behind.
TEST(WriterTurns, ATurnNobodyHoldsIsNotCountedAgainstTheWritersBehind) {
    testutil::TempLocalDB tmp(false);
    auto db = OpenWithTableB(tmp);
    ASSERT_TRUE(db);
    std::atomic<int> stalls{0};
    db->SetBeforeTurnTakenForTesting([&] {
        if (stalls++ == 0) std::this_thread::sleep_for(3 * kShortBusyTimeout);
    });
    // The two queue behind a long transaction, which they wait out without counting.
    auto held = db->BeginLong();
    ASSERT_TRUE(held);
    auto write = [&] {
        return db->Transact([](dbutil::Connection& conn) { return conn.Exec("insert into b values(1)"); });
    };
    auto first = std::async(std::launch::async, write);
    auto second = std::async(std::launch::async, write);
    while (db->WritersWaitingForTesting() < 2) std::this_thread::yield();
    ASSERT_TRUE(held->Commit());
    for (auto* w : {&first, &second}) {
        auto st = w->get();
        EXPECT_TRUE(st) << st.error().message;
    }
    db->SetBeforeTurnTakenForTesting({});
    EXPECT_EQ(stalls, 2);
    auto conn = db->Acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from b"), 2);
}

// Compacting a large file holds the writer many times as long as a writer waits for its turn: the
// writers that come meanwhile wait until it ends.
TEST(WriterTurns, WritersWaitOutACompaction) {
    testutil::TempLocalDB tmp(false);
    auto db = OpenWithTableB(tmp);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("create table c(k text, v blob)"));
    ASSERT_TRUE(db->Exec("create index c_k on c(k)"));
    ASSERT_TRUE(
        db->Exec("with recursive n(i) as (select 1 union all select i+1 from n where i<?) "
                 "insert into c select hex(randomblob(16)), randomblob(300) from n",
                 {kCompactedRows}));
    testutil::WriterBeside writer([&](int i) { return db->Exec("insert into b values(?)", {i}); });
    writer.Begin();
    auto st = db->Compact();
    writer.Stop();
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_TRUE(writer.failures().empty()) << writer.FirstFailure();
    EXPECT_GE(writer.beside(), 1);
}

// Commits of blobs of about `pages` pages each.
util::Status CommitPages(dbutil::Database& db, int pages) {
    return db.Transact(
        [&](dbutil::Connection& conn) { return conn.Exec("insert into b values(randomblob(?))", {pages * 4000}); });
}

std::uintmax_t SizeOf(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// Once the log holds enough pages, the database's own thread copies it into the file; the writers just
// commit.
TEST(Checkpoints, TheLogIsCopiedIntoTheFileBesideTheWriters) {
    testutil::TempLocalDB tmp(false);
    auto db = dbutil::Database::Open(tmp.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("create table b(v blob)"));
    auto empty = SizeOf(tmp.path());
    for (int i = 0; i < dbutil::kCheckpointPages / 50 + 5; ++i) ASSERT_TRUE(CommitPages(**db, 50));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((*db)->CheckpointsDone() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE((*db)->CheckpointsDone(), 1u);
    EXPECT_GE(SizeOf(tmp.path()), empty + (std::uintmax_t{4} << 20));  // the blobs, not only the table
}

// A writer that never pauses commits while each copy runs; the log is still started over (it is finished
// in a writer turn past 64 MiB, at the latest on the thread's third wake-up there, then cut back to that
// size) and everything committed is there. How many commits that takes depends on how fast the thread
// copies beside the writer: the writer goes on until the log is cut back, or far past where it must be.
TEST(Checkpoints, AWriterThatNeverPausesKeepsTheLogBounded) {
    testutil::TempLocalDB tmp(false);
    auto db = dbutil::Database::Open(tmp.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("create table b(v blob)"));
    constexpr int kPages = 100;          // 400 KiB a commit: 64 MiB after about 170 commits
    constexpr int kMostCommits = 2000;   // 800 MiB
    std::uintmax_t largest = 0;
    bool cut_back = false;
    int commits = 0;
    while (!cut_back && commits < kMostCommits) {
        ASSERT_TRUE(CommitPages(**db, kPages));
        ++commits;
        auto size = SizeOf(tmp.path() + "-wal");
        cut_back = size < largest;
        largest = std::max(largest, size);
    }
    EXPECT_TRUE(cut_back) << "the log grew to " << largest << " bytes in " << commits
                          << " commits and was never started over";
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*dbutil::QueryInt(*conn, "select count(*) from b"), commits);
}

// Small logs for the tests below: the copy is woken from 16 pages, and copied in a writer turn from 64.
dbutil::PoolLimits SmallLog() {
    dbutil::PoolLimits limits;
    limits.busy_timeout = kShortBusyTimeout;
    limits.checkpoint_pages = 16;
    limits.turn_copy_pages = 64;
    return limits;
}

// The copy of the rest of the log in a writer turn may take a while on a slow disk: a writer that queues
// behind it waits it out, as behind a long transaction, instead of giving up after the busy wait.
TEST(Checkpoints, AWriterWaitsOutTheCopyInAWriterTurn) {
    testutil::TempLocalDB tmp(false);
    auto in_turn = std::make_shared<std::promise<void>>();
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto db = dbutil::Database::Open(tmp.path(), SmallLog());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("create table b(v)"));
    (*db)->SetLogHookForTesting([in_turn, fired](dbutil::Database::LogEvent event) {
        if (event != dbutil::Database::LogEvent::kCopyInTurn || fired->exchange(true)) return;
        in_turn->set_value();
        std::this_thread::sleep_for(4 * kShortBusyTimeout);  // the copy, stretched past a writer's wait
    });
    ASSERT_TRUE(CommitPages(**db, 100));  // past the pages copied in a turn
    ASSERT_EQ(in_turn->get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
    auto st = (*db)->Exec("insert into b values(1)");
    EXPECT_TRUE(st) << st.error().message;
}

// A long read (a list build's staging) waits, while the log is past the copy's trigger, until the log is
// whole in the file: begun then, it reads the file alone, and the next writer starts the log over while
// it still reads. The copy is held back until the read has begun or waits for it.
TEST(LogRestart, AReadAfterTheWaitLetsTheNextWriterStartTheLogOver) {
    testutil::TempLocalDB tmp(false);
    auto limits = SmallLog();
    limits.log_restart_wait = std::chrono::minutes(1);  // ended by the copy, not by the bound
    auto db = dbutil::Database::Open(tmp.path(), limits);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("create table b(v)"));
    auto gate = testutil::CopyGate::Install(**db);
    ASSERT_TRUE(CommitPages(**db, 50));
    ASSERT_TRUE(gate->WaitHeld());
    const uint64_t copies = (*db)->CheckpointsDone();

    EXPECT_TRUE((*db)->WaitForLogRestart());
    auto reader = (*db)->Acquire();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Exec("begin"));
    ASSERT_EQ(*dbutil::QueryInt(*reader, "select count(*) from b"), 1);
    gate->Release();  // when the wait did not: the log is copied now, the read has begun
    ASSERT_TRUE(testutil::Eventually([&] { return (*db)->CheckpointsDone() > copies; }));
    ASSERT_TRUE(CommitPages(**db, 1));
    EXPECT_TRUE(gate->Waited());
    EXPECT_LT(testutil::LogFrames(**db), limits.checkpoint_pages) << "the log did not start over";
    ASSERT_TRUE(reader->Exec("commit"));
    EXPECT_EQ(*dbutil::QueryInt(*reader, "select count(*) from b"), 2);
}

// A reader that stays on an older state keeps the log from being copied whole: the wait ends after its
// bound, so that a list still answers (its read may then keep the log from starting over).
TEST(LogRestart, TheWaitEndsWhileAReaderHoldsTheLog) {
    testutil::TempLocalDB tmp(false);
    auto limits = SmallLog();
    limits.log_restart_wait = 2 * kShortBusyTimeout;
    auto db = dbutil::Database::Open(tmp.path(), limits);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("create table b(v)"));
    ASSERT_TRUE(CommitPages(**db, 1));
    auto reader = (*db)->Acquire();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Exec("begin"));
    ASSERT_EQ(*dbutil::QueryInt(*reader, "select count(*) from b"), 1);
    ASSERT_TRUE(CommitPages(**db, 50));

    auto waited = std::async(std::launch::async, [&] { return (*db)->WaitForLogRestart(); });
    bool ended = waited.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    ASSERT_TRUE(reader->Exec("commit"));  // lets a wait without a bound end, too
    EXPECT_TRUE(ended) << "the wait did not end while the reader held the log";
    EXPECT_FALSE(waited.get());
}

}  // namespace
