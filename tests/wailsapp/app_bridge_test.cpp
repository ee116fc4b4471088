// The bridge as the page calls it through the shell: the local API dispatchers with their reply shapes,
// and the other bound methods (dialogs, file writing, session, server control, information).

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "httpsrv/server.h"
#include "services/goods_result.h"
#include "services/local_log.h"
#include "util/uuid.h"
#include "wailsapp/app_test_support.h"

namespace {

using util::Json;
using wailsapp_test::AppTest;

// The errmsg that every user-bound dispatcher returns when no user is signed in.
constexpr char kNoUser[] = "没有登录用户信息";

// Reads a whole file as bytes. A file that cannot be opened gives an empty text.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A goods task of type 0 with the fields an add needs. Only the name varies between tests.
Json GoodsTask(const std::string& name) {
    return {{"type", 0},        {"name", name},  {"platform", "taobao"},
            {"keywords", "茶"}, {"max_page", 2}, {"search_url", "https://s.taobao.com/search?q=tea"}};
}

// Adds two helpers to AppTest: one adds a task through the bridge, one reads rows straight from
// the local database.
class Bridge : public AppTest {
  protected:
    // Adds a goods task through the bridge and gives its id.
    std::string AddGoodsTask(const std::string& name) {
        // LocalApiAdd's arguments in order: the api string, an empty list, the row and a final
        // flag of true.
        Json reply = Call("LocalApiAdd", {"goods_task.add", Json::array(), GoodsTask(name), true});
        EXPECT_EQ(reply["errcode"], 0) << reply.dump();
        // A failed add returns an empty id, after the EXPECT above has reported the failure.
        return reply["data"].value("id", "");
    }
    // Runs sql with id as its single bound parameter on a pooled connection to the test's
    // database. A failed query gives an empty array.
    static Json Rows(const std::string& sql, const std::string& id) {
        auto db = dbutil::OpenLocalDB();
        auto conn = (*db)->Acquire();
        auto rows = dbutil::QueryJson(*conn, sql, {id});
        EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
        return rows ? *rows : Json::array();
    }
};

TEST_F(Bridge, OnlyTheBridgeMethodsAreBound) {
    std::vector<std::string> names;
    // The comparison expects exactly these names, in sorted order, so any method bound or unbound
    // must change the list.
    for (const auto& [name, method] : app_->BridgeMethods()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"AS102CFText",
                                               "AddLog",
                                               "ApiUrlBase",
                                               "DbInit",
                                               "DbVacuum",
                                               "DouYinCFText",
                                               "ExecSearchTaskEnqueue",
                                               "ExecSearchTaskQueueDatas",
                                               "ExecSearchTaskQueueRemove",
                                               "ExecTaskQueueSum",
                                               "GetAppInfo",
                                               "GetAuthData",
                                               "IsHttpServerRunning",
                                               "LocalApiAdd",
                                               "LocalApiClear",
                                               "LocalApiCommonQueryList",
                                               "LocalApiDel",
                                               "LocalApiGet",
                                               "LocalApiPatchGet",
                                               "LocalApiSet",
                                               "ReloadAllCollectSelectors",
                                               "SetZqSession",
                                               "ShowConfirmDialog",
                                               "ShowSaveFileDialog",
                                               "StartHttpServer",
                                               "StopHttpServer",
                                               "WriteTextFile"}));
    // The page's arguments are checked: a wrong count never reaches the application.
    EXPECT_FALSE(shell_->Call("LocalApiGet", Json::array({"goods_task.get"})));
    // A name outside the bound set is refused by the shell as well.
    EXPECT_FALSE(shell_->Call("Startup", Json::array()));
}

