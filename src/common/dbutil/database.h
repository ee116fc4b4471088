#pragma once
// An open database file with its own pool of connections, the connection lease handed out by the pool,
// and write transactions.
//
// The file is kept in SQLite's write-ahead-log mode (the -wal and -shm files beside it while it is
// open), so readers never block a writer's commit nor the other way round. Connections wait up to
// 5000 ms for a lock held by another connection, write with synchronous NORMAL, and are closed once they
// are 60 seconds old. Write transactions begin IMMEDIATE, taking the write lock at once: a transaction
// that read first and wrote later could not wait for the lock and would fail at once when another
// writer holds it. Writers of this process (transactions and single writing statements) queue for the
// write lock in arrival order, and give up only when one writer has held it for the same 5000 ms. A long
// transaction (a report build, which may hold the writer for seconds) is not held against it: the
// writers queued behind it wait for it as long as it runs.
//
// The log is copied back into the file by a thread of the Database's own, not by the committing writer:
// once a commit leaves kCheckpointPages or more pages in the log, the thread copies what no reader still
// needs, and the next writer starts the log from its beginning again. Should writers that never pause
// let the log pass 64 MiB, the thread copies the rest in a writer turn; only then does a commit wait for
// a copy.
//
// A list build reads for seconds beside the writers. A read that begins while the log still holds frames
// not yet in the file keeps the log from starting over until it ends, so builds back to back would let
// it grow without end; before such a read, and again before it writes what it read, the build waits for
// the copy (WaitForLogRestart).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/dbutil/statement.h"
#include "common/dbutil/value.h"
#include "util/error.h"

struct sqlite3;

namespace dbutil {

// How long a statement waits for another connection's lock before failing with the busy error.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
// SQLite's busy error text, also given when the wait for this process's writer turn runs out.
inline constexpr const char* kBusyText = "database is locked";

// Pages in the log (4 KiB each) from which a commit wakes the copy back into the file (SQLite copies
// at 1000 on the committing thread).
inline constexpr int kCheckpointPages = 2000;

struct PoolLimits {
    int max_idle = 5;
    int max_open = 50;
    std::chrono::milliseconds max_lifetime{60'000};
    // How long a statement waits for another connection's lock, and a writer of this process for the
    // one ahead of it to give back its turn (long turns not counted), before failing with the busy error.
    std::chrono::milliseconds busy_timeout = kBusyTimeout;
    // Log pages from which a commit wakes the copy back into the file, and from which a long read waits
    // for the log to start over first (WaitForLogRestart).
    int checkpoint_pages = kCheckpointPages;
    // Log pages (64 MiB) past which the checkpoint thread copies the rest in a writer turn.
    int turn_copy_pages = 16384;
    // How long WaitForLogRestart waits at most.
    std::chrono::milliseconds log_restart_wait = kBusyTimeout;
};

struct PoolStats {
    int open = 0;  // connections open, leased or idle
    int idle = 0;
};

class Database;

// A connection leased from the pool; it goes back to the pool when destroyed (a transaction left open
// on it is rolled back first). Use it from one thread at a time.
class Connection {
  public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Prepares exactly one statement (text after it other than ";" and white space is an error).
    util::Result<Statement> Prepare(std::string_view sql);
    // Prepares, binds and runs one statement to its end.
    util::Status Exec(std::string_view sql, const Params& params = {});
    // As Exec, for a statement that writes only this connection's temporary tables (which no other
    // connection sees), so it needs no writer turn: it only reads the file, beside the writers.
    util::Status ExecOnTemp(std::string_view sql, const Params& params = {});
    // Rows changed by the last completed INSERT, UPDATE or DELETE.
    int64_t Changes() const;
    bool InTransaction() const;
    sqlite3* raw() const { return handle_; }
    // Closes the connection when it is released instead of pooling it: its temporary tables, and the
    // space their file took, go with it.
    void CloseOnRelease() { close_on_release_ = true; }

