#pragma once
// Lines for the process's console (standard error), each prefixed with the local date and time and
// written in one piece so that lines of different threads never interleave.

#include <string_view>

namespace wailsapp {

void ConsoleLine(std::string_view text);
void ConsoleError(std::string_view text);  // an error-level line
void ConsoleFatal(std::string_view text);  // the last line before the process ends with status 1

}  // namespace wailsapp
