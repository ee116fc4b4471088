// The program the fuzzing engine runs: `quill_fuzz <target>` reads one input from standard input;
// `quill_fuzz <target> <file>...` runs the files given, one after another (to look at a saved input).
// A broken rule aborts, so the engine counts it as a crash. So does an input that runs longer than
// QUILL_FUZZ_INPUT_SECONDS (default 10, 0 for no bound): the engine's own time-out, set above that
// bound, only files an input away as slow, where a hang is a fault to be kept.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <unistd.h>

#include "fuzz/targets.h"

namespace {

// What the alarm writes before it aborts, made up before the input starts: a signal handler may not
// allocate.
char overrun_message[512];
size_t overrun_length = 0;

void OnOverrun(int) {
    (void)!::write(STDERR_FILENO, overrun_message, overrun_length);
    std::abort();
}

unsigned InputSeconds() {
    const char* env = std::getenv("QUILL_FUZZ_INPUT_SECONDS");
    return env && *env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 10;
}

void RunOne(const fuzz::Target& target, const std::string& input, const std::string& source) {
    unsigned bound = InputSeconds();
    int n = std::snprintf(overrun_message, sizeof overrun_message, "%.*s target, input %s: still running after %u s\n",
                          static_cast<int>(target.name.size()), target.name.data(), source.c_str(), bound);
    overrun_length = std::min(static_cast<size_t>(std::max(n, 0)), sizeof overrun_message - 1);
    std::signal(SIGALRM, OnOverrun);
    ::alarm(bound);
    auto problem = target.run(input);
    ::alarm(0);
    if (problem) {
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
