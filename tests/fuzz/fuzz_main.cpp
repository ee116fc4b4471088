// The program the fuzzing engine runs: `quill_fuzz <target>` reads one input from standard input;
// `quill_fuzz <target> <file>...` runs the files given, one after another (to look at a saved input).
// A broken rule aborts, so the engine counts it as a crash.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "fuzz/targets.h"

namespace {

void RunOne(const fuzz::Target& target, const std::string& input, const std::string& source) {
    if (auto problem = target.run(input)) {
        std::fprintf(stderr, "%.*s target, input %s: %s\n", static_cast<int>(target.name.size()), target.name.data(),
                     source.c_str(), problem->c_str());
        std::abort();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const fuzz::Target* target = argc >= 2 ? fuzz::FindTarget(argv[1]) : nullptr;
    if (!target) {
        std::fprintf(stderr, "usage: quill_fuzz <target> [input file...]; targets:");
        for (const auto& t : fuzz::Targets()) std::fprintf(stderr, " %.*s", static_cast<int>(t.name.size()), t.name.data());
        std::fprintf(stderr, "\n");
        return 2;
    }
    if (argc == 2) {
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        RunOne(*target, input, "from standard input");
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        std::ostringstream data;
        data << in.rdbuf();
        RunOne(*target, data.str(), argv[i]);
    }
    return 0;
}
