/*
 * Formats console lines as a local timestamp, an optional level word and the text, and hands each
 * whole line to standard error in one write followed by a flush.
 */
#include "wailsapp/console.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace wailsapp {
namespace {

void Write(std::string_view level, std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // For a four-digit year the stamp takes 20 characters including its trailing space, well
    // inside the 32-byte buffer.
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = stamp;
    line += level;
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void ConsoleLine(std::string_view text) {
    Write("", text);
}
void ConsoleError(std::string_view text) {
    Write("ERROR ", text);
}
void ConsoleFatal(std::string_view text) {
    Write("FATAL ", text);
}

}  // namespace wailsapp
