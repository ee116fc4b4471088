#pragma once
// One HTTP request to the remote service, with the JSON reply envelope check ("errcode"/"errmsg").
// Every call builds its own libcurl handle, so calls from several threads never share state.

#include <map>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace httpbase {

// Request headers by name; names are sent in their canonical capitalisation ("zq-session" → "Zq-Session").
using HttpHeaders = std::map<std::string, std::string>;

// A request body that is already bytes: sent unchanged instead of being JSON-encoded.
struct HttpBytes {
    std::string data;
};

// The options of one request.
struct HttpRequestParam {
    std::string Url;               // the full request URL (http or https)
    std::string Method;            // the HTTP method
    std::string Body;              // sent unchanged; empty means no body
    bool RawReply = false;         // return the reply body without decoding
    int Timeout = 0;               // seconds for the whole request; 0 or less means 30
    HttpHeaders Headers;           // request headers
    bool JsonContentType = false;  // send "Content-Type: application/json"
    bool ParseJson = false;        // decode the reply body as JSON
    bool CheckErrcode = false;     // check the decoded reply's envelope
};

// What a request gives back: the reply body (also beside a decoding or envelope error), the decoded
// reply object (only on full success with ParseJson), and the call's error.
struct HttpReply {
    std::string body;
    std::optional<util::Json> object;
    util::Status status;

    bool ok() const { return status.has_value(); }
    // The error's text; only when !ok().
    const std::string& error() const { return status.error().message; }
};

// Sends one request as the options say. Redirects are never followed and TLS certificate and host
// checks stay on; the reply's HTTP status is not examined.
HttpReply HttpRequest(const HttpRequestParam& param);

// POSTs a JSON payload (null when none) with the given headers, "Content-Type: application/json" and a
// 30-second limit, decodes the reply and checks its envelope. The call the rest of the program makes.
HttpReply HttpJsonPostBase(const std::string& url, const util::Json& payload, const HttpHeaders& headers = {});
// The same with a body that is already bytes, sent unchanged.
HttpReply HttpJsonPostBase(const std::string& url, const HttpBytes& body, const HttpHeaders& headers = {});

// The reply envelope check: an earlier error is returned unchanged; with the check on, a value that is
// no JSON object fails with "返回的数据不是map格式", and an "errcode" whose text form is not "0" fails
// with the text of "errmsg" (or "未知错误" when it is absent).
util::Status HttpJsonCheckError(const util::Json& value, const util::Status& earlier, bool check);

// Ends every request in flight at once and fails every later one, with libcurl's "aborted by an
// application callback" error: called when the program shuts down, so that no thread stays in a remote
// request while the process ends. Process-wide and lasting; RequestsAborted() tells whether it was called.
void AbortAllRequests();
bool RequestsAborted();
// Lets requests go out again after AbortAllRequests (tests that go on after a shutdown).
void ResumeRequests();

// The canonical form of a header name: the first letter and every letter after a hyphen upper case,
// the rest lower case. A name holding characters outside the token set is returned unchanged.
std::string CanonicalHeaderName(const std::string& name);

}  // namespace httpbase