TEST_F(Bridge, DispatchersWithoutASignedInUserRunNoService) {
    struct Case {
        const char* method;
        Json args;
    };
    // Each dispatcher with arguments of the right shape, plus an api string that no dispatcher
    // serves.
    const Case cases[] = {
        {"LocalApiCommonQueryList", {"goods_task.list", {{"reset", true}}}},
        {"LocalApiGet", {"goods_task.get", "x"}},
        {"LocalApiAdd", {"goods_task.add", Json::array(), GoodsTask("无用户"), true}},
        {"LocalApiSet", {"goods_task.set", "x", Json::array(), {{"name", "n"}}, false}},
        {"LocalApiDel", {"goods_task.del", "x"}},
        {"LocalApiDel", {"task_result_goods.del_sku", {"x"}}},
        {"LocalApiPatchGet", {"task_result_goods.sku_state.patch_get", {"a"}}},
        // Even an api string of no row: the user comes first.
        {"LocalApiGet", {"no_such.get", "x"}},
    };
    for (const auto& c : cases) {
        // The reply carries only errcode and errmsg, with no data or extra.
        EXPECT_EQ(Call(c.method, c.args), (Json{{"errcode", -1}, {"errmsg", kNoUser}})) << c.method;
    }
    // Every task with a name matches, so an empty result shows that the add stored nothing.
    EXPECT_TRUE(Rows("select id from goods_task where name<>?", "").empty());
}

TEST_F(Bridge, ClearsNeedNoUser) {
    // A hand-over that does nothing while results are stored. The empty function passed after the
    // add restores the usual one.
    services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});
    SignIn();
    std::string id = AddGoodsTask("清空");
    // Stores one goods result row for the task directly through the service.
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(id, Json::array({{{"title", "t"}, {"page", 1}}}), true, "", ""));
    services::SetShopLinkHandOverForTesting({});
    ASSERT_EQ(Rows("select id from task_result_goods where task_id=?", id).size(), 1u);

    // An empty session signs the user out, as the session test below also shows.
    Call("SetZqSession", {""});  // no user any more
    // Clears run without a user and reply with null data and null extra.
    EXPECT_EQ(Call("LocalApiClear", {"task_result.clear", id}),
              (Json{{"errcode", 0}, {"data", nullptr}, {"extra", nullptr}}));
    EXPECT_TRUE(Rows("select id from task_result_goods where task_id=?", id).empty());
    // The other two result clears accept the same task id even though they have nothing to remove.
    EXPECT_EQ(Call("LocalApiClear", {"sku_task_result.clear", id})["errcode"], 0);
    EXPECT_EQ(Call("LocalApiClear", {"comment_task_result.clear", id})["errcode"], 0);
}

TEST_F(Bridge, AnApiStringOfAnotherDispatcherDoesNothing) {
    SignIn();
    std::string id = AddGoodsTask("留下");
    // The reply to an api string that belongs to another dispatcher: success with nothing in it,
    // not an error.
    const Json nothing = {{"errcode", 0}, {"data", nullptr}, {"extra", nullptr}};
    EXPECT_EQ(Call("LocalApiDel", {"goods_task.get", id}), nothing);
    EXPECT_EQ(Call("LocalApiGet", {"goods_task.del", id}), nothing);
    EXPECT_EQ(Call("LocalApiAdd", {"goods_task.set", Json::array(), GoodsTask("别"), true}), nothing);
    EXPECT_EQ(Call("LocalApiSet", {"goods_task.add", id, Json::array(), {{"name", "改"}}, true}), nothing);
    // Case counts: the capitalised table name is not the list dispatcher's api.
    EXPECT_EQ(Call("LocalApiCommonQueryList", {"Goods_task.list", Json::object()}), nothing);
    EXPECT_EQ(Call("LocalApiClear", {"goods_task.del", id}), nothing);
    EXPECT_EQ(Call("LocalApiPatchGet", {"task_result_goods.list", {id}}), nothing);
    // After all the mismatched calls, the task is still there with its name.
    EXPECT_EQ(Rows("select name from goods_task where id=?", id), (Json::array({{{"name", "留下"}}})));
}

