#pragma once
// The page's side of the bridge and the rules both shells share: the script that gives the page
// `window.App` and `window.runtime`, the messages it sends, the call of a bound method, and which
// addresses the page may show or hand to the external browser.

#include <string>
#include <string_view>

#include "shell/options.h"
#include "util/error.h"
#include "util/json.h"

namespace shell {

// The script message channel the page script posts to.
inline constexpr char kMessageChannel[] = "quillbridge";
// The origin of the embedded page; only its pages reach the bridge.
inline constexpr char kAppOrigin[] = "app://localhost";

// The script injected at document start into pages of the app origin. Each bound method becomes
// `window.App.<name>(...args)`, returning a Promise of its JSON result that is rejected with the error
// text; `window.runtime` offers EventsOn, EventsOff, EventsEmit, BrowserOpenURL and Quit.
std::string PageScript(const MethodTable& methods);

// The body of the function that hands one event to the page's listeners; it reads its arguments
// `name` (text) and `data` (JSON text of the argument list), so event data never becomes script.
extern const char kDeliverEventBody[];

struct PageMessage {
    enum class Kind { kInvalid, kCall, kEvent, kOpenUrl, kQuit };
    Kind kind = Kind::kInvalid;
    std::string name;                       // method or event name
    util::Json args = util::Json::array();  // call arguments or event data
    std::string url;
};

// Reads one message of the page script; anything malformed gives kInvalid.
PageMessage ParsePageMessage(std::string_view text);

// Runs a bound method; an unknown name or a method that throws gives an error text.
util::Result<util::Json> InvokeMethod(const MethodTable& methods, const std::string& name, const util::Json& args);

// JSON text for the page: invalid UTF-8 in texts is replaced rather than failing the whole reply;
// pre-serialized JSON (PreSerializedJson) is written in place as it stands.
std::string ToPageJson(const util::Json& value);

// Whether a page address belongs to the embedded page's origin (app://localhost, nothing else).
bool IsAppUri(std::string_view uri);
// Whether an address may be handed to the external browser: http or https with a host.
bool IsExternalLink(std::string_view url);

// Content type of an embedded file, by its extension.
const char* MimeTypeForPath(std::string_view path);

}  // namespace shell
