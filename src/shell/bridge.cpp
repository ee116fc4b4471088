/*
 * Carries the page's side of the bridge: a template gets the bound method names spliced in to form
 * the page script, and the messages that script posts as JSON text with a "t" field are read into
 * PageMessage values. A call's name and args fit InvokeMethod, whose result ToPageJson turns back
 * into text; tagged pre-serialized values are spliced in as they stand. Address checks and content
 * types are pure functions of their input, and the file keeps no state between calls.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "shell/bind.h"

namespace shell {
namespace {

// The page script. __METHODS__ is replaced by the JSON list of bound method names.
constexpr char kPageScriptTemplate[] = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.quillbridge;
  if (!channel || window.runtime) return;
  const send = (message) => channel.postMessage(JSON.stringify(message));
  const errorText = (error) =>
    typeof error === 'string' ? error : error && error.message ? String(error.message) : String(error);
  const listeners = new Map();

  const app = {};
  for (const name of __METHODS__) {
    app[name] = (...args) =>
      send({ t: 'call', method: name, args }).then(
        (text) => JSON.parse(text),
        (error) => Promise.reject(errorText(error)),
      );
  }

  const runtime = {
    EventsOn(name, callback) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(callback);
      return () => {
        const list = listeners.get(name);
        if (!list) return;
        const i = list.indexOf(callback);
        if (i >= 0) list.splice(i, 1);
        if (list.length === 0) listeners.delete(name);
      };
    },
    EventsOff(name, ...more) {
      for (const n of [name, ...more]) listeners.delete(n);
    },
    EventsEmit(name, ...data) {
      send({ t: 'event', name: String(name), data });
    },
    BrowserOpenURL(url) {
      send({ t: 'open', url: String(url) });
    },
    Quit() {
      send({ t: 'quit' });
    },
  };
  Object.defineProperty(runtime, '__deliver', {
    value(name, data) {
      for (const callback of [...(listeners.get(name) || [])]) {
        try {
          callback(...data);
        } catch (e) {
          console.error(e);
        }
      }
    },
  });

  Object.defineProperty(window, 'App', { value: Object.freeze(app) });
  Object.defineProperty(window, 'runtime', { value: Object.freeze(runtime) });
})();
)JS";

// The bytes go through unsigned char, so bytes above 0x7F never reach tolower as negative values;
// scheme and extension matching rely on this to ignore case.
std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Searches the whole tree and stops at the first tagged binary value; a binary value without the
// tag counts as nothing to splice.
bool HasPreSerialized(const util::Json& v) {
    if (v.is_binary()) return PreSerializedText(v).has_value();
    if (v.is_object() || v.is_array())
        for (const auto& e : v)
            if (HasPreSerialized(e)) return true;
    return false;
}

// Writes a value as ToPageJson does, with pre-serialized JSON text put in place as it stands.
void WritePageJson(const util::Json& v, std::string& out) {
    // The tagged text is appended unchanged, with no parsing or escaping.
    if (auto text = PreSerializedText(v)) {
        out += *text;
        return;
    }
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : v.items()) {
            if (!first) out += ',';
            first = false;
            // Each key is dumped as a JSON string, so quotes and control characters are escaped,
            // and invalid UTF-8 is replaced just as in the plain dump.
            out += util::Json(key).dump(-1, ' ', false, util::Json::error_handler_t::replace);
            out += ':';
            WritePageJson(value, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            WritePageJson(e, out);
        }
        out += ']';
    } else {
        // Scalars, and binary values that lack the tag, are written by the library's own dump.
        out += v.dump(-1, ' ', false, util::Json::error_handler_t::replace);
    }
}

bool EndsWith(std::string_view s, std::string_view tail) {
    // If the tail is longer than s, the size check returns false before the subtraction could wrap
    // around.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The guard makes delivery do nothing on a page where the page script did not run. Because data is
// parsed as JSON, event values arrive as values and are never evaluated.
const char kDeliverEventBody[] =
    "if (window.runtime && window.runtime.__deliver) window.runtime.__deliver(name, JSON.parse(data));";

std::string PageScript(const MethodTable& methods) {
    util::Json names = util::Json::array();
    // The names go in the table's iteration order, and the dumped list replaces the one
    // placeholder in the template.
    for (const auto& [name, method] : methods) names.push_back(name);
    std::string script = kPageScriptTemplate;
    const std::string placeholder = "__METHODS__";
    // ensure_ascii: the list is a plain JSON literal whatever the names hold.
    script.replace(script.find(placeholder), placeholder.size(), names.dump(-1, ' ', true));
    return script;
}

// Every early return leaves kind as kInvalid, with an empty name and url and args as an empty
// array.
PageMessage ParsePageMessage(std::string_view text) {
    PageMessage msg;
    // Arguments nested deeper than any call needs are refused before they are parsed: copying or
    // writing such a value recurses once per level and would overflow the stack.
    if (!util::CheckJsonDepth(text)) return msg;
    // With no callback and exceptions turned off, malformed text gives a discarded value instead
    // of throwing.
    util::Json j = util::Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return msg;
    auto kind = j.find("t");
    if (kind == j.end() || !kind->is_string()) return msg;
    // The pointer refers into j and is used only inside this function. A key whose value is not a
    // string counts as missing.
    auto text_of = [&](const char* key) -> const util::Json* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? &*it : nullptr;
    };
    // A missing or non-array args or data gives an empty list, so {"t":"call","method":"Load"}
    // reads as a call with zero arguments.
    auto list_of = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_array() ? *it : util::Json::array();
    };
    const std::string& t = kind->get_ref<const std::string&>();
    // A call or event without a string name, an open without a string url, or any unknown t stays
    // kInvalid; quit needs no other field.
    if (t == "call") {
        if (auto* m = text_of("method")) {
            msg.kind = PageMessage::Kind::kCall;
            msg.name = m->get<std::string>();
            msg.args = list_of("args");
        }
    } else if (t == "event") {
        if (auto* n = text_of("name")) {
            msg.kind = PageMessage::Kind::kEvent;
            msg.name = n->get<std::string>();
            msg.args = list_of("data");
        }
    } else if (t == "open") {
        if (auto* u = text_of("url")) {
            msg.kind = PageMessage::Kind::kOpenUrl;
            msg.url = u->get<std::string>();
        }
    } else if (t == "quit") {
        msg.kind = PageMessage::Kind::kQuit;
    }
    return msg;
}

util::Result<util::Json> InvokeMethod(const MethodTable& methods, const std::string& name, const util::Json& args) {
    auto it = methods.find(name);
    // A name missing from the table and a table entry holding an empty function both give "unknown
    // method: <name>".
    if (it == methods.end() || !it->second) return util::Fail("unknown method: " + name);
    try {
        // Argument count and type errors from the bound method pass through unchanged. Only
        // exceptions derived from std::exception are turned into "<name>: <what>".
        return it->second(args);
    } catch (const std::exception& e) {
        return util::Fail(name + ": " + e.what());
    }
}

std::string ToPageJson(const util::Json& value) {
    // When nothing needs splicing, a single library dump does the whole job, and WritePageJson is
    // kept for results that carry tagged text.
    if (!HasPreSerialized(value)) return value.dump(-1, ' ', false, util::Json::error_handler_t::replace);
    std::string out;
    WritePageJson(value, out);
    return out;
}

bool IsAppUri(std::string_view uri) {
    std::string_view origin = kAppOrigin;
    // When uri is shorter than the origin, substr clamps, so the comparison simply fails.
    if (uri.substr(0, origin.size()) != origin) return false;
    std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool IsExternalLink(std::string_view url) {
    std::string lower = Lower(url.substr(0, 8));
    std::size_t scheme_len = 0;
    if (lower.rfind("https://", 0) == 0) {
        scheme_len = 8;
    } else if (lower.rfind("http://", 0) == 0) {
        scheme_len = 7;
    } else {
        return false;
    }
    std::string_view rest = url.substr(scheme_len);
    std::size_t host_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, host_end);
    if (authority.empty() || authority.front() == ':' || authority.front() == '@') return false;
    // Control characters or spaces have no place in an address handed to another program.
    return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

const char* MimeTypeForPath(std::string_view path) {
    // Entries are matched as case-insensitive suffixes, and the first match wins; none of the
    // suffixes overlaps another.
    static constexpr std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".txt", "text/plain"},
    };
    std::string lower = Lower(path);
    for (const auto& [ext, type] : kTypes) {
        if (EndsWith(lower, ext)) return type;
    }
    // A path with no listed extension, including an empty path, gets the generic binary type.
    return "application/octet-stream";
}

}  // namespace shell
