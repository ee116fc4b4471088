// The bridge methods of the application object: the local API dispatchers, which pick a service
// operation by its api string, and the other methods the page calls.

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <string_view>

#include "common/dbutil/local_db.h"
#include "httpsrv/server.h"
#include "services/comment_task.h"
#include "services/font_text.h"
#include "services/goods_result.h"
#include "services/goods_task.h"
#include "services/item_result.h"
#include "services/local_log.h"
#include "services/remote_client.h"
#include "services/sku_task.h"
#include "shell/bind.h"
#include "wailsapp/app.h"
#include "wailsapp/app_info.h"
#include "wailsapp/reply.h"
#include "wailsapp/text_file.h"

namespace wailsapp {

namespace {

using services::ServiceReply;
using util::Json;

// Default title and the two button labels of ShowConfirmDialog; the OK label is also one of the
// answers it counts as a yes.
constexpr char kConfirmTitle[] = "确认信息";
constexpr char kConfirmCancel[] = "取消";
constexpr char kConfirmOk[] = "确定";

using ListService = ServiceReply (*)(const std::string& user_id, const std::string& api, const Json& request);
using IdService = ServiceReply (*)(const std::string& user_id, const std::string& api, const std::string& id);
using AddService = ServiceReply (*)(const std::string& user_id, const std::string& api,
                                    const std::vector<std::string>& fields, const Json& data, bool return_data);
using SetService = ServiceReply (*)(const std::string& user_id, const std::string& api, const std::string& id,
                                    const std::vector<std::string>& fields, const Json& data, bool return_data);
using IdListService = ServiceReply (*)(const std::string& user_id, const std::string& api,
                                       const std::vector<std::string>& ids);
using ClearService = util::Status (*)(const std::string& task_id);

// Each dispatcher knows only its own api strings, matched exactly.
const std::map<std::string, ListService, std::less<>> kListServices = {
    {"goods_task.list", services::LocalApiCommonQueryListGoodsTask},
    {"task_result_goods.list", services::LocalApiCommonQueryListTaskResultGoods},
    {"task_result_goods_sku.list", services::LocalApiCommonQueryListTaskResultGoodsSku},
    {"sku_task.list", services::LocalApiCommonQueryListSkuTask},
    {"sku_task_result.list", services::LocalApiCommonQueryListSkuTaskResult},
    {"comment_task.list", services::LocalApiCommonQueryListCommentTask},
    {"comment_task_result.list", services::LocalApiCommonQueryListCommentTaskResult},
};
// The std::less<> comparator lets find look up by any string-like key without building a temporary
// std::string; each key is a whole api string, so a prefix or a different case finds nothing.
const std::map<std::string, IdService, std::less<>> kGetServices = {
    {"goods_task.get", services::LocalApiGetGoodsTask},
    {"sku_task.get", services::LocalApiGetSkuTask},
    {"comment_task.get", services::LocalApiGetCommentTask},
};
const std::map<std::string, AddService, std::less<>> kAddServices = {
    {"goods_task.add", services::LocalApiAddGoodsTask},
    {"sku_task.add", services::LocalApiAddSkuTask},
    {"comment_task.add", services::LocalApiAddCommentTask},
};
const std::map<std::string, SetService, std::less<>> kSetServices = {
    {"goods_task.set", services::LocalApiSetGoodsTask},
    {"sku_task.set", services::LocalApiSetSkuTask},
    {"comment_task.set", services::LocalApiSetCommentTask},
};
// Single-id deletions; LocalApiDel consults them only after the api string is missing from
// kDelListServices.
const std::map<std::string, IdService, std::less<>> kDelServices = {
    {"goods_task.del", services::LocalApiDelGoodsTask},
    {"sku_task.del", services::LocalApiDelSkuTask},
    {"comment_task.del", services::LocalApiDelCommentTask},
};
// Deletions that take a list of ids instead of one.
const std::map<std::string, IdListService, std::less<>> kDelListServices = {
    {"task_result_goods.del_sku", services::LocalApiTaskResultGoodsDelSku},
};
// Clears take neither a user nor the api string and report only a Status, so they bypass Dispatch
// and FromService.
const std::map<std::string, ClearService, std::less<>> kClearServices = {
    {"task_result.clear", services::LocalTaskResultClear},
    {"sku_task_result.clear", services::LocalSkuTaskResultClear},
    {"comment_task_result.clear", services::LocalCommentTaskResultClear},
};
// The only api string LocalApiPatchGet answers; any other gets Unmatched.
constexpr std::string_view kSkuStatePatchGet = "task_result_goods.sku_state.patch_get";

// An api string that no row matches: nothing runs, and that is no error.
Json Unmatched() {
    // Both keys are set to null rather than left out, so the reply has the same shape as a
    // successful service call; LocalApiClear also replies this way on success.
    Json reply = ReplyOk();
    reply["data"] = nullptr;
    reply["extra"] = nullptr;
    return reply;
}

Json FromService(ServiceReply&& result) {
    // A failed service gives only errcode -1 and its message, with no data or extra keys.
    if (!result) return ReplyFailed(result.error().message);
    Json reply = ReplyOk();
    // Rows already written as JSON text go to the page as they are, not through a tree again.
    reply["data"] =
        result->data_json.empty() ? std::move(result->data) : shell::PreSerializedJson(std::move(result->data_json));
    reply["extra"] = std::move(result->extra);
    return reply;
}

Json FromStatus(const util::Status& status) {
    // Used by bridge calls whose only outcome is success or failure: neither path sets a data key.
    return status ? ReplyOk() : ReplyFailed(status.error().message);
}

// Looks up the api string's service and runs it for the signed-in user; no user, no service.
template <class Map, class Run>
Json Dispatch(const Map& table, const std::string& api, Run run) {
    // The user is looked up before the table, so with a failing lookup even an unknown api string
    // replies errcode -1, not Unmatched; the service gets the user id, and the call's own
    // arguments come in through run.
    auto user = services::GetUserId(true);
    if (!user) return ReplyFailed(user.error().message);
    auto it = table.find(api);
    if (it == table.end()) return Unmatched();
    return FromService(run(it->second, *user));
}

std::string Lower(std::string text) {
    // Each char goes through unsigned char so std::tolower stays defined for bytes above 127, such
    // as the UTF-8 bytes of a button label.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

Json App::LocalApiCommonQueryList(const std::string& api, const Json& request) {
    // The lambda holds the call's own arguments by reference; Dispatch runs it before returning,
    // and it passes the same api string on to the service.
    return Dispatch(kListServices, api, [&](ListService s, const std::string& user) { return s(user, api, request); });
}

Json App::LocalApiGet(const std::string& api, const std::string& id) {
    return Dispatch(kGetServices, api, [&](IdService s, const std::string& user) { return s(user, api, id); });
}

Json App::LocalApiAdd(const std::string& api, const std::vector<std::string>& fields, const Json& data,
                      bool return_data) {
    return Dispatch(kAddServices, api,
                    [&](AddService s, const std::string& user) { return s(user, api, fields, data, return_data); });
}

Json App::LocalApiSet(const std::string& api, const std::string& id, const std::vector<std::string>& fields,
                      const Json& data, bool return_data) {
    return Dispatch(kSetServices, api,
                    [&](SetService s, const std::string& user) { return s(user, api, id, fields, data, return_data); });
}

util::Result<Json> App::LocalApiDel(const std::string& api, const Json& id) {
    // A list-taking api is recognised before the argument is read, so the same JSON id is read as
    // a list of strings here and as text below; a wrongly shaped id returns the read error itself
    // instead of a reply object.
    if (kDelListServices.contains(api)) {
        auto ids = shell::ReadArgument<std::vector<std::string>>(id, 1);
        if (!ids) return std::unexpected(ids.error());
        return Dispatch(kDelListServices, api,
                        [&](IdListService s, const std::string& user) { return s(user, api, *ids); });
    }
    // Any api not in the list table, unknown ones included, must bring a text id: e.g. "foo.del"
    // with an array id fails here instead of reaching Unmatched.
    auto text = shell::ReadArgument<std::string>(id, 1);
    if (!text) return std::unexpected(text.error());
    return Dispatch(kDelServices, api, [&](IdService s, const std::string& user) { return s(user, api, *text); });
}

// The clears act on the task id alone, so they need no signed-in user.
Json App::LocalApiClear(const std::string& api, const std::string& task_id) {
    auto it = kClearServices.find(api);
    if (it == kClearServices.end()) return Unmatched();
    // A failing clear replies errcode -1 with its message; a successful one gives the null data
    // and extra of Unmatched.
    auto st = it->second(task_id);
    if (!st) return ReplyFailed(st.error().message);
    return Unmatched();  // success: data and extra are null
}

Json App::LocalApiPatchGet(const std::string& api, const std::vector<std::string>& ids) {
    auto user = services::GetUserId(true);
    if (!user) return ReplyFailed(user.error().message);
    // Same order as Dispatch: a failed user lookup wins over an unmatched api string.
    if (api != kSkuStatePatchGet) return Unmatched();
    auto states = services::LocalApiTaskResultGoodsSkuStatePatchGet(*user, api, ids);
    if (!states) return ReplyFailed(states.error().message);
    Json reply = ReplyOk();
    reply["data"] = *states;
    reply["extra"] = nullptr;
    return reply;
}

Json App::GetAppInfo() {
    // A plain object without errcode, unlike the other replies.
    return Json{{"appVersion", kAppVersion}, {"appName", kAppName}};
}

Json App::StartHttpServer(int64_t port) {
    // Built by appending: g++ 12 warns (falsely) about ":" + std::to_string(...).
    std::string address = ":";
    // E.g. port 8080 gives ":8080", an address with an empty host part; the reply comes only once
    // the server has stopped.
    address += std::to_string(port);
    return FromStatus(httpsrv::StartServer(address));
}

Json App::StopHttpServer() {
    return FromStatus(httpsrv::StopServer());
}

bool App::IsHttpServerRunning() {
    return httpsrv::IsServerRunning();
}

Json App::DbInit() {
    // Runs the same initialisation Startup does, but returns its outcome to the page instead of
    // writing a console line.
    return FromStatus(dbutil::InitLocalDB());
}

Json App::DbVacuum() {
    return FromStatus(dbutil::LocalDbVacuum());
}

Json App::GetAuthData() {
    // The freshly reloaded auth data goes under data; a failed reload gives no data key.
    auto data = services::ReloadAuthData(false);
    if (!data) return ReplyFailed(data.error().message);
    Json reply = ReplyOk();
    reply["data"] = *data;
    return reply;
}

Json App::ShowSaveFileDialog(const std::string& default_filename, const std::string& title) {
    shell::ContextPtr context = Context();
    shell::SaveDialogOptions options;
    options.title = title;
    options.default_filename = default_filename;
    // Before Startup there is no context, and the call fails with "no window" without opening a
    // dialog.
    auto path = context ? context->SaveFileDialog(options) : util::Result<std::string>(util::Fail("no window"));
    if (!path) {
        Json reply = ReplyFailed(path.error().message);
        // filePath is set on failure too, as an empty text.
        reply["filePath"] = "";
        return reply;
    }
    // An empty path is not recorded, so WriteTextFile refuses an empty path even after a dialog
    // returned one.
    if (!path->empty()) {
        std::lock_guard lock(saved_paths_lock);
        // Recorded paths are never removed: one chosen path may be written any number of times for
        // the object's lifetime.
        saved_paths.insert(*path);
    }
    Json reply = ReplyOk();
    reply["filePath"] = *path;
    return reply;
}

Json App::ShowConfirmDialog(const std::string& message, const std::string& title) {
    shell::ContextPtr context = Context();
    shell::MessageDialogOptions options;
    options.type = shell::DialogType::kQuestion;
    options.title = title.empty() ? kConfirmTitle : title;
    options.message = message;
    options.buttons = {kConfirmCancel, kConfirmOk};
    options.default_button = kConfirmOk;
    options.cancel_button = kConfirmCancel;
    auto answer = context ? context->MessageDialog(options) : util::Result<std::string>(util::Fail("no window"));
    if (!answer) {
        Json reply = ReplyFailed(answer.error().message);
        reply["data"] = false;
        return reply;
    }
    // The shell's answer is lower-cased first, so e.g. "Yes" or "OK" count as a yes.
    std::string pressed = Lower(*answer);
    Json reply = ReplyOk();
    // Any other answer, the cancel label included, gives data false with errcode 0.
    reply["data"] = pressed == kConfirmOk || pressed == "yes" || pressed == "ok";
    return reply;
}

// The page may only write where the user chose to save, never to a path of its own making.
Json App::WriteTextFile(const std::string& path, const std::string& content) {
    {
        std::lock_guard lock(saved_paths_lock);
        // The match is on the exact text: another spelling of the same file, such as one with "./"
        // or a doubled slash, is refused.
        if (!saved_paths.contains(path)) return ReplyFailed(kWriteNotChosen);
    }
    return FromStatus(ReplaceFileContent(path, content));
}

Json App::AddLog(const std::string& text) {
    // Every page text is logged at error level, and the reply is always success.
    services::LocalLogger().Error(text);
    return ReplyOk();
}

std::string App::AS102CFText(const std::string& text) {
    return services::AS102CFText(text);
}

std::string App::DouYinCFText(const std::string& text) {
    return services::DouYinCFText(text);
}

std::string App::ApiUrlBase() {
    return services::RemoteBaseUrl();
}

// The session is stored first, so that the reload already sends it; the reload's outcome is left for the
// next user lookup to notice.
void App::SetZqSession(const std::string& session) {
    services::SetZqSession(session);
    (void)services::ReloadAuthData(true);
}

Json App::ReloadAllCollectSelectors() {
    // Only success or failure comes back; the reloaded selectors are not sent to the page.
    auto selectors = services::ReloadAllCollectSelectors(true);
    return selectors ? ReplyOk() : ReplyFailed(selectors.error().message);
}

}  // namespace wailsapp
