// A stand-in for the browser collector (the browser extension), for tests and for trying the program
// out: it connects to the program's "/wslocal", asks "apiinfo", reports "taskcount-", and answers each
// page request with run states and batches of fixed rows. See README.md ("The fake collector").
//
//   fake_collector [--port N] [--host IP] [--origin ORIGIN] [--goods-rows N] [--sku-rows N]
//                  [--comment-rows N] [--no-close-tab] [--bad-payload] [--stall-after N]
//                  [--disconnect-after N] [--exit-after N] [--connect-wait SECONDS] [--busy N]
//                  [--exit-on-stdin-eof] [--help]

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <thread>

#include "fakes/collector/ws_client.h"
#include "session_key.h"
#include "util/json.h"

namespace {

using util::Json;

// Sent with every goods batch as the page's cookie and user agent.
constexpr const char* kCookie = "fake_collector_cookie=1";
constexpr const char* kUserAgent = "QuillaneFakeCollector/1.0";

// Defaults match kUsage. A zero stall_after, disconnect_after or exit_after means the behaviour is
// off.
struct Options {
    std::string host = "127.0.0.1";
    int port = 8899;
    std::string origin = "chrome-extension://quillanefakecollector";
    int goods_rows = 3;
    int sku_rows = 2;
    int comment_rows = 3;
    bool close_tab = true;
    bool bad_payload = false;
    int stall_after = 0;
    int disconnect_after = 0;
    int exit_after = 0;
    int connect_wait = 30;
    int busy = -1;  // >= 0: the running-task count reported, whatever is held
    bool exit_on_stdin_eof = false;
};

// Each line is flushed at once, so a process reading this output through a pipe sees every event
// as it happens.
void Say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

constexpr const char* kUsage =
    "usage: fake_collector [--port N] [--host IP] [--origin ORIGIN] [--goods-rows N] [--sku-rows N]\n"
    "                      [--comment-rows N] [--no-close-tab] [--bad-payload] [--stall-after N]\n"
    "                      [--disconnect-after N] [--exit-after N] [--connect-wait SECONDS] [--busy N]\n"
    "                      [--exit-on-stdin-eof] [--help]\n"
    "  --port N                the collector server's port (default 8899)\n"
    "  --host IP               its address (default 127.0.0.1)\n"
    "  --origin ORIGIN         the handshake's Origin (default chrome-extension://quillanefakecollector)\n"
    "  --goods-rows N          goods rows per page (default 3)\n"
    "  --sku-rows N            SKU rows per batch (default 2)\n"
    "  --comment-rows N        review rows per batch (default 3)\n"
    "  --no-close-tab          closeTab false in every batch\n"
    "  --bad-payload           the first batch is not JSON\n"
    "  --stall-after N         stop reading and sending after the N-th batch, connection kept open\n"
    "  --disconnect-after N    drop the connection right after the N-th batch and exit 0\n"
    "  --exit-after N          close the connection and exit 0 after N page requests\n"
    "  --connect-wait SECONDS  how long to retry the connection (default 30), then exit 1\n"
    "  --busy N                always report taskcount-N\n"
    "  --exit-on-stdin-eof     end when standard input closes\n"
    "  --help                  print this and exit\n";

// Exits with status 2 for any bad command line, after printing the reason and the usage text.
[[noreturn]] void Usage(const std::string& why) {
    std::fprintf(stderr, "fake_collector: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

// Options are read left to right, and a repeated option overrides the earlier value.
Options ParseOptions(int argc, char** argv) {
    Options o;
    // Advances i past the value. The whole value must be a decimal number within [min, max], so
    // "--port 0" and "--goods-rows 5x" both end in Usage.
    auto number = [&](int& i, int min, int max) {
        if (i + 1 >= argc) Usage(std::string(argv[i]) + " needs a value");
        char* end = nullptr;
        long v = std::strtol(argv[++i], &end, 10);
        if (*end != '\0' || v < min || v > max) Usage(std::string(argv[i - 1]) + ": bad number " + argv[i]);
        return static_cast<int>(v);
    };
    auto text = [&](int& i) {
        if (i + 1 >= argc) Usage(std::string(argv[i]) + " needs a value");
        return std::string(argv[++i]);
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port")
            o.port = number(i, 1, 65535);
        else if (a == "--host")
            o.host = text(i);
        else if (a == "--origin")
            o.origin = text(i);
        else if (a == "--goods-rows")
            o.goods_rows = number(i, 0, 10000);
        else if (a == "--sku-rows")
            o.sku_rows = number(i, 0, 10000);
        else if (a == "--comment-rows")
            o.comment_rows = number(i, 0, 10000);
        else if (a == "--no-close-tab")
            o.close_tab = false;
        else if (a == "--bad-payload")
            o.bad_payload = true;
        else if (a == "--stall-after")
            o.stall_after = number(i, 1, 1000000);
        else if (a == "--disconnect-after")
            o.disconnect_after = number(i, 1, 1000000);
        else if (a == "--exit-after")
            o.exit_after = number(i, 1, 1000000);
        else if (a == "--connect-wait")
            o.connect_wait = number(i, 0, 3600);
        else if (a == "--busy")
            o.busy = number(i, 0, 1000000);
        else if (a == "--exit-on-stdin-eof")
            o.exit_on_stdin_eof = true;
        else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else
            Usage("unknown option " + a);
    }
    return o;
}

// Strings are returned as they are and integers in decimal. Floats, booleans, null, arrays and
// objects give an empty string.
std::string Text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    return {};
}

// Numbers convert to int64_t. Strings go through atoll, so "12abc" gives 12 and "abc" gives 0, and
// any other JSON value gives 0.
int64_t Int(const Json& v) {
    if (v.is_number()) return v.get<int64_t>();
    if (v.is_string()) return std::atoll(v.get<std::string>().c_str());
    return 0;
}

// Returns a reference to one static null for a missing key or a non-object, so chained lookups
// such as Get(Get(obj, "value"), "id") never throw.
const Json& Get(const Json& obj, const char* key) {
    static const Json null;
    if (!obj.is_object()) return null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

// The "id" query value of a product link, or "0".
std::string LinkItemId(const std::string& link) {
    for (const char* key : {"?id=", "&id="}) {
        auto p = link.find(key);
        if (p == std::string::npos) continue;
        // Skips the four characters of the matched key.
        p += 4;
        auto e = link.find_first_not_of("0123456789", p);
        std::string id = link.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (!id.empty()) return id;
    }
    return "0";
}

// Whether zskey is the session encrypted under the shared session key (AES-192-CBC, IV = the key's first
// 16 bytes, PKCS#7, Base64), as the real collector would read it.
bool ZskeyMatches(const std::string& zskey, const std::string& session) {
    std::string key = std::string(QUILLANE_KEY_PART1) + QUILLANE_KEY_PART2 + QUILLANE_KEY_PART3;
    // EVP_DecodeBlock decodes whole 4-character groups and returns -1 on invalid input; its count
    // includes the zero bytes that stand in for '=' padding.
    std::string raw(zskey.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(zskey.data()), static_cast<int>(zskey.size()));
    if (n < 0 || zskey.size() % 4 != 0) return false;
    // Trailing '=' characters are counted to trim those bytes: "QUI=" decodes to n = 3 with pad 1,
    // which leaves 2 bytes.
    size_t pad = zskey.size() >= 2 ? (zskey.end()[-1] == '=') + (zskey.end()[-2] == '=') : 0;
    raw.resize(static_cast<size_t>(n) - pad);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // 32 spare bytes give room for what DecryptUpdate and DecryptFinal may write past the input
    // length.
    std::string out(raw.size() + 32, '\0');
    int len1 = 0, len2 = 0;
    // The steps short-circuit, so a failed init or update skips the rest; the context is freed on
    // every path. The key bytes also serve as the IV. Final fails on bad padding, which makes a
    // wrong key or corrupt text read as a mismatch.
    bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_192_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(key.data())) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len1,
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size())) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len1, &len2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return false;
    out.resize(static_cast<size_t>(len1 + len2));
    // The plaintext must equal the session exactly, with no trimming.
    return out == session;
}

