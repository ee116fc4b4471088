// A process of the real program for the crash-safety test: the collector server on a loopback port,
// which stores what the test sends it as the collector, and goods report builds on request, until it is
// killed. What the collector is told about its batches is the server's own replies; this process says
// only where it listens and which report builds have returned.
//   crash_collector_child <database>
// On file descriptor 3: "port <p>" once the server listens, then "report <n> <tag>" when report build n
// has returned, or "fail <n> <text>" when it failed (and then ends). Standard input: one "build <n>" line
// per report build; the process ends when its input closes.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/dbutil/local_db.h"
#include "httpsrv/server.h"
#include "services/goods_result.h"
#include "services/remote_client.h"
#include "testutil/free_port.h"
#include "util/json.h"

namespace {

using util::Json;

void Say(const std::string& line) {
    std::string text = line + "\n";
    if (write(3, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    // A test that dies takes this process with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 2) {
        std::fprintf(stderr, "usage: crash_collector_child <database>\n");
        return 2;
    }
    dbutil::SetLocalDBPathForTesting(argv[1]);
    {
        std::lock_guard lock(services::AuthDataLock);
        services::ZqSession = "session-of-u1";
        services::AuthData = Json{{"userId", "u1"}};
    }
    services::SetShopLinkHandOverForTesting([](auto, auto, auto, auto) {});

    // The server the program starts, with its routes and loopback check; it serves from its own threads
    // once it listens.
    std::shared_ptr<httpsrv::Server> server;
    int port = 0;
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
        port = testutil::FreePort();
        auto candidate = httpsrv::EchoServer();
        if (candidate->Listen("127.0.0.1:" + std::to_string(port))) server = std::move(candidate);
    }
    if (!server) {
        Say("fail 0 the collector server found no free port");
        return 1;
    }
    Say("port " + std::to_string(port));

    for (std::string line; std::getline(std::cin, line);) {
        long n = std::atol(line.c_str() + line.find(' ') + 1);
        auto r = services::LocalApiCommonQueryListTaskResultGoods("u1", "task_result_goods.list",
                                                                {{"reset", true}, {"limit", 10}});
        if (!r) {
            Say("fail " + std::to_string(n) + " " + r.error().message);
            return 1;
        }
        Say("report " + std::to_string(n) + " " + r->extra["rpttag"].get<std::string>());
    }
    std::_Exit(0);
}
