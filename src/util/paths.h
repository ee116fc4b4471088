#pragma once
// Where the program keeps its files: beside its own executable, however it was started.

#include <string>
#include <string_view>

namespace util {

// Absolute directory of the running executable, found through the operating system (not argv[0] or the
// working directory), so a start from PATH or a desktop entry still finds its data. Empty on failure.
std::string GetCurrentDirectory();

// A path beginning with "/" unchanged; any other joined to GetCurrentDirectory() and cleaned. Empty
// when the executable's directory cannot be found (no readable /proc), so that no file of the program
// lands under "/" or the working directory instead: callers refuse an empty path.
std::string GetExeAbsolutePath(std::string_view path);

// Tests point the look-up at another link than /proc/self/exe (a missing one stands for a system
// without /proc); an empty text restores it.
void SetSelfExeLinkForTesting(std::string link);

// Lexical clean-up of a slash-separated path: drops "." elements, resolves ".." against the preceding
// element, and collapses doubled separators. An empty path gives ".".
std::string CleanPath(std::string_view path);

}  // namespace util