// ---- fixture rows --------------------------------------------------------------------------------

Json GoodsRow(int page, int i) {
    // item_id is 1000000 + page*1000 + i, and price is page*100 + i + 0.5: page 2, row 3 gives
    // 1002003 and 203.5, with sprice 204.5.
    std::string item_id = std::to_string(1000000 + page * 1000 + i);
    double price = page * 100 + i + 0.5;
    return Json{{"item_id", item_id},
                {"title", "测试商品 第" + std::to_string(page) + "页 第" + std::to_string(i) + "件"},
                {"auction_url", "https://item.taobao.com/item.htm?id=" + item_id},
                {"pic_path", "https://img.example.com/" + item_id + ".jpg"},
                {"nick", "测试店铺" + std::to_string(i)},
                {"price", price},
                {"sprice", price + 1},
                {"price_with_rate", 0},
                {"shop_id", "shop" + std::to_string(i)},
                {"shop_url", "https://shop" + std::to_string(i) + ".taobao.com"},
                {"shop_title", "测试店铺" + std::to_string(i)},
                {"real_sales", std::to_string(i * 100) + "+人付款"},
                {"procity", "浙江 杭州"},
                {"page", page}};
}

// sku_id is the item id, a dash and j; price is 20 + j and sprice one more.
Json SkuRow(const std::string& item_id, const std::string& link, int j) {
    return Json{{"item_id", item_id},
                {"sku_id", item_id + "-" + std::to_string(j)},
                {"title", "测试SKU " + std::to_string(j)},
                {"auction_url", link},
                {"sku_cate1", "颜色:款" + std::to_string(j)},
                {"sku_cate2", "尺码:M"},
                {"price", 20 + j},
                {"sprice", 21 + j},
                {"price_with_rate", 0},
                {"shop_name", "测试SKU店铺"},
                {"real_sales", j * 10}};
}

