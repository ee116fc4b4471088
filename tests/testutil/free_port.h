#pragma once
// A loopback port that was free a moment ago, for servers that tests and their child processes start.
// Header-only and free of GoogleTest, so that helper programs can use it too.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testutil {

inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace testutil
