/*
 * Tests how paths are cleaned and resolved against the directory of the running executable.
 * CleanPath is checked lexically. GetExeAbsolutePath is checked joining relative names onto
 * GetCurrentDirectory and leaving absolute ones alone. An override of the self-link shows what
 * happens when the executable cannot be located. A helper program is also run through a symbolic
 * link and through PATH from another working directory, and its output must name the real
 * executable's directory.
 */
#include "util/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

// Runs cmd through the shell and returns all it printed to stdout. pclose runs when the pointer
// leaves scope, and a failed popen gives an empty text.
std::string RunCapture(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    std::array<char, 512> buf{};
    while (p && fgets(buf.data(), buf.size(), p.get())) out += buf.data();
    return out;
}

TEST(Paths, CleanJoinRules) {
    struct Row {
        const char* in;
        const char* out;
    };
    // ".." above the root is dropped (/../x → /x) but kept in a relative path (a/../../b → ../b).
    // An empty path cleans to ".", and a trailing slash goes.
    const Row rows[] = {
        {"/opt/app/logs", "/opt/app/logs"},
        {"/opt/app/a/../b", "/opt/app/b"},
        {"/opt//app/./x", "/opt/app/x"},
        {"/../x", "/x"},
        {"a/../../b", "../b"},
        {"", "."},
        {"/", "/"},
        {"a/", "a"},
    };
    for (const auto& r : rows) EXPECT_EQ(util::CleanPath(r.in), r.out) << r.in;
}

TEST(Paths, ExecutableDirectoryAndJoin) {
    std::string dir = util::GetCurrentDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    // The test binary, util_tests, must be found in the directory reported.
    EXPECT_TRUE(fs::exists(fs::path(dir) / "util_tests"));
    EXPECT_EQ(util::GetExeAbsolutePath("/tmp/x"), "/tmp/x");
    EXPECT_EQ(util::GetExeAbsolutePath("logs"), dir + "/logs");
    EXPECT_EQ(util::GetExeAbsolutePath("a/../b"), dir + "/b");
}

// Without /proc the program cannot tell where it lives; its files must not then land under "/".
TEST(Paths, NoExecutableDirectoryGivesNoPath) {
    // Points the lookup at a link that does not exist. The empty text passed below restores the
    // real link.
    util::SetSelfExeLinkForTesting("/nonexistent/proc/self/exe");
    EXPECT_EQ(util::GetCurrentDirectory(), "");
    EXPECT_EQ(util::GetExeAbsolutePath("port.lock"), "");
    EXPECT_EQ(util::GetExeAbsolutePath("logs"), "");
    // Absolute paths are returned as given even when the directory is unknown.
    EXPECT_EQ(util::GetExeAbsolutePath("/var/x"), "/var/x");
    util::SetSelfExeLinkForTesting("");
    EXPECT_FALSE(util::GetExeAbsolutePath("logs").empty());
}

// Started through a symbolic link in another folder and from a third working directory, the program
// still finds the directory of its real executable.
TEST(Paths, FoundThroughTheOperatingSystemNotArgv) {
    fs::path probe = fs::path(util::GetCurrentDirectory()) / "paths_probe";
    ASSERT_TRUE(fs::exists(probe));
    // canonical resolves any links on the way to the helper, giving the directory it must print.
    fs::path real_dir = fs::canonical(probe).parent_path();

    fs::path tmp = fs::temp_directory_path() / ("paths_test_" + std::to_string(getpid()));
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "elsewhere");
    fs::create_symlink(probe, tmp / "bin" / "probe-link");

    std::string expect = real_dir.string() + "\n" + (real_dir / "logs").string() + "\n";
    // The helper prints its directory and then the logs path beneath it, each on its own line.
    EXPECT_EQ(RunCapture("cd '" + (tmp / "elsewhere").string() + "' && '" + (tmp / "bin/probe-link").string() + "'"),
              expect);
    // Through PATH, with a bare argv[0].
    EXPECT_EQ(
        RunCapture("cd '" + (tmp / "elsewhere").string() + "' && PATH='" + (tmp / "bin").string() + "' probe-link"),
        expect);
    fs::remove_all(tmp);
}

}  // namespace