// release_date cycles through days 1 to 9: k = 9 gives 2024-01-01 and k = 10 gives 2024-01-02.
Json CommentRow(const std::string& item_id, const std::string& link, int k) {
    return Json{{"item_id", item_id},
                {"auction_url", link},
                {"user_name", "买家" + std::to_string(k)},
                {"release_date", "2024-01-0" + std::to_string(1 + k % 9)},
                {"sku_title", "颜色:款" + std::to_string(k)},
                {"like_count", k},
                {"content", "第" + std::to_string(k) + "条评价"},
                {"image_urls", Json::array({"https://img.example.com/c" + std::to_string(k) + ".jpg"})},
                {"reply", ""}};
}

// ---- the collector -------------------------------------------------------------------------------

class Collector {
  public:
    explicit Collector(Options o) : opt_(std::move(o)) {}

    // Connects, asks apiinfo and waits up to 30 s for it, then reports the task count before
    // serving requests. With nothing queued it receives for 1 s at a time and retries on timeout;
    // otherwise it handles the oldest request, and any message that arrives meanwhile is queued or
    // logged through Take. Returns 1 if it cannot connect, 3 if the connection is lost, and 0
    // after --exit-after.
    int Run() {
        if (!ConnectWithRetry()) return 1;
        Send("apiinfo");
        Json info = WaitReply({"apiinfo"}, 30000);
        if (!info.is_null()) {
            const Json& v = Get(info, "value");
            std::string session = Text(Get(v, "zqsession"));
            std::string zskey = Text(Get(v, "zskey"));
            // "empty" when no zskey came, otherwise whether it decrypts to the session just
            // received.
            const char* key_state = zskey.empty() ? "empty" : (ZskeyMatches(zskey, session) ? "valid" : "invalid");
            Say("apiinfo apiUrlBase=" + Text(Get(v, "apiUrlBase")) +
                " zqsession=" + (session.empty() ? "empty" : "set") + " zskey=" + key_state);
        }
        ReportCount();
        for (;;) {
            if (pending_.empty()) {
                auto msg = ws_.Receive(1000);
                if (!msg) {
                    if (msg.error().message == "timeout") continue;
                    return Lost(msg.error().message);
                }
                Take(*msg);
                continue;
            }
            Json request = pending_.front();
            Handle(request);
            // The request is popped only after Handle, so counts reported while it runs still
            // include it.
            pending_.pop_front();
            ReportCount();
            ++done_;
            if (opt_.exit_after > 0 && done_ >= opt_.exit_after) {
                (void)ws_.SendClose(1000);
                // Read on until the server answers the close: leaving with its replies unread would reset
                // the connection, and the server could lose the last reports still in its receive queue.
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (std::chrono::steady_clock::now() < until) {
                    auto msg = ws_.Receive(1000);
                    if (!msg && msg.error().message != "timeout") break;
                }
                Say("exit after " + std::to_string(done_) + " requests");
                return 0;
            }
        }
    }

