// Writing an export file whole: the content lands in the file the user chose, an existing file keeps its
// permissions, and a symbolic link stays a link while its target gets the content.

#include "wailsapp/text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace wailsapp {
namespace {

namespace fs = std::filesystem;

// Reads the file's bytes unchanged; binary mode keeps the UTF-8 text and newlines byte for byte
// for the comparisons.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// stat follows links, so a link reports its target's mode; masking with 07777 drops the file-type
// bits so the result compares directly with values such as 0644.
mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Counts every entry, links included, so a leftover temporary file beside the export raises the
// count.
size_t EntriesIn(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class TextFileTest : public ::testing::Test {
  protected:
    // mkdtemp fills in the XXXXXX of tmpl in place, so dir_ takes the created folder's real name.
    void SetUp() override {
        char tmpl[] = "/tmp/quill-text-file-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(TextFileTest, ANewFileGetsTheUsualPermissions) {
    // A file created with 0666 under mask 022 comes out 0644; the earlier mask is restored right
    // after the call so it does not leak into other tests.
    mode_t mask = ::umask(022);
    fs::path path = dir_ / "新.csv";
    auto st = ReplaceFileContent(path.string(), "a,b\n");
    ::umask(mask);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(ReadFile(path), "a,b\n");
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(EntriesIn(dir_), 1u);  // no temporary file left
}

// Any name the folder allows can be chosen, up to its limit (255 bytes here), Chinese names included;
// the temporary file beside it must fit that limit too.
TEST_F(TextFileTest, NamesUpToTheFoldersLimitAreWritten) {
    // For 200 bytes the loop adds 65 three-byte characters (195 bytes), one 'x' makes 196, and
    // ".csv" brings it to 200; for 255 it is 83 characters (249), two 'x' and ".csv".
    for (size_t bytes : {200u, 219u, 240u, 254u, 255u}) {
        std::string name;
        while (name.size() + 3 + 4 <= bytes) name += "导";  // three bytes each
        while (name.size() + 4 < bytes) name += 'x';
        name += ".csv";
        ASSERT_EQ(name.size(), bytes);
        fs::path path = dir_ / name;
        auto st = ReplaceFileContent(path.string(), "a,b\n");
        ASSERT_TRUE(st) << bytes << " bytes: " << st.error().message;
        EXPECT_EQ(ReadFile(path), "a,b\n");
        fs::remove(path);
        EXPECT_EQ(EntriesIn(dir_), 0u);
    }
}

TEST_F(TextFileTest, AnExistingFileKeepsItsPermissions) {
    // 0444 forbids writing into the file, yet the content must still be replaced and the mode
    // kept.
    for (mode_t mode : {0600u, 0640u, 0664u, 0444u}) {
        SCOPED_TRACE(mode);
        fs::path path = dir_ / "export.csv";
        fs::remove(path);
        // The earlier content is longer than "new", so leftover bytes would show if the old
        // content were not fully replaced.
        std::ofstream(path) << "a much longer earlier export";
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        auto st = ReplaceFileContent(path.string(), "new");
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(ReadFile(path), "new");
        EXPECT_EQ(ModeOf(path), mode);
    }
}

TEST_F(TextFileTest, ALinkStaysALinkAndItsTargetGetsTheContent) {
    struct Case {
        const char* name;
        bool target_exists;
        bool relative;
    };
    const Case cases[] = {
        {"absolute link to a file", true, false},
        {"relative link to a file", true, true},
        {"link to a file not there yet", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path exports = dir_ / "exports", desk = dir_ / "desk";
        fs::remove_all(exports);
        fs::remove_all(desk);
        fs::create_directories(exports);
        fs::create_directories(desk);
        fs::path target = exports / "real.csv";
        if (c.target_exists) {
            std::ofstream(target) << "old";
            ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        }
        fs::path link = desk / "shortcut.csv";
        // The relative text is resolved from desk, so ../exports/real.csv reaches the target;
        // read_symlink must give back the same text afterwards.
        fs::path link_text = c.relative ? fs::path("../exports/real.csv") : target;
        fs::create_symlink(link_text, link);

        auto st = ReplaceFileContent(link.string(), "名称\n茶\n");
        ASSERT_TRUE(st) << st.error().message;
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), link_text);
        EXPECT_EQ(ReadFile(target), "名称\n茶\n");
        if (c.target_exists) {
            EXPECT_EQ(ModeOf(target), 0600u);
        }
        // The temporary file was made beside the target and is gone.
        EXPECT_EQ(EntriesIn(exports), 1u);
        // The link's folder holds only the link, so nothing was written there.
        EXPECT_EQ(EntriesIn(desk), 1u);
    }
}

TEST_F(TextFileTest, ALinkLoopIsRefusedAndWritesNothing) {
    // Two links that point at each other, so following either never reaches a file.
    fs::create_symlink(dir_ / "b.csv", dir_ / "a.csv");
    fs::create_symlink(dir_ / "a.csv", dir_ / "b.csv");
    auto st = ReplaceFileContent((dir_ / "a.csv").string(), "x");
    ASSERT_FALSE(st);
    // The open fails on the loop and the message names the path as given with the ELOOP text.
    EXPECT_EQ(st.error().message, "open " + (dir_ / "a.csv").string() + ": " + std::strerror(ELOOP));
    // Only the two links remain: no temporary file was left.
    EXPECT_EQ(EntriesIn(dir_), 2u);
}

}  // namespace
}  // namespace wailsapp
