#include "services/shop_link_task.h"

#include <system_error>
#include <utility>

#include "dbmodel/result_tables.h"

namespace services {

namespace {

std::chrono::milliseconds DefaultWait(int pass) {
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
        if (transport.cancel != nullptr && transport.cancel->load()) return;
        auto shop = GetTaobaoShopUrl(link, cookie, user_agent, transport);
        if (transport.cancel != nullptr && transport.cancel->load()) return;  // abandoned, not failed
        if (!shop) {
            (void)db.Exec(SetErrmsgSql(), {shop.error().message, id});
        } else if (!shop->shop_id.empty()) {
            (void)db.Exec(SetShopSql(), {shop->shop_id, shop->shop_url, id});
        }
        std::this_thread::sleep_for(std::chrono::microseconds(RandInt(200, 1000)));
    }
}

ShopLinkTasks::ShopLinkTasks(ShopLinkSettings settings) : settings_(std::move(settings)) {
    if (!settings_.wait_before_pass) settings_.wait_before_pass = DefaultWait;
    settings_.transport.cancel = &cancel_;
}

ShopLinkTasks::~ShopLinkTasks() {
    Stop();
}

bool ShopLinkTasks::Start(std::shared_ptr<dbutil::Database> db, ShopLinkMap links, std::string cookie,
                          std::string user_agent) {
    std::list<Task> finished;
    bool started = false;
    {
        std::lock_guard guard(lock_);
        ReapLocked(finished);
        if (!stopped_ && db) {
            Task& task = tasks_.emplace_back();
            try {
                task.thread = std::thread(&ShopLinkTasks::Run, this, &task, std::move(db), std::move(links),
                                          std::move(cookie), std::move(user_agent));
                ++running_;
                started = true;
            } catch (const std::system_error&) {
                tasks_.pop_back();  // no thread to be had: this batch keeps its links as stored
            }
        }
    }
    for (Task& t : finished) t.thread.join();
    return started;
}

void ShopLinkTasks::Run(Task* task, std::shared_ptr<dbutil::Database> db, ShopLinkMap links, std::string cookie,
                        std::string user_agent) {
    for (int pass = 0; pass < 3; ++pass) {
        if (!Wait(settings_.wait_before_pass(pass))) break;
        UpdateTaobaoShopUrl(*db, links, cookie, user_agent, settings_.transport);
    }
    std::lock_guard guard(lock_);
    task->done = true;
    --running_;
    changed_.notify_all();
}

bool ShopLinkTasks::Wait(std::chrono::milliseconds d) {
    std::unique_lock guard(lock_);
    return !changed_.wait_for(guard, d, [this] { return stopped_; });
}

void ShopLinkTasks::ReapLocked(std::list<Task>& finished) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), tasks_, it);
        it = next;
    }
}

void ShopLinkTasks::WaitIdle() {
    std::list<Task> finished;
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return running_ == 0; });
        ReapLocked(finished);
    }
    for (Task& t : finished) t.thread.join();
}

void ShopLinkTasks::Stop() {
    std::list<Task> all;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        cancel_ = true;
        all.splice(all.end(), tasks_);
        changed_.notify_all();
    }
    for (Task& t : all) {
        if (t.thread.joinable()) t.thread.join();
    }
}

size_t ShopLinkTasks::Running() const {
    std::lock_guard guard(lock_);
    return running_;
}

ShopLinkTasks& ShopLinkBackground() {
    static ShopLinkTasks tasks;
    return tasks;
}

void StartShopLinkTask(std::shared_ptr<dbutil::Database> db, ShopLinkMap links, std::string cookie,
                       std::string user_agent) {
    ShopLinkBackground().Start(std::move(db), std::move(links), std::move(cookie), std::move(user_agent));
}

}  // namespace services