  private:
    friend class Database;
    friend class Transaction;
    Connection(std::shared_ptr<Database> owner, sqlite3* handle, std::chrono::steady_clock::time_point born);
    void Release();

    std::shared_ptr<Database> owner_;
    sqlite3* handle_ = nullptr;
    std::chrono::steady_clock::time_point born_;
    bool close_on_release_ = false;
};

// A write transaction (BEGIN IMMEDIATE) on a leased connection. Rolled back when destroyed uncommitted.
class Transaction {
  public:
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Connection& conn() { return conn_; }
    util::Status Commit();
    void Rollback();

  private:
    friend class Database;
    explicit Transaction(Connection conn) : conn_(std::move(conn)) {}
    void LeaveWriters();

    Connection conn_;
    bool in_writers_ = false;  // holds this process's place as the writer
};

class Database : public std::enable_shared_from_this<Database> {
    struct Passkey {};

  public:
    // Opens the file at this plain path (created when missing) with a first connection, so that a file
    // that cannot be opened fails here with SQLite's error text.
    static util::Result<std::shared_ptr<Database>> Open(std::string path, PoolLimits limits = {});

    Database(Passkey, std::string path, PoolLimits limits);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    const std::string& path() const { return path_; }
    const PoolLimits& limits() const { return limits_; }

    // A connection from the pool: an idle one if any, else a new one while fewer than max_open are open,
    // else waits until one comes back.
    util::Result<Connection> Acquire();
    // A connection with a write transaction begun on it.
    util::Result<Transaction> Begin();
    // A write transaction for long work (see TransactLong).
    util::Result<Transaction> BeginLong();
    // Runs fn inside a write transaction: commits when it succeeds, rolls back and returns its error
    // otherwise. A failing commit is rolled back and returned too.
    util::Status Transact(const std::function<util::Status(Connection&)>& fn);
    // As Transact, on a connection the caller leased (one holding temporary tables, say), which is the
    // caller's again afterwards, whether the transaction committed or not.
    util::Status Transact(Connection& conn, const std::function<util::Status(Connection&)>& fn);
    // As Transact, for work that may hold the writer for seconds (a report build): writers queued behind
    // it wait until it ends, without their wait running out meanwhile.
    util::Status TransactLong(const std::function<util::Status(Connection&)>& fn);
    // As TransactLong, on a connection the caller leased (one holding temporary tables, say).
    util::Status TransactLong(Connection conn, const std::function<util::Status(Connection&)>& fn);
    // One statement on a pooled connection, outside any transaction.
    util::Status Exec(std::string_view sql, const Params& params = {});

    // Compacts the file (VACUUM) and empties the write-ahead log, copying it into the file first. Both
    // run in one long writer turn, after any copy the checkpoint thread has under way. Fails with the
    // database's error when the log could not be emptied (a reader that stays on an older snapshot for
    // longer than the busy timeout).
    util::Status Compact();

    // Before a long read beside the writers: while the log holds checkpoint_pages or more, waits until it
    // has been copied into the file whole or has started over, waking the checkpoint thread for it. A
    // read begun then reads the file alone, and lets the next writer start the log over. Holds no writer
    // turn. Gives up after log_restart_wait (a reader that never lets go keeps the log from being copied
    // whole): false then, and the read may go on.
    bool WaitForLogRestart();

    PoolStats Stats() const;
    // Copies of the log into the file that the checkpoint thread has finished, for tests.
    uint64_t CheckpointsDone() const;
    // For tests: writers of this process waiting for their turn, and a call made by each writer that
    // waited, once its turn has come and before it takes it (without the queue's lock).
    size_t WritersWaitingForTesting();
    void SetBeforeTurnTakenForTesting(std::function<void()> call);
    // For tests: called on the checkpoint thread before each copy (in a writer turn or beside the
    // writers) and by WaitForLogRestart when it begins to wait.
    enum class LogEvent { kCopy, kCopyInTurn, kWait };
    void SetLogHookForTesting(std::function<void(LogEvent)> hook);