TEST_F(Bridge, GoodsTaskThroughEveryDispatcher) {
    SignIn();
    Json added = Call("LocalApiAdd", {"goods_task.add", Json::array(), GoodsTask("往返"), true});
    ASSERT_EQ(added["errcode"], 0) << added.dump();
    // A success carries no errmsg key, and extra is present after an add.
    EXPECT_FALSE(added.contains("errmsg"));
    std::string id = added["data"]["id"];
    EXPECT_EQ(added["data"]["name"], "往返");
    EXPECT_TRUE(added.contains("extra"));

    Json got = Call("LocalApiGet", {"goods_task.get", id});
    EXPECT_EQ(got["data"]["keywords"], "茶");
    // extra is null for a get.
    EXPECT_TRUE(got["extra"].is_null());

    // The third argument lists the fields to write. The row also carries keywords, which the list
    // leaves out; only the name is checked afterwards.
    Json set = Call("LocalApiSet", {"goods_task.set", id, {"name"}, {{"name", "改名"}, {"keywords", "不写"}}, false});
    EXPECT_EQ(set["errcode"], 0) << set.dump();
    EXPECT_EQ(Call("LocalApiGet", {"goods_task.get", id})["data"]["name"], "改名");

    // With reset and a limit, extra holds the row count as rptcount and the column list.
    Json list = Call("LocalApiCommonQueryList", {"goods_task.list", {{"reset", true}, {"limit", 20}}});
    ASSERT_EQ(list["errcode"], 0) << list.dump();
    ASSERT_EQ(list["data"].size(), 1u);
    EXPECT_EQ(list["data"][0]["id"], id);
    EXPECT_EQ(list["extra"]["rptcount"], 1);
    EXPECT_TRUE(list["extra"].contains("columns"));

    // Patch-get answers per id: an id with no row maps to false.
    Json states = Call("LocalApiPatchGet", {"task_result_goods.sku_state.patch_get", {"nope"}});
    EXPECT_EQ(states, (Json{{"errcode", 0}, {"data", {{"nope", false}}}, {"extra", nullptr}}));

    EXPECT_EQ(Call("LocalApiDel", {"goods_task.del", id}),
              (Json{{"errcode", 0}, {"data", nullptr}, {"extra", nullptr}}));
    // A get of a deleted id still succeeds, with null data.
    EXPECT_TRUE(Call("LocalApiGet", {"goods_task.get", id})["data"].is_null());
}

TEST_F(Bridge, DeletingTheSkusOfGoodsRows) {
    services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});
    SignIn();
    std::string task = AddGoodsTask("删SKU");
    ASSERT_TRUE(services::LocalTaskResultGoodsPatchAdd(
        task, Json::array({{{"title", "a"}, {"page", 1}}, {{"title", "b"}, {"page", 1}}}), true, "", ""));
    services::SetShopLinkHandOverForTesting({});
    Json goods = Rows("select id from task_result_goods where task_id=? order by title", task);
    ASSERT_EQ(goods.size(), 2u);
    std::string a = goods[0]["id"], b = goods[1]["id"];
    // One SKU for each row, so b's SKU serves as the control after a's is deleted.
    for (const std::string& row : {a, b})
        ASSERT_TRUE(services::LocalTaskResultGoodsSkuPatchAdd(row, Json::array({{{"sku_id", "1"}}})));

    // An unknown id in the list is skipped without an error.
    EXPECT_EQ(Call("LocalApiDel", {"task_result_goods.del_sku", {a, "no-such-row"}}),
              (Json{{"errcode", 0}, {"data", nullptr}, {"extra", nullptr}}));
    EXPECT_TRUE(Rows("select id from task_result_goods_sku where trg_id=?", a).empty());
    EXPECT_EQ(Rows("select id from task_result_goods_sku where trg_id=?", b).size(), 1u);

    // The next list shows the row as not collected.
    Json list =
        Call("LocalApiCommonQueryList",
             {"task_result_goods.list", {{"reset", true}, {"filter", {{"task_id", task}, {"sku_states", {0}}}}}});
    // The filter asks for the task's rows with sku_states 0, which after the deletion is only a.
    ASSERT_EQ(list["errcode"], 0) << list.dump();
    ASSERT_EQ(list["data"].size(), 1u);
    EXPECT_EQ(list["data"][0]["id"], a);

    // The ids come as a list, a task deletion's id as text; other shapes are refused before anything runs.
    EXPECT_FALSE(shell_->Call("LocalApiDel", Json::array({"task_result_goods.del_sku", b})));
    // A list where the task deletion wants a text. The row checks below show that neither refused
    // call ran.
    EXPECT_FALSE(shell_->Call("LocalApiDel", Json::array({"goods_task.del", Json::array({task})})));
    EXPECT_EQ(Rows("select id from task_result_goods_sku where trg_id=?", b).size(), 1u);
    EXPECT_EQ(Rows("select id from goods_task where id=?", task).size(), 1u);
}

