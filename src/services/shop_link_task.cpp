/*
 * Runs each stored goods batch through three timed passes that resolve its shop redirect links.
 * Start drops the links without a redirect prefix, draws the first wait and pushes a Job onto a
 * heap ordered by due time. GrowLocked starts worker threads on demand, up to settings_.workers.
 * Each worker waits on changed_ until the front job is due, runs UpdateTaobaoShopUrl without the
 * lock, then queues the job again with the next wait, or after kPasses lowers running_ and wakes
 * WaitIdle. Stop raises cancel_, which the transport points at, so a pass in flight returns early;
 * it then drops the queue and joins the workers.
 */
#include "services/shop_link_task.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "dbmodel/result_tables.h"

namespace services {

namespace {

constexpr int kPasses = 3;

std::chrono::milliseconds DefaultWait(int pass) {
    // Pass 0 draws RandInt(20, 30) seconds and every later pass draws RandInt(10, 20); only passes
    // below kPasses ask for a wait.
    return std::chrono::seconds(pass == 0 ? RandInt(20, 30) : RandInt(10, 20));
}

const std::string& SetErrmsgSql() {
    static const std::string sql =
        "update " + std::string(dbmodel::TaskResultGoods::TableName()) + " set errmsg=? where id=?";
    return sql;
}

const std::string& SetShopSql() {
    static const std::string sql =
        "update " + std::string(dbmodel::TaskResultGoods::TableName()) + " set shop_id=?,shop_url=? where id=?";
    return sql;
}

}  // namespace

void UpdateTaobaoShopUrl(dbutil::Database& db, const ShopLinkMap& links, const std::string& cookie,
                         const std::string& user_agent, const ShopLinkTransport& transport) {
    for (const auto& [id, link] : links) {
        if (!HasShopRedirectPrefix(link)) continue;
        // The flag is checked before each request, so Stop cuts a pass short between rows.
        if (transport.cancel != nullptr && transport.cancel->load()) return;
        auto shop = GetTaobaoShopUrl(link, cookie, user_agent, transport);
        if (transport.cancel != nullptr && transport.cancel->load()) return;  // abandoned, not failed
        // A failed request writes its message to errmsg, and a result with an empty shop_id writes
        // nothing. The Exec results are discarded, so a failed write leaves the row as it was.
        if (!shop) {
            (void)db.Exec(SetErrmsgSql(), {shop.error().message, id});
        } else if (!shop->shop_id.empty()) {
            (void)db.Exec(SetShopSql(), {shop->shop_id, shop->shop_url, id});
        }
        // Sleeps RandInt(200, 1000) microseconds between the rows that were requested.
        std::this_thread::sleep_for(std::chrono::microseconds(RandInt(200, 1000)));
    }
}

ShopLinkTasks::ShopLinkTasks(ShopLinkSettings settings) : settings_(std::move(settings)) {
    if (!settings_.wait_before_pass) settings_.wait_before_pass = DefaultWait;
    // With zero workers GrowLocked could never start a thread and every Start would fail, so at
    // least one is kept.
    settings_.workers = std::max<size_t>(settings_.workers, 1);
    // This replaces any cancel pointer the caller passed, so Stop alone cancels the passes.
    settings_.transport.cancel = &cancel_;
}

ShopLinkTasks::~ShopLinkTasks() {
    Stop();
}

bool ShopLinkTasks::Later(const Job& a, const Job& b) {
    // This is the heap's "less" test, so the earliest due job sits at the front. For two jobs due
    // at the same time with orders 4 and 7, Later(7, 4) is true and 4 runs first.
    return a.due != b.due ? a.due > b.due : a.order > b.order;
}

void ShopLinkTasks::PushLocked(Job job) {
    // Each push stamps a new order, requeues included, so a pass that is queued again ties behind
    // the jobs already waiting.
    job.order = next_order_++;
    jobs_.push_back(std::move(job));
    std::push_heap(jobs_.begin(), jobs_.end(), Later);
    changed_.notify_all();  // the new job may fall due before the one the workers wait for
}

bool ShopLinkTasks::GrowLocked() {
    // A thread starts only when every existing worker is inside a pass. For example, with a limit
    // of 3, two threads and busy_ 2, a third starts; with no threads yet, busy_ 0 equals size 0
    // and the first one starts.
    if (busy_ < workers_.size() || workers_.size() >= settings_.workers) return false;
    try {
        workers_.emplace_back(&ShopLinkTasks::Work, this);
        return true;
    } catch (const std::system_error&) {
        return false;  // no thread to be had now: the workers there are serve the queue
    }
}

bool ShopLinkTasks::Start(std::shared_ptr<dbutil::Database> db, ShopLinkMap links, std::string cookie,
                          std::string user_agent) {
    if (!db) return false;
    // Only redirect links are ever requested; a batch without one has nothing to wait for.
    std::erase_if(links, [](const auto& entry) { return !HasShopRedirectPrefix(entry.second); });
    // Drawn outside the lock: the wait function belongs to the caller of the constructor.
    const auto due = std::chrono::steady_clock::now() + settings_.wait_before_pass(0);

    std::lock_guard guard(lock_);
    if (stopped_) return false;
    if (links.empty()) return true;
    GrowLocked();
    if (workers_.empty()) return false;  // this batch keeps its links as stored
    // The 0 given here is overwritten by PushLocked.
    PushLocked(Job{due, 0,
                   std::make_unique<Batch>(Batch{std::move(db), std::move(links), std::move(cookie),
                                                 std::move(user_agent), 0})});
    ++running_;
    return true;
}

void ShopLinkTasks::Work() {
    std::unique_lock guard(lock_);
    while (!stopped_) {
        if (jobs_.empty()) {
            changed_.wait(guard);
            continue;
        }
        if (const auto due = jobs_.front().due; std::chrono::steady_clock::now() < due) {
            changed_.wait_until(guard, due);
            continue;
        }
        std::pop_heap(jobs_.begin(), jobs_.end(), Later);
        Job job = std::move(jobs_.back());
        jobs_.pop_back();
        // busy_ is counted before GrowLocked, so the check sees this worker as taken.
        ++busy_;
        if (!jobs_.empty()) GrowLocked();  // so that the next job need not wait for this pass
        // The lock is released for the pass itself, which makes network requests; the job is now
        // owned by this worker alone.
        guard.unlock();

        Batch& batch = *job.batch;
        UpdateTaobaoShopUrl(*batch.db, batch.links, batch.cookie, batch.user_agent, settings_.transport);
        const int next = ++batch.next_pass;
        // The wait is drawn before relocking, because wait_before_pass is the caller's function.
        const auto wait = next < kPasses ? settings_.wait_before_pass(next) : std::chrono::milliseconds(0);

        guard.lock();
        --busy_;
        if (stopped_) break;  // Stop has dropped the queue and counts nothing any more
        if (next < kPasses) {
            job.due = std::chrono::steady_clock::now() + wait;
            PushLocked(std::move(job));
            continue;
        }
        --running_;
        // Wakes WaitIdle, which checks running_.
        changed_.notify_all();
        guard.unlock();
        job.batch.reset();  // the batch's database handle is let go outside the lock
        guard.lock();
    }
}

void ShopLinkTasks::WaitIdle() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return running_ == 0 || stopped_; });
}

void ShopLinkTasks::Stop() {
    std::vector<std::thread> workers;
    std::vector<Job> dropped;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        cancel_ = true;
        // The threads are joined after the lock is released, because each worker must relock to
        // see stopped_ and leave.
        workers.swap(workers_);
        dropped.swap(jobs_);
        // A second Stop finds empty vectors and has nothing to join.
        running_ = 0;
        changed_.notify_all();
    }
    for (std::thread& t : workers) t.join();
}

size_t ShopLinkTasks::Running() const {
    std::lock_guard guard(lock_);
    return running_;
}

size_t ShopLinkTasks::Workers() const {
    std::lock_guard guard(lock_);
    return workers_.size();
}

ShopLinkTasks& ShopLinkBackground() {
    // This instance is built on first use, and its destructor calls Stop at exit.
    static ShopLinkTasks tasks;
    return tasks;
}

void StartShopLinkTask(std::shared_ptr<dbutil::Database> db, ShopLinkMap links, std::string cookie,
                       std::string user_agent) {
    // The bool from Start is discarded, so a refused batch goes unreported.
    ShopLinkBackground().Start(std::move(db), std::move(links), std::move(cookie), std::move(user_agent));
}

}  // namespace services
