#include "util/paths.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace util {

namespace {

// SelfExeLinkOverride: the link read instead of /proc/self/exe, empty for the real one. Guarded by
// SelfExeLinkLock.
std::mutex SelfExeLinkLock;
std::string SelfExeLinkOverride;

std::string SelfExeLink() {
    std::lock_guard lock(SelfExeLinkLock);
    return SelfExeLinkOverride.empty() ? "/proc/self/exe" : SelfExeLinkOverride;
}

}  // namespace

void SetSelfExeLinkForTesting(std::string link) {
    std::lock_guard lock(SelfExeLinkLock);
    SelfExeLinkOverride = std::move(link);
}

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        if (elem.empty() || elem == ".") {
            // skip
        } else if (elem == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(elem);
        } else {
            parts.push_back(elem);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string GetCurrentDirectory() {
    std::string buf(4096, '\0');
    ssize_t n = readlink(SelfExeLink().c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
    buf.resize(static_cast<size_t>(n));
    size_t slash = buf.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : buf.substr(0, slash);
}

std::string GetExeAbsolutePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    std::string dir = GetCurrentDirectory();
    if (dir.empty()) return "";
    return CleanPath(dir + "/" + std::string(path));
}

}  // namespace util