TEST_F(Bridge, ServiceFailuresCarryOnlyTheirText) {
    SignIn();
    // An empty name fails in the service, and its text reaches the page as errmsg alone.
    Json bad = GoodsTask("");
    EXPECT_EQ(Call("LocalApiAdd", {"goods_task.add", Json::array(), bad, true}),
              (Json{{"errcode", -1}, {"errmsg", "任务名称不能为空"}}));
    AddGoodsTask("同名");
    // The duplicate add passes false as its last argument, where AddGoodsTask passed true.
    EXPECT_EQ(Call("LocalApiAdd", {"goods_task.add", Json::array(), GoodsTask("同名"), false}),
              (Json{{"errcode", -1}, {"errmsg", "任务名称不能重复"}}));
}

TEST_F(Bridge, AppInfoHasNoErrcode) {
    // The reply is the information object itself, with no errcode wrapper.
    EXPECT_EQ(Call("GetAppInfo"), (Json{{"appVersion", "1.2.10"}, {"appName", "Tessaline单机版"}}));
}

TEST_F(Bridge, PrivateFontDecoders) {
    EXPECT_EQ(Call("AS102CFText", {"ab 七 3"}), "3");                         // unknown characters dropped
    EXPECT_EQ(Call("DouYinCFText", {"\xEE\x90\xA2\xEE\x93\xAA元"}), "10元");  // unknown characters kept
}

TEST_F(Bridge, ConfirmDialog) {
    struct Case {
        util::Result<std::string> answer;
        Json reply;
    };
    // Answers are queued and then taken one per call. The confirm button's text, in either
    // language, gives true. Any other text, including an empty one, gives false. A dialog failure
    // gives errcode -1 with its text, and data false.
    const Case cases[] = {
        {"确定", {{"errcode", 0}, {"data", true}}},
        {"取消", {{"errcode", 0}, {"data", false}}},
        {"OK", {{"errcode", 0}, {"data", true}}},
        {"Yes", {{"errcode", 0}, {"data", true}}},
        {"", {{"errcode", 0}, {"data", false}}},
        {util::Fail("dialog gone"), {{"errcode", -1}, {"errmsg", "dialog gone"}, {"data", false}}},
    };
    // All answers go in first, so each later call takes the next one in order.
    for (const auto& c : cases) shell_->AnswerMessageDialog(c.answer);
    for (const auto& c : cases) EXPECT_EQ(Call("ShowConfirmDialog", {"删除吗？", ""}), c.reply);

    auto dialogs = shell_->message_dialogs();
    ASSERT_EQ(dialogs.size(), std::size(cases));
    // Every call opens a question dialog. The first one's settings are checked in full.
    EXPECT_EQ(dialogs[0].type, shell::DialogType::kQuestion);
    EXPECT_EQ(dialogs[0].title, "确认信息");
    EXPECT_EQ(dialogs[0].message, "删除吗？");
    EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"取消", "确定"}));
    EXPECT_EQ(dialogs[0].default_button, "确定");
    EXPECT_EQ(dialogs[0].cancel_button, "取消");

    shell_->AnswerMessageDialog("取消");
    // A non-empty second argument replaces the default title.
    Call("ShowConfirmDialog", {"m", "自定标题"});
    EXPECT_EQ(shell_->message_dialogs().back().title, "自定标题");
}

