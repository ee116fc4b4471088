// Collector messages as the WebSocket read loop hands them on, run against a temporary database that
// holds a signed-in user's goods task (with a goods row), SKU task item and comment task item under
// fixed ids, so that inputs can reach every store. Each command runs to its end before the next input;
// everything written back to the collector must be JSON text (or "pong").

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dbutil/local_db.h"
#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "httpbase/ws_local_conn.h"
#include "httpsrv/ws_local.h"
#include "services/comment_task.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/remote_client.h"
#include "services/sku_task.h"

namespace fuzz {
namespace {

using util::Json;

// The fixed ids the stored inputs use.
constexpr char kGoodsTask[] = "fz-goods-task";
constexpr char kGoodsRow[] = "fz-goods-row";
constexpr char kSkuItem[] = "fz-sku-item";
constexpr char kCommentItem[] = "fz-comment-item";

// Stands in for the collector's connection: keeps what is written.
class RecordingConnection : public httpbase::WsConnection {
  public:
    util::Status WriteMessage(int type, std::string_view data) override {
        std::lock_guard lock(mu_);
        written_.push_back({type, std::string(data)});
        return {};
    }
    void CloseStream() override {}
    std::vector<std::pair<int, std::string>> Take() {
        std::lock_guard lock(mu_);
        return std::exchange(written_, {});
    }

  private:
    std::mutex mu_;  // guards written_
    std::vector<std::pair<int, std::string>> written_;
};

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Commands run on threads of the collector server's own; a command has ended when the thread count is
// back where it was before it started. False when that takes longer than the bound.
bool WaitForThreads(int baseline) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ThreadCount() > baseline) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

[[noreturn]] void SetupFailed(const std::string& what) {
    std::fprintf(stderr, "collector fuzz target: %s\n", what.c_str());
    std::abort();
}

void Exec(const std::string& sql, const dbutil::Params& params) {
    auto db = dbutil::OpenLocalDB();
    if (!db) SetupFailed(db.error().message);
    auto conn = (*db)->Acquire();
    if (!conn) SetupFailed(conn.error().message);
    if (auto st = conn->Exec(sql, params); !st) SetupFailed(sql + ": " + st.error().message);
}

// The database with the signed-in user's tasks. Building it takes most of a run's time, so a fuzzing run
// builds it once: with QUILL_FUZZ_DB_TEMPLATE set, the first run saves it there and later runs copy it.
void PrepareDatabase(const std::filesystem::path& file) {
    const char* env = std::getenv("QUILL_FUZZ_DB_TEMPLATE");
    std::filesystem::path templ = env ? env : "";
    std::error_code ec;
    if (!templ.empty() && std::filesystem::copy_file(templ, file, ec)) {
        dbutil::SetLocalDBPathForTesting(file.string());
        return;
    }
    dbutil::SetLocalDBPathForTesting(file.string());
    if (auto st = dbutil::InitLocalDB(); !st) SetupFailed(st.error().message);
    Json goods = {{"type", 0},         {"name", "fz goods"}, {"platform", "taobao"},
                  {"keywords", "tea"}, {"max_page", 3},      {"search_url", "https://s.taobao.com/search?q=tea"}};
    auto g = services::LocalApiAddGoodsTask("fz", "goods_task.add", {}, goods, false);
    if (!g) SetupFailed(g.error().message);
    Exec("update goods_task set id=? where id=?", {kGoodsTask, g->data["id"].get<std::string>()});
    Json row = Json::array({{{"item_id", "1"}, {"title", "tea"}, {"price", 9.5}}});
    if (auto st = services::LocalTaskResultGoodsPatchAdd(kGoodsTask, row, true, "", ""); !st)
        SetupFailed(st.error().message);
    Exec("update task_result_goods set id=? where task_id=?", {kGoodsRow, kGoodsTask});
    for (bool comments : {false, true}) {
        Json data = {{"name", comments ? "fz comments" : "fz skus"},
                     {"platform", "taobao"},
                     {"item_urls", Json::array({"https://item.taobao.com/item.htm?id=7"})}};
        auto added = comments ? services::LocalApiAddCommentTask("fz", "comment_task.add", {}, data, true)
                              : services::LocalApiAddSkuTask("fz", "sku_task.add", {}, data, true);
        if (!added) SetupFailed(added.error().message);
        std::string item = added->data["item_url_maps"][0]["id"];
        Exec(comments ? "update comment_task_item set id=? where id=?" : "update sku_task_item set id=? where id=?",
             {comments ? kCommentItem : kSkuItem, item});
    }
    if (templ.empty()) return;
    // Everything into the main file (a no-op without a write-ahead log), then saved under a temporary
    // name and renamed, so that a run killed meanwhile leaves no half-written template.
    Exec("pragma wal_checkpoint(truncate)", {});
    auto part = templ;
    part += "." + std::to_string(getpid());
    if (std::filesystem::copy_file(file, part, ec)) std::filesystem::rename(part, templ, ec);
}

struct Fixture {
    TempDir dir{"quill_fuzz_collector"};
    std::shared_ptr<RecordingConnection> conn = std::make_shared<RecordingConnection>();
    int baseline = 0;

    Fixture() {
        {
            std::lock_guard lock(services::AuthDataLock);
            services::ZqSession = "session-of-fz";
            services::AuthData = Json{{"userId", "fz"}};
        }
        // Shop links of stored goods rows go nowhere: no remote calls.
        services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});
        PrepareDatabase(dir.path() / "quillane.db");
        httpbase::WsLocalConnSet(conn);
        // The first command starts the server's runtime thread; the baseline counts it.
        int before = ThreadCount();
        httpsrv::CollectorSession session;
        httpsrv::DispatchCollectorCommand("ping", session);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (conn->Take().empty()) {
            if (std::chrono::steady_clock::now() > deadline) SetupFailed("no answer to ping");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        baseline = before + 1;
        if (!WaitForThreads(baseline)) SetupFailed("the ping task did not end");
    }
};

}  // namespace

Problem CollectorCommand(std::string_view input) {
    static Fixture fixture;
    {
        // A connection of its own per input, closed at once: its commands run and its task ends.
        httpsrv::CollectorSession session;
        httpsrv::DispatchCollectorCommand(std::string(input), session);
    }
    if (!WaitForThreads(fixture.baseline)) return std::string("a collector command did not end within 60 s");
    for (const auto& [type, text] : fixture.conn->Take()) {
        if (type != httpbase::kWsTextMessage) return "a reply went out as message type " + std::to_string(type);
        if (text == "pong") continue;
        Json reply = Json::parse(text, nullptr, false);
        if (reply.is_discarded() || !reply.is_object() || !reply.contains("cmd"))
            return "a reply is no JSON command: " + text;
        // Loose conversion turns every value the collector sends into something storable: a batch refused
        // by the database's own rules has lost data the collector will not send again.
        if (reply["cmd"] == "error" && reply.value("value", "").find("constraint failed") != std::string::npos)
            return "a batch was refused by the database: " + text;
        for (char c : text)
            if (c == '<' || c == '>' || c == '&') return "a reply carries an unescaped " + std::string(1, c) + ": " + text;
    }
    return std::nullopt;
}

}  // namespace fuzz
