#include "common/dbutil/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/dbutil/statement_log.h"

namespace dbutil {

namespace {

using SteadyClock = std::chrono::steady_clock;

// 64 MiB: a large report build may grow the log well past this while it runs.
constexpr const char* kJournalSizeLimitSql = "PRAGMA journal_size_limit=67108864";
// Up to 16 MiB of pages cached per connection (SQLite's default is 2 MiB): a batch's rows land at many
// places of the result tables' indexes (shop names, item ids), which outgrow a small cache after a few
// tens of thousands of rows and make every insert read its index pages back from the file.
constexpr const char* kCacheSizeSql = "PRAGMA cache_size=-16384";
// How long the checkpoint thread waits for a writer turn to finish a copy before leaving it to the next
// commit's wake-up.
constexpr std::chrono::milliseconds kCheckpointTurnWait{1000};
// A rest of the log small enough to copy while the writers wait (16 MiB), and how many wake-ups in a
// row a larger rest may put the turn off.
constexpr int kSmallRestPages = 4096;
constexpr int kLargeRestsBeforeTurn = 3;
// How often WaitForLogRestart wakes the checkpoint thread again: a reader that held the copy back may
// have let go without a commit to tell.
constexpr std::chrono::milliseconds kLogRestartPoll{100};

bool OnlySeparators(std::string_view rest) {
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

void CloseAll(const std::vector<sqlite3*>& handles) {
    for (sqlite3* h : handles) sqlite3_close_v2(h);
}

}  // namespace

// ---- Connection

Connection::Connection(std::shared_ptr<Database> owner, sqlite3* handle, SteadyClock::time_point born)
    : owner_(std::move(owner)), handle_(handle), born_(born) {}

Connection::Connection(Connection&& other) noexcept
    : owner_(std::move(other.owner_)),
      handle_(std::exchange(other.handle_, nullptr)),
      born_(other.born_),
      close_on_release_(std::exchange(other.close_on_release_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        Release();
        owner_ = std::move(other.owner_);
        handle_ = std::exchange(other.handle_, nullptr);
        born_ = other.born_;
        close_on_release_ = std::exchange(other.close_on_release_, false);
    }
    return *this;
}

Connection::~Connection() {
    Release();
}

void Connection::Release() {
    if (!handle_) return;
    if (!sqlite3_get_autocommit(handle_)) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (std::exchange(close_on_release_, false))
        owner_->Discard(std::exchange(handle_, nullptr));
    else
        owner_->Return(std::exchange(handle_, nullptr), born_);
    owner_.reset();
}

util::Result<Statement> Connection::Prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        std::string err = sqlite3_errmsg(handle_);
        sqlite3_finalize(stmt);
        LogStatementError(err, sql);
        return util::Fail(err);
    }
    if (!stmt) {
        LogStatementError("empty statement", sql);
        return util::Fail("empty statement");
    }
    size_t used = tail ? static_cast<size_t>(tail - sql.data()) : sql.size();
    if (used < sql.size() && !OnlySeparators(sql.substr(used))) {
        sqlite3_finalize(stmt);
        LogStatementError("more than one statement", sql);
        return util::Fail("more than one statement");
    }
    return Statement(owner_.get(), handle_, stmt, std::string(sql));
}

util::Status Connection::Exec(std::string_view sql, const Params& params) {
    auto stmt = Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindAll(params);
    return stmt->Exec();
}

util::Status Connection::ExecOnTemp(std::string_view sql, const Params& params) {
    auto stmt = Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->owner_ = nullptr;  // no owner: the statement does not queue for the writer turn
    stmt->BindAll(params);
    return stmt->Exec();
}

int64_t Connection::Changes() const {
    return sqlite3_changes64(handle_);
}

bool Connection::InTransaction() const {
    return handle_ && !sqlite3_get_autocommit(handle_);
}

// ---- Transaction

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::move(other.conn_)), in_writers_(std::exchange(other.in_writers_, false)) {}

Transaction::~Transaction() {
    Rollback();
}