TEST_F(Bridge, SaveDialogAndTheOnlyPathsWrittenTo) {
    std::filesystem::path dir = db_->dir() / "exports";
    std::filesystem::create_directories(dir);
    std::string chosen = (dir / "结果.csv").string();
    std::string other = (dir / "other.csv").string();
    {
        // This is longer than the export written later, so a write that did not truncate would
        // leave a tail.
        std::ofstream(chosen) << "an older and much longer export that must not survive in any part\n";
        std::ofstream(other) << "keep";
    }

    // Three queued answers: an empty path (no choice), a failure, then a real choice.
    shell_->AnswerSaveDialog(std::string());
    shell_->AnswerSaveDialog(util::Fail("no dialog"));
    shell_->AnswerSaveDialog(chosen);
    EXPECT_EQ(Call("ShowSaveFileDialog", {"a.csv", "导出"}), (Json{{"errcode", 0}, {"filePath", ""}}));
    EXPECT_EQ(Call("ShowSaveFileDialog", {"a.csv", "导出"}),
              (Json{{"errcode", -1}, {"errmsg", "no dialog"}, {"filePath", ""}}));
    EXPECT_EQ(Call("ShowSaveFileDialog", {"结果.csv", "导出"}), (Json{{"errcode", 0}, {"filePath", chosen}}));
    EXPECT_EQ(shell_->save_dialogs()[0].default_filename, "a.csv");
    EXPECT_EQ(shell_->save_dialogs()[0].title, "导出");
    // The dialog gets no default directory.
    EXPECT_EQ(shell_->save_dialogs()[0].default_directory, "");

    // A path the page made up is refused, whatever it names.
    for (const std::string& path :
         {other, (dir / "new.csv").string(), (dir / "." / "结果.csv").string(), std::string()}) {
        // Only the path last chosen in the save dialog may be written. Another existing file, a
        // new one, an empty path and the chosen file spelled with an extra "." are all refused, so
        // the match is on the path's text.
        EXPECT_EQ(Call("WriteTextFile", {path, "x"}), (Json{{"errcode", -1}, {"errmsg", wailsapp::kWriteNotChosen}}))
            << path;
    }
    EXPECT_EQ(ReadFile(other), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "new.csv"));

    // The chosen path is written and holds exactly the new text, with nothing left of the longer
    // old one.
    EXPECT_EQ(Call("WriteTextFile", {chosen, "名称,价格\n茶,1.5\n"}), (Json{{"errcode", 0}}));
    EXPECT_EQ(ReadFile(chosen), "名称,价格\n茶,1.5\n");
    // Only the two files made at the start remain, so the write left no temporary file beside
    // them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);  // no temporary file left
}

