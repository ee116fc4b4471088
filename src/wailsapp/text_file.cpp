#include "wailsapp/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/uuid.h"

namespace wailsapp {
namespace {

std::string SystemError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace

util::Status ReplaceFileContent(const std::string& path, std::string_view content) {
    // Beside the target, so that the rename stays on one file system.
    std::string temp = path + "." + util::NewUUID() + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return util::Fail(SystemError("open", path, errno));

    auto fail = [&](const char* op, int err) -> util::Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return util::Fail(SystemError(op, path, err));
    };
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Some file systems report a full disk only when the data reaches it.
    if (::fsync(fd) != 0) return fail("write", errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("write", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("write", errno);
    return {};
}

}  // namespace wailsapp