void Transaction::LeaveWriters() {
    if (in_writers_ && conn_.owner_) conn_.owner_->LeaveWriters();
    in_writers_ = false;
}

util::Status Transaction::Commit() {
    auto st = conn_.Exec("COMMIT");
    if (!st) {
        Rollback();
        return st;
    }
    LeaveWriters();
    return {};
}

void Transaction::Rollback() {
    if (conn_.InTransaction()) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    LeaveWriters();
}

// ---- Database

Database::Database(Passkey, std::string path, PoolLimits limits) : path_(std::move(path)), limits_(limits) {}

Database::~Database() {
    StopCheckpoints();
    for (const Pooled& p : idle_) sqlite3_close_v2(p.handle);
}

util::Result<std::shared_ptr<Database>> Database::Open(std::string path, PoolLimits limits) {
    auto db = std::make_shared<Database>(Passkey{}, std::move(path), limits);
    auto first = db->Acquire();
    if (!first) return std::unexpected(first.error());
    return db;
}

util::Result<sqlite3*> Database::OpenHandle() const {
    sqlite3* h = nullptr;
    int rc =
        sqlite3_open_v2(path_.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string err = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
        sqlite3_close_v2(h);
        return util::Fail(err);
    }
    sqlite3_busy_timeout(h, static_cast<int>(limits_.busy_timeout.count()));
    // The write-ahead log lets a long read run beside the writers' commits. The mode is kept in the
    // file; a file system that cannot hold the log leaves the file in its rollback journal, which still
    // works. The log is cut back to a bounded size once it has been copied into the file. Temporary
    // tables (a list build stages all its rows in one) go to a file, whatever SQLite was built to prefer.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kJournalSizeLimitSql,
                               kCacheSizeSql, "PRAGMA temp_store=FILE"}) {
        char* msg = nullptr;
        if (sqlite3_exec(h, pragma, nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string err = msg ? msg : sqlite3_errmsg(h);
            sqlite3_free(msg);
            sqlite3_close_v2(h);
            return util::Fail(err);
        }
    }
    // Replaces SQLite's own copy at commit (wal_autocheckpoint) with a wake-up of the checkpoint thread.
    sqlite3_wal_hook(h, &Database::OnWalCommit, const_cast<Database*>(this));
    return h;
}