// Runs fn in a child process and waits for its end. The child has its own resource limits, signal
// dispositions and descriptors but shares this process's memory, so it hands results back in place and,
// unlike a forked child, inherits no lock that another thread held at that moment (the sanitizers'
// allocator is one). This thread waits meanwhile, as it would for a forked child.
void RunInChildProcess(const std::function<void()>& fn) {
    // A static 1 MiB stack serves every call. CLONE_VFORK keeps the calling thread waiting until
    // the child is done with it.
    static constexpr size_t kStackSize = 1 << 20;
    alignas(64) static char stack[kStackSize];
    // The child ends by returning (the system call "exit" follows): a call that does not return would
    // make the address sanitizer look for the stack of this thread, which the child does not run on.
    auto child_main = [](void* arg) -> int {
        (*static_cast<const std::function<void()>*>(arg))();
        return 0;
    };
    // CLONE_VM shares memory, so the function's captures are written in place. CLONE_VFORK
    // suspends this thread until the child exits, and SIGCHLD lets waitpid reap it. The stack
    // grows down, so its top is passed.
    pid_t child = clone(child_main, stack + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                        const_cast<std::function<void()>*>(&fn));
    ASSERT_GT(child, 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A non-zero exit or death by a signal fails the test and shows the raw status.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
}

// A write that fails midway (here the file-size limit stands in for a full disk) is reported and leaves
// the earlier file whole. The limit holds for a whole process, and this one has threads that write
// (the database's own, the log's): the write runs in a child process, alone under the limit.
TEST_F(Bridge, AFailedWriteLeavesTheEarlierFile) {
    std::string chosen = (db_->dir() / "full.csv").string();
    std::ofstream(chosen) << "earlier export";
    shell_->AnswerSaveDialog(chosen);
    ASSERT_EQ(Call("ShowSaveFileDialog", {"full.csv", ""})["filePath"], chosen);

    Json reply;
    bool limited = false;
    // The lowered limit, the ignored signal and the write all happen in the child. reply and
    // limited reach the test through the shared memory.
    RunInChildProcess([&] {
        rlimit small{};
        getrlimit(RLIMIT_FSIZE, &small);
        // Only the soft limit is lowered, to 4096 bytes, well under the 64 KiB written.
        small.rlim_cur = 4096;
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        limited = setrlimit(RLIMIT_FSIZE, &small) == 0;
        if (limited) reply = app_->WriteTextFile(chosen, std::string(64 * 1024, 'x'));
    });
    ASSERT_TRUE(limited);

    EXPECT_EQ(reply["errcode"], -1);
    // rfind from position 0 tests a prefix: the message must begin with "write <path>: ".
    EXPECT_EQ(reply.value("errmsg", "").rfind("write " + chosen + ": ", 0), 0u) << reply.dump();
    // The failed write left the chosen file's earlier content as it was.
    EXPECT_EQ(ReadFile(chosen), "earlier export");
    // No file with a .tmp extension may be left in the folder either.
    for (const auto& e : std::filesystem::directory_iterator(db_->dir())) {
        EXPECT_NE(e.path().extension(), ".tmp") << "temporary file left: " << e.path();
    }
}

TEST_F(Bridge, AddLogWritesAnErrorLineToTheLocalLog) {
    // A fresh id makes the marker unique, so the search finds only this test's line.
    std::string marker = "页面日志 " + util::NewUUID();
    EXPECT_EQ(Call("AddLog", {marker}), (Json{{"errcode", 0}}));
    // The log file that the logger names for the current moment.
    std::string log = ReadFile(services::LocalLogger().FileNameFor(std::chrono::system_clock::now()));
    auto at = log.find(marker);
    ASSERT_NE(at, std::string::npos);
    // Cuts out the line holding the marker, from just after the newline before it to the next one.
    // On the first line, rfind gives npos, and npos + 1 wraps to 0.
    std::string line = log.substr(log.rfind('\n', at) + 1);
    line = line.substr(0, line.find('\n'));
    // Each log line is a JSON object, and a page entry is logged at level error.
    EXPECT_EQ(Json::parse(line)["level"], "error");
}

TEST_F(Bridge, SessionAuthDataAndSelectors) {
    // Before sign-in, a lookup succeeds with null data.
    EXPECT_EQ(Call("GetAuthData"), (Json{{"errcode", 0}, {"data", nullptr}}));
    std::string session = SignIn();
    // The reload after the hand-over sent the new session.
    auto sent = remote_->Requests("/local/auth.get");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["headers"]["Zq-Session"], session);
    Json auth = Call("GetAuthData");
    EXPECT_EQ(auth["errcode"], 0);
    EXPECT_EQ(auth["data"]["userId"], wailsapp_test::kDemoUserId);
    // The request count is unchanged, so GetAuthData made no further request.
    EXPECT_EQ(remote_->Requests("/local/auth.get").size(), sent.size());  // served from the cache

    EXPECT_EQ(Call("ReloadAllCollectSelectors"), (Json{{"errcode", 0}}));
    // Scripts a failure with errcode 3. The page gets errcode -1 with the remote's errmsg.
    remote_->Script({{"path", "/collect_selectors.all"}, {"json", {{"errcode", 3}, {"errmsg", "版本过低"}}}});
    EXPECT_EQ(Call("ReloadAllCollectSelectors"), (Json{{"errcode", -1}, {"errmsg", "版本过低"}}));

    // An empty session clears the user.
    Call("SetZqSession", {""});
    EXPECT_EQ(Call("LocalApiCommonQueryList", {"goods_task.list", Json::object()}),
              (Json{{"errcode", -1}, {"errmsg", kNoUser}}));

    // A session whose data cannot be loaded: the hand-over says nothing, the lookup reports it.
    remote_->Script({{"path", "/local/auth.get"}, {"times", 2}, {"json", {{"errcode", 7}, {"errmsg", "服务维护中"}}}});
    // Scripted for two auth requests. SetZqSession still returns null, and only the later lookup
    // reports the failure.
    EXPECT_TRUE(Call("SetZqSession", {remote_->NewSession()}).is_null());
    EXPECT_EQ(Call("GetAuthData"), (Json{{"errcode", -1}, {"errmsg", "服务维护中"}}));
    // ApiUrlBase replies with the remote's base URL as a bare text.
    EXPECT_EQ(Call("ApiUrlBase"), remote_->BaseUrl());
}

