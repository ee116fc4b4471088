// The methods the page reaches as window.App.<name>(...), with their arguments in the page's order.

#include "shell/bind.h"
#include "wailsapp/app.h"

namespace wailsapp {

// Each entry pairs the exact name the page calls with a member function bound to this App, so
// every callable in the returned table refers to this object and a method is reachable from the
// page only once it has a line here.
shell::MethodTable App::BridgeMethods() {
    shell::MethodTable m;
    // The key is all the page sees and is independent of the C++ member's name: changing a key
    // compiles fine yet breaks every page call that still uses the old name.
    m["AS102CFText"] = shell::Bind(this, &App::AS102CFText);
    m["AddLog"] = shell::Bind(this, &App::AddLog);
    m["ApiUrlBase"] = shell::Bind(this, &App::ApiUrlBase);
    m["DbInit"] = shell::Bind(this, &App::DbInit);
    m["DbVacuum"] = shell::Bind(this, &App::DbVacuum);
    m["DouYinCFText"] = shell::Bind(this, &App::DouYinCFText);
    m["ExecSearchTaskEnqueue"] = shell::Bind(this, &App::ExecSearchTaskEnqueue);
    m["ExecSearchTaskQueueDatas"] = shell::Bind(this, &App::ExecSearchTaskQueueDatas);
    m["ExecSearchTaskQueueRemove"] = shell::Bind(this, &App::ExecSearchTaskQueueRemove);
    m["ExecTaskQueueSum"] = shell::Bind(this, &App::ExecTaskQueueSum);
    m["GetAppInfo"] = shell::Bind(this, &App::GetAppInfo);
    m["GetAuthData"] = shell::Bind(this, &App::GetAuthData);
    m["IsHttpServerRunning"] = shell::Bind(this, &App::IsHttpServerRunning);
    m["LocalApiAdd"] = shell::Bind(this, &App::LocalApiAdd);
    m["LocalApiClear"] = shell::Bind(this, &App::LocalApiClear);
    m["LocalApiCommonQueryList"] = shell::Bind(this, &App::LocalApiCommonQueryList);
    m["LocalApiDel"] = shell::Bind(this, &App::LocalApiDel);
    m["LocalApiGet"] = shell::Bind(this, &App::LocalApiGet);
    m["LocalApiPatchGet"] = shell::Bind(this, &App::LocalApiPatchGet);
    m["LocalApiSet"] = shell::Bind(this, &App::LocalApiSet);
    m["ReloadAllCollectSelectors"] = shell::Bind(this, &App::ReloadAllCollectSelectors);
    m["SetZqSession"] = shell::Bind(this, &App::SetZqSession);
    m["ShowConfirmDialog"] = shell::Bind(this, &App::ShowConfirmDialog);
    m["ShowSaveFileDialog"] = shell::Bind(this, &App::ShowSaveFileDialog);
    m["StartHttpServer"] = shell::Bind(this, &App::StartHttpServer);
    m["StopHttpServer"] = shell::Bind(this, &App::StopHttpServer);
    m["WriteTextFile"] = shell::Bind(this, &App::WriteTextFile);
    // A fresh table is built on each call, so an entry added above takes effect for whoever calls
    // BridgeMethods next.
    return m;
}

}  // namespace wailsapp