int Database::OnWalCommit(void* self, sqlite3* handle, const char* schema, int pages) {
    auto* db = static_cast<Database*>(self);
    {
        std::lock_guard lock(db->checkpoint_lock_);
        db->log_pages_.store(pages);
        ++db->commits_;
        if (db->log_waiters_ > 0) db->log_changed_.notify_all();
    }
    if (pages < db->limits_.checkpoint_pages) return SQLITE_OK;
    // Without the thread the committing writer copies, as SQLite itself would.
    if (!db->WakeCheckpoints()) sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

bool Database::WakeCheckpoints() {
    bool running = false;
    try {
        std::call_once(checkpoint_started_, [this] {
            std::lock_guard lock(checkpoint_lock_);
            if (!checkpoint_stop_) checkpointer_ = std::thread([this] { CheckpointLoop(); });
        });
        std::lock_guard lock(checkpoint_lock_);
        running = checkpointer_.joinable() && !checkpoint_stop_;
        checkpoint_due_ = running;
    } catch (const std::system_error&) {
        // No thread to be had now (a later call tries again).
    }
    if (running) checkpoint_wanted_.notify_one();
    return running;
}

bool Database::LogCanRestart() const {
    return log_pages_.load() < limits_.checkpoint_pages || whole_at_ == commits_;
}

bool Database::WaitForLogRestart() {
    const auto deadline = SteadyClock::now() + limits_.log_restart_wait;
    std::unique_lock lock(checkpoint_lock_);
    if (LogCanRestart()) return true;
    lock.unlock();
    RunLogHook(LogEvent::kWait);
    lock.lock();
    ++log_waiters_;
    bool restarts = false;
    auto next_wake = SteadyClock::now();
    for (;;) {
        if (LogCanRestart()) {
            restarts = true;
            break;
        }
        auto now = SteadyClock::now();
        if (now >= deadline || checkpoint_stop_) break;
        if (now >= next_wake) {
            lock.unlock();
            bool running = WakeCheckpoints();
            lock.lock();
            if (!running) break;  // nobody to copy the log
            next_wake = now + kLogRestartPoll;
            continue;
        }
        log_changed_.wait_until(lock, std::min(deadline, next_wake));
    }
    --log_waiters_;
    return restarts;
}

void Database::SetLogHookForTesting(std::function<void(LogEvent)> hook) {
    std::lock_guard lock(hook_lock_);
    log_hook_ = std::move(hook);
}

void Database::RunLogHook(LogEvent event) {
    std::function<void(LogEvent)> hook;
    {
        std::lock_guard lock(hook_lock_);
        hook = log_hook_;
    }
    if (hook) hook(event);
}

void Database::CheckpointLoop() {
    sqlite3* h = nullptr;
    int large_rests = 0;  // turns in a row given up for a large rest
    for (;;) {
        {
            std::unique_lock lock(checkpoint_lock_);
            checkpoint_wanted_.wait(lock, [&] { return checkpoint_due_ || checkpoint_stop_; });
            if (checkpoint_stop_) break;
            checkpoint_due_ = false;
        }
        if (!h) {
            auto opened = OpenHandle();
            if (!opened) continue;  // tried again at the next wake-up
            h = *opened;
            sqlite3_wal_hook(h, nullptr, nullptr);
            sqlite3_busy_timeout(h, 0);
        }
        // Beside the writers: everything no reader still needs. Between commits this copies the whole log,
        // and the next writer starts it over.
        int log = 0, copied = 0;
        RunLogHook(LogEvent::kCopy);
        int rc = CopyLog(h, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        // Writers that never pause commit again while each copy runs, so the log would only grow: past
        // turn_copy_pages the rest is copied in a writer turn, which keeps further commits out until the
        // log is whole in the file. A large rest (a report built meanwhile, say) would hold the writers
        // out while it is copied, so it is copied beside them at the next wake-up first; only a rest
        // that stays large that often is copied in the turn all the same. The copy in the turn may take a
        // while on a slow disk: the writers behind it wait it out (a long turn), while the turn itself is
        // not worth waiting for through a report build.
        if (rc == SQLITE_OK && log >= limits_.turn_copy_pages && EnterWriters(kCheckpointTurnWait, true, true)) {
            if (log_pages_.load() - copied <= kSmallRestPages || ++large_rests >= kLargeRestsBeforeTurn) {
                RunLogHook(LogEvent::kCopyInTurn);
                rc = CopyLog(h, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
                large_rests = 0;
            }
            LeaveWriters();
        }
        if (rc == SQLITE_OK) {
            std::lock_guard lock(checkpoint_lock_);
            ++checkpoints_done_;
        }
    }
    sqlite3_close_v2(h);
}

int Database::CopyLog(sqlite3* handle, int mode, int* log, int* copied) {
    // One copy at a time: SQLite answers a second one at once with the busy error.
    std::lock_guard copying(copy_lock_);
    uint64_t commits_before = 0;
    {
        std::lock_guard lock(checkpoint_lock_);
        commits_before = commits_;
    }
    int in_log = 0, in_file = 0;
    int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, mode, &in_log, &in_file);
    if (log) *log = in_log;
    if (copied) *copied = in_file;
    // Every frame in the file, and no commit meanwhile that might have added some: the next writer starts
    // the log over, unless a reader that began earlier still reads from it.
    if (rc == SQLITE_OK && in_file == in_log) {
        std::lock_guard lock(checkpoint_lock_);
        if (commits_ == commits_before) {
            whole_at_ = commits_;
            if (log_waiters_ > 0) log_changed_.notify_all();
        }
    }
    return rc;
}

util::Status Database::Compact() {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    // A long turn: compacting a large file takes a while, and the writers wait it out.
    if (!EnterWriters(limits_.busy_timeout, true)) {
        LogStatementError(kBusyText, "VACUUM");
        return util::Fail(kBusyText);
    }
    util::Status st;
    if (sqlite3_exec(conn->raw(), "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK) {
        st = util::Fail(sqlite3_errmsg(conn->raw()));
        LogStatementError(st.error().message, "VACUUM");
    } else if (int rc = CopyLog(conn->raw(), SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); rc != SQLITE_OK) {
        // The compacted pages are in the log: they stay there, safe, until a later copy.
        st = util::Fail(sqlite3_errstr(rc));
        LogStatementError(st.error().message, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    LeaveWriters();
    return st;
}

void Database::StopCheckpoints() {
    {
        std::lock_guard lock(checkpoint_lock_);
        checkpoint_stop_ = true;
    }
    checkpoint_wanted_.notify_all();
    // The once_flag guards the start; a start racing with the stop sees checkpoint_stop_ and starts nothing.
    std::thread t;
    {
        std::lock_guard lock(checkpoint_lock_);
        t = std::move(checkpointer_);
    }
    if (t.joinable()) t.join();
}

uint64_t Database::CheckpointsDone() const {
    std::lock_guard lock(checkpoint_lock_);
    return checkpoints_done_;
}

bool Database::Expired(SteadyClock::time_point born, SteadyClock::time_point now) const {
    return now - born >= limits_.max_lifetime;
}

void Database::TakeExpired(std::vector<sqlite3*>& to_close, SteadyClock::time_point now) {
    auto keep =
        std::stable_partition(idle_.begin(), idle_.end(), [&](const Pooled& p) { return !Expired(p.born, now); });
    for (auto it = keep; it != idle_.end(); ++it) {
        to_close.push_back(it->handle);
        --open_;
    }
    idle_.erase(keep, idle_.end());
}

util::Result<Connection> Database::Acquire() {
    std::vector<sqlite3*> to_close;
    std::unique_lock lock(pool_lock_);
    for (;;) {
        TakeExpired(to_close, SteadyClock::now());
        if (!idle_.empty()) {
            Pooled p = idle_.back();
            idle_.pop_back();
            lock.unlock();
            if (!to_close.empty()) {
                CloseAll(to_close);
                pool_changed_.notify_all();
            }
            return Connection(shared_from_this(), p.handle, p.born);
        }
        if (open_ < limits_.max_open) break;
        if (!to_close.empty()) pool_changed_.notify_all();
        pool_changed_.wait(lock);
    }
    ++open_;
    lock.unlock();
    CloseAll(to_close);
    auto h = OpenHandle();
    if (!h) {
        {
            std::lock_guard relock(pool_lock_);
            --open_;
        }
        pool_changed_.notify_all();
        return std::unexpected(h.error());
    }
    return Connection(shared_from_this(), *h, SteadyClock::now());
}

void Database::Discard(sqlite3* handle) {
    {
        std::lock_guard lock(pool_lock_);
        --open_;
    }
    sqlite3_close_v2(handle);
    pool_changed_.notify_all();
}

void Database::Return(sqlite3* handle, SteadyClock::time_point born) {
    std::vector<sqlite3*> to_close;
    {
        std::lock_guard lock(pool_lock_);
        auto now = SteadyClock::now();
        TakeExpired(to_close, now);
        if (Expired(born, now) || static_cast<int>(idle_.size()) >= limits_.max_idle) {
            to_close.push_back(handle);
            --open_;
        } else {
            idle_.push_back(Pooled{handle, born});
        }
    }
    CloseAll(to_close);
    pool_changed_.notify_all();
}

PoolStats Database::Stats() const {
    std::lock_guard lock(pool_lock_);
    return PoolStats{open_, static_cast<int>(idle_.size())};
}

bool Database::EnterWriters(std::chrono::milliseconds wait, bool long_turn, bool count_long_turns) {
    std::unique_lock lock(writers_lock_);
    uint64_t me = next_writer_++;
    writer_queue_.push_back(me);
    auto my_turn = [&] { return !writer_active_ && writer_queue_.front() == me; };
    // The wait runs out only while one writer holds the turn all along: each turn taken starts it over,
    // so a queue of writers that each hold it briefly is waited out, however long it is. A free turn,
    // which the next in line has yet to take, is waited for without counting, and so is a long turn.
    const auto arrived = SteadyClock::now();
    bool waited = false;
    while (!my_turn()) {
        waited = true;
        if (!writer_active_ || (writer_long_ && !count_long_turns)) {
            writers_changed_.wait(lock);
            continue;
        }
        auto deadline = std::max(turn_began_, arrived) + wait;
        if (SteadyClock::now() >= deadline) {
            writer_queue_.erase(std::find(writer_queue_.begin(), writer_queue_.end(), me));
            lock.unlock();
            writers_changed_.notify_all();
            return false;
        }
        writers_changed_.wait_until(lock, deadline);
    }
    if (waited && before_turn_taken_) {
        // Still this writer's turn afterwards: only the first in line takes a free turn.
        auto call = before_turn_taken_;
        lock.unlock();
        call();
        lock.lock();
    }
    writer_queue_.pop_front();
    writer_active_ = true;
    writer_long_ = long_turn;
    turn_began_ = SteadyClock::now();
    bool others_wait = !writer_queue_.empty();
    lock.unlock();
    // The writers behind start counting their wait (or learn that this turn is not counted).
    if (others_wait) writers_changed_.notify_all();
    return true;
}

void Database::LeaveWriters() {
    {
        std::lock_guard lock(writers_lock_);
        writer_active_ = false;
        writer_long_ = false;
    }
    writers_changed_.notify_all();
}

size_t Database::WritersWaitingForTesting() {
    std::lock_guard lock(writers_lock_);
    return writer_queue_.size();
}

void Database::SetBeforeTurnTakenForTesting(std::function<void()> call) {
    std::lock_guard lock(writers_lock_);
    before_turn_taken_ = std::move(call);
}

util::Result<Transaction> Database::Begin() {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    return BeginTurn(std::move(*conn), false);
}

util::Result<Transaction> Database::BeginLong() {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    return BeginTurn(std::move(*conn), true);
}

util::Result<Transaction> Database::BeginTurn(Connection conn, bool long_turn) {
    Transaction tx(std::move(conn));
    if (auto st = TakeTurn(tx, long_turn); !st) return std::unexpected(st.error());
    return tx;
}

util::Status Database::TakeTurn(Transaction& tx, bool long_turn) {
    if (!EnterWriters(limits_.busy_timeout, long_turn)) {
        LogStatementError(kBusyText, "BEGIN IMMEDIATE");
        return util::Fail(kBusyText);
    }
    tx.in_writers_ = true;
    // Run directly: as a writing statement it would otherwise queue behind the turn this transaction holds.
    if (sqlite3_exec(tx.conn_.raw(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string err = sqlite3_errmsg(tx.conn_.raw());
        LogStatementError(err, "BEGIN IMMEDIATE");
        return util::Fail(err);
    }
    return {};
}

util::Status Database::Transact(const std::function<util::Status(Connection&)>& fn) {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    return Transact(*conn, fn);
}

util::Status Database::Transact(Connection& conn, const std::function<util::Status(Connection&)>& fn) {
    Transaction tx(std::move(conn));
    auto st = TakeTurn(tx, false);
    if (st) st = fn(tx.conn_);
    if (st) st = tx.Commit();  // a failing commit is rolled back
    tx.Rollback();             // ends what is left: the turn, and the transaction when something failed
    conn = std::move(tx.conn_);
    return st;
}

util::Status Database::TransactLong(const std::function<util::Status(Connection&)>& fn) {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    return TransactLong(std::move(*conn), fn);
}

util::Status Database::TransactLong(Connection conn, const std::function<util::Status(Connection&)>& fn) {
    auto tx = BeginTurn(std::move(conn), true);
    if (!tx) return std::unexpected(tx.error());
    auto st = fn(tx->conn());
    if (!st) return st;
    return tx->Commit();
}

util::Status Database::Exec(std::string_view sql, const Params& params) {
    auto conn = Acquire();
    if (!conn) return std::unexpected(conn.error());
    return conn->Exec(sql, params);
}

}  // namespace dbutil