TEST_F(Bridge, CollectorServerControl) {
    // A port another program holds: the start answers at once.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    // With IPV6_V6ONLY off, the socket holds the port for IPv4 as well.
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    // The zeroed port lets the system choose a free one, which getsockname reads back below.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin6_port);
    // While the port is held, the start fails at once with the bind error.
    Json refused = Call("StartHttpServer", {port});
    EXPECT_EQ(refused["errcode"], -1);
    EXPECT_NE(refused["errmsg"].get<std::string>().find("bind: address already in use"), std::string::npos);
    EXPECT_EQ(Call("IsHttpServerRunning"), false);

    // The port is free again: the call stays open while the server serves.
    close(fd);
    // The start call does not return while the server runs, so it is made asynchronously.
    auto serving = shell_->CallAsync("StartHttpServer", {port});
    ASSERT_TRUE(wailsapp_test::WaitUntil([&] { return Call("IsHttpServerRunning") == true; }));
    // A zero-length wait times out, showing that the start call is still open.
    EXPECT_EQ(serving.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(Call("StopHttpServer"), (Json{{"errcode", 0}}));
    auto ended = serving.get();
    ASSERT_TRUE(ended);
    // After the stop, the start call ends with errcode -1 and the server-closed text.
    EXPECT_EQ(*ended, (Json{{"errcode", -1}, {"errmsg", "http: Server closed"}}));
    EXPECT_EQ(Call("IsHttpServerRunning"), false);
}

TEST_F(Bridge, DatabaseRepairAndCompaction) {
    auto db = dbutil::OpenLocalDB();
    ASSERT_TRUE(db);
    // Each helper takes its own pooled connection for a single statement.
    auto count = [&](const std::string& sql) {
        auto conn = (*db)->Acquire();
        EXPECT_TRUE(conn);
        auto n = dbutil::QueryInt(*conn, sql);
        EXPECT_TRUE(n) << (n ? "" : n.error().message);
        return n ? *n : -1;
    };
    auto exec = [&](const std::string& sql) {
        auto conn = (*db)->Acquire();
        ASSERT_TRUE(conn);
        auto st = conn->Exec(sql);
        ASSERT_TRUE(st) << st.error().message;
    };
    // Counts goods_task in the schema: 1 if the table exists, 0 if not.
    const std::string tables = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'goods_task'";

    // The repair recreates a table that went missing.
    exec("DROP TABLE goods_task");
    ASSERT_EQ(count(tables), 0);
    EXPECT_EQ(Call("DbInit"), (Json{{"errcode", 0}}));
    EXPECT_EQ(count(tables), 1);

    // The compaction rewrites the file without the pages that a dropped table left free.
    exec("CREATE TABLE scratch (v TEXT)");
    // 200 rows of 4000 hex characters each fill many pages, which the drop below turns into free
    // pages.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
         "INSERT INTO scratch SELECT hex(randomblob(2000)) FROM n");
    exec("DROP TABLE scratch");
    ASSERT_GT(count("PRAGMA freelist_count"), 0);
    EXPECT_EQ(Call("DbVacuum"), (Json{{"errcode", 0}}));
    EXPECT_EQ(count("PRAGMA freelist_count"), 0);

    // A database file that cannot be opened.
    dbutil::SetLocalDBPathForTesting((db_->dir() / "missing" / "quillane.db").string());
    EXPECT_EQ(Call("DbInit")["errcode"], -1);
    EXPECT_EQ(Call("DbVacuum")["errcode"], -1);
}

}  // namespace
