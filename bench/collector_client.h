#pragma once
// What the benchmarks that play the collector share: goods pages shaped like a search result's, a goods
// task of the benchmark's user, a free loopback port, the collector's side of a connection, and the
// figures taken of their timings.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/dbutil/local_db.h"
#include "common/dbutil/records.h"
#include "dbmodel/tables.h"
#include "fakes/collector/ws_client.h"
#include "testutil/free_port.h"
#include "util/json.h"
#include "util/uuid.h"

namespace bench {

inline constexpr const char* kUserId = "bench-user";
inline constexpr int kPageRows = 48;

[[noreturn]] inline void Die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

inline double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The value at fraction q of the sorted values (0: the least, 1: the largest).
inline double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

inline std::shared_ptr<dbutil::Database> Db() {
    auto db = dbutil::OpenLocalDB();
    if (!db) Die(db.error().message);
    return *db;
}

// Goods rows shaped like a search result's, `rows` of them for the task.
inline void FillGoods(const std::string& task, int rows) {
    auto conn = Db()->Acquire();
    if (!conn) Die(conn.error().message);
    auto st = conn->Exec(
        "with recursive n(i) as (select 1 union all select i+1 from n where i<?) "
        "insert into task_result_goods(id,platform,auction_url,pic_path,title,item_id,sku_id,nick,price,"
        "shop_title,real_sales,procity,task_id,page,cuserid,keywords) select lower(hex(randomblob(16))),"
        "'taobao','https://item.example.com/item.htm?id='||i,'https://img.example.com/'||i||'.jpg',"
        "'商品标题 '||i||' 夏季新款 纯棉 短袖 T恤','6'||i,'','店铺掌柜'||(i%97),19.9+i%50,'旗舰店'||(i%97),"
        "(i*7%10000)||'+人付款','浙江 杭州',?,1+i/48,?,'bench' from n",
        {rows, task, kUserId});
    if (!st) Die(st.error().message);
}

// Rows shaped like a search result page's, each a little different; shop links are shops' own
// addresses, so the background shop-link passes have nothing to ask the network.
inline util::Json MakePage(int page, int rows) {
    util::Json out = util::Json::array();
    for (int i = 0; i < rows; ++i) {
        int n = page * kPageRows + i;
        std::string k = std::to_string(n);
        out.push_back({
            {"auction_url", "https://item.example.com/item.htm?id=6" + k},
            {"pic_path", "https://img.example.com/bao/uploaded/i" + k + ".jpg"},
            {"title", "商品标题 " + k + " 夏季新款 纯棉 短袖 T恤 男女同款"},
            {"item_id", "6" + k},
            {"sku_id", ""},
            {"nick", "店铺掌柜" + std::to_string(n % 97)},
            {"price", 19.9 + n % 50},
            {"price_with_rate", (n % 3 == 0) ? util::Json(0) : util::Json(17.5 + n % 50)},
            {"sprice", "29.90"},
            {"shop_id", std::to_string(100000 + n % 97)},
            {"shop_url", "https://shop" + std::to_string(100000 + n % 97) + ".example.com"},
            {"shop_title", "旗舰店" + std::to_string(n % 97)},
            {"real_sales", std::to_string(n * 7 % 10000) + "+人付款"},
            {"procity", "浙江 杭州"},
            {"page", page},
            {"sku_cate1", ""},
            {"sku_cate2", ""},
        });
    }
    return out;
}

// A goods task of the benchmark's user.
inline std::string AddTask(const std::string& name) {
    dbmodel::GoodsTask task;
    task.id = util::NewUUID();
    task.platform = "taobao";
    task.name = name;
    task.keywords = "bench";
    task.search_url = "https://s.example.com/search?q=bench";
    task.max_page = 100000;
    task.cuserid = kUserId;
    auto conn = Db()->Acquire();
    if (!conn) Die(conn.error().message);
    if (auto st = dbutil::InsertRecord(*conn, task); !st) Die(st.error().message);
    return task.id;
}

using testutil::FreePort;

// The collector's side of the connection: one goods page sent, its reply awaited.
class Collector {
  public:
    Collector(int port, std::string task_id, int max_page) : task_id_(std::move(task_id)), max_page_(max_page) {
        if (auto st = ws_.Connect("127.0.0.1", port, "/wslocal"); !st) Die("connect: " + st.error().message);
        if (auto st = ws_.SendText("ping"); !st) Die(st.error().message);
        if (auto pong = ws_.Receive(10000); !pong || *pong != "pong") Die("no pong");
    }
    ~Collector() { ws_.Drop(); }

    // The reply's text; a lost connection or no reply within a minute ends the benchmark.
    std::string SendPage(int number, const util::Json& datas) {
        util::Json payload = {{"tabId", 1},      {"task_id", task_id_},   {"task_name", "bench"},
                              {"page", number},  {"max_page", max_page_}, {"datas", datas},
                              {"cookie", "c=1"}, {"userAgent", "bench"}};
        if (auto st = ws_.SendText("task_result_goods.patch_add:" + payload.dump()); !st) Die(st.error().message);
        auto reply = ws_.Receive(60000);
        if (!reply) Die("page " + std::to_string(number) + ": " + reply.error().message);
        return *reply;
    }

  private:
    fakes::WsClient ws_;
    std::string task_id_;
    int max_page_;
};

}  // namespace bench
