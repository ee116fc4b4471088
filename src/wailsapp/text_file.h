#pragma once
// Writing an export file whole: the content goes to a temporary file beside the target, which then
// replaces the target, so a failed write (a full disk, say) never leaves a cut-off file behind.

#include <string>
#include <string_view>

#include "util/error.h"

namespace wailsapp {

// Replaces the file at `path` with `content` (a new file gets permissions 0644 before the umask, an
// existing one keeps its permissions; a symbolic link stays and its target gets the content).
// On failure the target is as it was and the temporary file is gone; the error reads like
// "write /path/name.csv: No space left on device".
util::Status ReplaceFileContent(const std::string& path, std::string_view content);

}  // namespace wailsapp