  private:
    // Retries every 200 ms until connect_wait seconds have passed. With 0 it makes exactly one
    // attempt.
    bool ConnectWithRetry() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt_.connect_wait);
        std::string url = "ws://" + opt_.host + ":" + std::to_string(opt_.port) + "/wslocal";
        for (;;) {
            auto st = ws_.Connect(opt_.host, opt_.port, "/wslocal", {{"Origin", opt_.origin}});
            if (st) {
                Say("fake collector connected to " + url);
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "fake_collector: cannot connect to %s: %s\n", url.c_str(),
                             st.error().message.c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    // Status 3 marks a lost connection, both from Run and through exit from Send and WaitReply.
    int Lost(const std::string& why) {
        Say("connection lost: " + why);
        return 3;
    }

    void Send(const std::string& text) {
        // A failed send ends the process at once with status 3, whatever call it happens in.
        if (!ws_.SendText(text)) {
            Say("connection lost: send failed");
            std::exit(3);
        }
    }

    // Sends only when the count changes. reported_ starts at -1, so the first call always sends;
    // with --busy the fixed count goes out once.
    void ReportCount() {
        int count = opt_.busy >= 0 ? opt_.busy : static_cast<int>(pending_.size());
        if (count == reported_) return;
        reported_ = count;
        Send("taskcount-" + std::to_string(count));
        Say("sent taskcount-" + std::to_string(count));
    }

    // A message that is no reply: "ping" is ignored, page requests wait their turn.
    void Take(const std::string& text) {
        if (text == "ping") {
            Say("recv ping");
            return;
        }
        // Parsing does not throw, so text that is not JSON, or JSON that is not such a request, is
        // only logged.
        Json obj = Json::parse(text, nullptr, false);
        if (obj.is_object() && Text(Get(obj, "cmd")) == "LocalExecSearchTask") {
            Say("recv request type=" + std::to_string(Int(Get(obj, "extraType"))) +
                " id=" + Text(Get(Get(obj, "value"), "id")) + " page=" + std::to_string(Int(Get(obj, "page"))));
            pending_.push_back(std::move(obj));
            ReportCount();
            return;
        }
        Say("recv " + text);
    }

    // Waits for a reply whose cmd is one of `cmds`; other messages are taken as they come. Null when
    // none came in time.
    Json WaitReply(const std::set<std::string>& cmds, int timeout_ms) {
        // The time left is recomputed each round, so messages taken along the way do not extend
        // the overall wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            auto msg = ws_.Receive(static_cast<int>(left.count()));
            if (!msg) {
                if (msg.error().message == "timeout") return nullptr;
                // A connection error while waiting ends the process with status 3.
                std::exit(Lost(msg.error().message));
            }
            Json obj = Json::parse(*msg, nullptr, false);
            std::string cmd = obj.is_object() ? Text(Get(obj, "cmd")) : std::string();
            if (cmds.count(cmd)) {
                // apiinfo is not echoed, because Run logs its summary instead.
                if (cmd != "apiinfo") Say("recv " + *msg);
                return obj;
            }
            Take(*msg);
        }
    }

    // With --bad-payload only the first batch is malformed. It still counts as a batch, and
    // disconnect is checked before stall, so when both equal N the connection is dropped and the
    // process exits 0.
    void SendBatch(const std::string& prefix, const Json& payload, const std::string& what) {
        if (opt_.bad_payload && !bad_sent_) {
            bad_sent_ = true;
            Send(prefix + "{not json");
            Say("sent " + prefix + " bad payload");
        } else {
            Send(prefix + payload.dump());
            Say("sent " + prefix + " " + what);
        }
        ++batches_;
        if (opt_.disconnect_after > 0 && batches_ >= opt_.disconnect_after) {
            ws_.Drop();
            Say("disconnected after " + std::to_string(batches_) + " batches");
            std::exit(0);
        }
        if (opt_.stall_after > 0 && batches_ >= opt_.stall_after) {
            Say("stalled after " + std::to_string(batches_) + " batches");
            // Blocks here forever with the connection open; only the stdin watcher or a signal
            // ends the process.
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }

    void RunState(const std::string& prefix, const char* id_key, const std::string& id, int state,
                  const std::string& errmsg = {}) {
        // run_state goes out as 1 when a task starts, 3 when it finished and 2 with errmsg when it
        // failed.
        Json payload{{id_key, id}, {"run_state", state}, {"errmsg", errmsg}};
        Send(prefix + payload.dump());
        Say("sent " + prefix + " " + id_key + "=" + id + " run_state=" + std::to_string(state));
    }

    void Handle(const Json& request) {
        int type = static_cast<int>(Int(Get(request, "extraType")));
        const Json& task = Get(request, "value");
        std::string id = Text(Get(task, "id"));
        // tab_ starts at 100, so the first request gets tab 101 and each later one the next
        // number.
        int tab = ++tab_;
        switch (type) {
            case 0:
            case 1:
                return Goods(request, task, id, tab);
            case 2:
                return GoodsSkus(task, id, tab);
            case 3:
                return ItemBatch(task, id, tab, false);
            case 4:
                return ItemBatch(task, id, tab, true);
            // An unknown type is only logged; no message goes back to the server.
            default:
                Say("done type=" + std::to_string(type) + " id=" + id + " result=unknown task type");
        }
    }

    // page and max_page are raised to at least 1. max_page is only reported; pages continue for as
    // long as pagedown replies with this task's id come back. A pagedown for another task, or no
    // reply within 30 s, ends the task with run_state 2 and the no-reply text. The selectors
    // returned by each pagedown go into the next batch.
    void Goods(const Json& request, const Json& task, const std::string& task_id, int tab) {
        const std::string run = "goods_task.run_state.update:";
        const std::string batch = "task_result_goods.patch_add:";
        int max_page = static_cast<int>(Int(Get(task, "max_page")));
        if (max_page < 1) max_page = 1;
        int page = static_cast<int>(Int(Get(request, "page")));
        if (page < 1) page = 1;
        Json selectors = Get(request, "selectors");
        Json selectors1 = Get(request, "selectors1");
        RunState(run, "task_id", task_id, 1);
        for (;;) {
            Json rows = Json::array();
            for (int i = 1; i <= opt_.goods_rows; ++i) rows.push_back(GoodsRow(page, i));
            Json payload{{"tabId", tab},
                         {"task_id", task_id},
                         {"task_name", Get(task, "name")},
                         {"page", page},
                         {"max_page", max_page},
                         {"datas", rows},
                         {"cookie", kCookie},
                         {"userAgent", kUserAgent},
                         {"selectors", selectors},
                         {"selectors1", selectors1}};
            SendBatch(batch, payload,
                      "task_id=" + task_id + " page=" + std::to_string(page) + " rows=" + std::to_string(rows.size()));
            Json reply = WaitReply({"pagedown", "finished", "error"}, 30000);
            std::string cmd = Text(Get(reply, "cmd"));
            if (cmd == "pagedown" && Text(Get(reply, "taskId")) == task_id) {
                selectors = Get(reply, "selectors");
                selectors1 = Get(reply, "selectors1");
                ++page;
                continue;
            }
            if (cmd == "finished") {
                RunState(run, "task_id", task_id, 3);
                Say("done type=" + std::to_string(Int(Get(request, "extraType"))) + " id=" + task_id +
                    " result=finished pages=" + std::to_string(page));
                return;
            }
            std::string why = cmd == "error" ? Text(Get(reply, "value")) : std::string("没有收到应答");
            RunState(run, "task_id", task_id, 2, why);
            Say("done type=" + std::to_string(Int(Get(request, "extraType"))) + " id=" + task_id +
                " result=error: " + why);
            return;
        }
    }

    // Waits for the notice (and the closeTab order when asked for); gives "notified" or "error: ...".
    std::string WaitNotice(int tab) {
        // The closeTab order is awaited only with close_tab set, and its value must equal this
        // request's tab.
        Json reply = WaitReply({"notify", "error"}, 30000);
        std::string cmd = Text(Get(reply, "cmd"));
        if (cmd == "error") return "error: " + Text(Get(reply, "value"));
        if (cmd != "notify") return "error: 没有收到应答";
        if (opt_.close_tab) {
            Json close = WaitReply({"closeTab", "error"}, 30000);
            if (Text(Get(close, "cmd")) != "closeTab" || Int(Get(close, "value")) != tab) return "error: no closeTab";
        }
        return "notified";
    }

    // Sends no run-state messages, only the batch, then logs the outcome of the notice wait.
    void GoodsSkus(const Json& task, const std::string& trg_id, int tab) {
        std::string item_id = Text(Get(task, "item_id"));
        std::string link = Text(Get(task, "search_url"));
        Json rows = Json::array();
        for (int j = 1; j <= opt_.sku_rows; ++j) rows.push_back(SkuRow(item_id, link, j));
        Json payload{
            {"trg_id", trg_id}, {"datas", rows}, {"item_id", item_id}, {"closeTab", opt_.close_tab}, {"tabId", tab}};
        SendBatch("task_result_goods_sku.patch_add:", payload,
                  "trg_id=" + trg_id + " rows=" + std::to_string(rows.size()));
        Say("done type=2 id=" + trg_id + " result=" + WaitNotice(tab));
    }

    void ItemBatch(const Json& task, const std::string& item, int tab, bool comments) {
        const std::string run = comments ? "comment_task.run_state.update:" : "sku_task.run_state.update:";
        const std::string batch = comments ? "comment_task_result.patch_add:" : "sku_task_result.patch_add:";
        const char* id_key = comments ? "cti_id" : "sti_id";
        std::string link = Text(Get(task, "search_url"));
        // The item id comes from the link's id parameter, "0" when it has none.
        std::string item_id = LinkItemId(link);
        RunState(run, id_key, item, 1);
        Json rows = Json::array();
        int count = comments ? opt_.comment_rows : opt_.sku_rows;
        for (int k = 1; k <= count; ++k)
            rows.push_back(comments ? CommentRow(item_id, link, k) : SkuRow(item_id, link, k));
        Json payload{{id_key, item}, {"datas", rows}, {"item_url", link}, {"closeTab", opt_.close_tab}, {"tabId", tab}};
        SendBatch(batch, payload, std::string(id_key) + "=" + item + " rows=" + std::to_string(rows.size()));
        std::string result = WaitNotice(tab);
        if (result == "notified")
            RunState(run, id_key, item, 3);
        else
            RunState(run, id_key, item, 2, result.substr(7));
        Say("done type=" + std::string(comments ? "4" : "3") + " id=" + item + " result=" + result);
    }

    // pending_ holds requests in arrival order. done_ counts handled requests for --exit-after and
    // batches_ counts sent batches for --stall-after and --disconnect-after.
    Options opt_;
    fakes::WsClient ws_;
    std::deque<Json> pending_;
    int reported_ = -1;
    int tab_ = 100;
    int batches_ = 0;
    int done_ = 0;
    bool bad_sent_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt = ParseOptions(argc, argv);
    if (opt.exit_on_stdin_eof) {
        // The detached watcher ends the process with _Exit as soon as stdin closes, even during a
        // stall or a blocking wait. No destructors or flushes run at that point.
        std::thread([] {
            char c;
            while (read(0, &c, 1) > 0) {
            }
            std::_Exit(0);
        }).detach();
    }
    return Collector(std::move(opt)).Run();
}
