#include "wailsapp/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "util/uuid.h"

namespace wailsapp {
namespace {

// As many links in a row as the system itself follows before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;

std::string SystemError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string DirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a write to `path` lands in: a symbolic link is followed to its target (also one that does
// not exist yet, as an ordinary open would create it), so the link itself stays in place.
util::Result<std::string> ResolveLinks(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return util::Fail(SystemError("open", path, errno));
        }
        if (!S_ISLNK(st.st_mode)) return current;
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return util::Fail(SystemError("open", path, errno));
        if (static_cast<size_t>(n) >= target.size()) return util::Fail(SystemError("open", path, ENAMETOOLONG));
        target.resize(static_cast<size_t>(n));
        current = target.starts_with('/') ? target : DirectoryOf(current) + "/" + target;
    }
    return util::Fail(SystemError("open", path, ELOOP));
}

// The temporary file beside the target: the target's name, a random part and ".tmp". The target's name
// is shortened (at a character's start) as far as the folder's limit on a name's length asks, so that any
// name the target itself may have can be written.
std::string TempPathFor(const std::string& target) {
    auto slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (limit <= 0) limit = 255;
    // A whole id where the folder allows it, else 64 random bits.
    std::string random = util::NewUUID();
    if (random.size() + 6 > static_cast<size_t>(limit)) random.resize(16);
    std::string suffix = ".";
    suffix += random;
    suffix += ".tmp";
    size_t room = static_cast<size_t>(limit) > suffix.size() ? static_cast<size_t>(limit) - suffix.size() : 0;
    if (name.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    folder += name;
    folder += suffix;
    return folder;
}

}  // namespace

util::Status ReplaceFileContent(const std::string& path, std::string_view content) {
    auto resolved = ResolveLinks(path);
    if (!resolved) return std::unexpected(resolved.error());
    const std::string& target = *resolved;

    // An existing file keeps its permissions (and, where the process may set them, its owner).
    std::optional<struct stat> existing;
    if (struct stat st {}; ::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return util::Fail(SystemError("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
        existing = st;
    }

    // Beside the target, so that the rename stays on one file system.
    std::string temp = TempPathFor(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return util::Fail(SystemError("open", path, errno));

    auto fail = [&](const char* op, int err) -> util::Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return util::Fail(SystemError(op, path, err));
    };
    if (existing) {
        (void)!::fchown(fd, existing->st_uid, existing->st_gid);
        if (::fchmod(fd, existing->st_mode & 07777) != 0) return fail("open", errno);
    }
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
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail("write", errno);
    return {};
}

}  // namespace wailsapp