  private:
    friend class Connection;
    friend class Transaction;
    friend class Statement;

    struct Pooled {
        sqlite3* handle;
        std::chrono::steady_clock::time_point born;
    };

    util::Result<sqlite3*> OpenHandle() const;
    // Closes a leased connection instead of pooling it.
    void Discard(sqlite3* handle);
    bool Expired(std::chrono::steady_clock::time_point born, std::chrono::steady_clock::time_point now) const;
    // Takes expired idle connections out of idle_ (caller holds pool_lock_) for closing after unlock.
    void TakeExpired(std::vector<sqlite3*>& to_close, std::chrono::steady_clock::time_point now);
    void Return(sqlite3* handle, std::chrono::steady_clock::time_point born);
    // Waits for this process's writer turn in arrival order, until one holder has had it for `wait` while
    // this writer waited; a long turn counts only when `count_long_turns` is set, and a free turn (the
    // next in line not yet in it) never does.
    bool EnterWriters(std::chrono::milliseconds wait, bool long_turn = false, bool count_long_turns = false);
    void LeaveWriters();
    util::Result<Transaction> BeginTurn(Connection conn, bool long_turn);
    // Takes the writer turn for the transaction and begins it (left to the transaction to end on failure).
    util::Status TakeTurn(Transaction& tx, bool long_turn);
    // Called by SQLite on the committing thread after each commit into the log.
    static int OnWalCommit(void* self, sqlite3* handle, const char* schema, int pages);
    // Wakes the checkpoint thread, started on first use; false when there is none to be had.
    bool WakeCheckpoints();
    void CheckpointLoop();
    // The log may start over: a commit reported it short, or a copy left it whole in the file and no
    // commit came since (caller holds checkpoint_lock_).
    bool LogCanRestart() const;
    void RunLogHook(LogEvent event);
    // One copy of the log into the file (sqlite3_wal_checkpoint_v2 in this mode) under copy_lock_.
    int CopyLog(sqlite3* handle, int mode, int* log, int* copied);
    void StopCheckpoints();

    const std::string path_;
    const PoolLimits limits_;

    mutable std::mutex pool_lock_;  // guards idle_ and open_
    std::condition_variable pool_changed_;
    std::vector<Pooled> idle_;
    int open_ = 0;

    // guards writer_queue_, next_writer_, writer_active_, writer_long_, turn_began_ and before_turn_taken_
    std::mutex writers_lock_;
    std::condition_variable writers_changed_;  // a turn was taken or given back, or a waiter gave up
    std::deque<uint64_t> writer_queue_;
    uint64_t next_writer_ = 0;
    bool writer_active_ = false;
    bool writer_long_ = false;                          // the active turn is a long one
    std::chrono::steady_clock::time_point turn_began_;  // when the active turn was taken
    std::function<void()> before_turn_taken_;  // set by tests only

    std::mutex copy_lock_;  // held for each copy of the log into the file, after the writer turn if any
    // guards checkpoint_due_, checkpoint_stop_, checkpoints_done_, checkpointer_ and the log's state below
    mutable std::mutex checkpoint_lock_;
    std::condition_variable checkpoint_wanted_;
    bool checkpoint_due_ = false;
    bool checkpoint_stop_ = false;
    uint64_t checkpoints_done_ = 0;
    std::atomic<int> log_pages_{0};        // pages in the log after the latest commit (set under checkpoint_lock_)
    uint64_t commits_ = 0;                 // commits into the log so far
    uint64_t whole_at_ = UINT64_MAX;       // commits_ when a copy last left the log whole in the file
    int log_waiters_ = 0;                  // callers in WaitForLogRestart
    std::condition_variable log_changed_;  // a commit, or a copy that left the log whole
    std::mutex hook_lock_;                 // guards log_hook_
    std::function<void(LogEvent)> log_hook_;
    std::once_flag checkpoint_started_;
    std::thread checkpointer_;  // started with the first commit that asks for a copy
};

}  // namespace dbutil
