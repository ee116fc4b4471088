// Every stored input of every fuzz target — the seed corpus and the inputs that once broke a rule —
// run through the target's entry function, in the ordinary build and under the sanitizers.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(std::string_view target) {
    std::vector<fs::path> files;
    for (const char* kind : {"seeds", "regressions"}) {
        fs::path dir = fs::path(QUILL_FUZZ_CORPUS) / std::string(target) / kind;
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class StoredInputs : public ::testing::TestWithParam<fuzz::Target> {};

TEST_P(StoredInputs, KeepEveryRule) {
    const fuzz::Target& target = GetParam();
    auto files = Inputs(target.name);
    ASSERT_FALSE(files.empty()) << "no stored inputs for " << target.name;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        std::ostringstream data;
        data << in.rdbuf();
        // Printed first, so that a crash shows which input it was.
        std::fprintf(stderr, "%s\n", file.filename().c_str());
        auto problem = target.run(data.str());
        EXPECT_FALSE(problem) << file << ": " << *problem;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, StoredInputs, ::testing::ValuesIn(fuzz::Targets().begin(), fuzz::Targets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
