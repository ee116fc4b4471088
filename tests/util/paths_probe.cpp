// Prints where the program finds itself; the path tests start it through links and from elsewhere.
#include <cstdio>

#include "util/paths.h"

int main() {
    std::printf("%s\n%s\n", util::GetCurrentDirectory().c_str(), util::GetExeAbsolutePath("logs").c_str());
    return 0;
}
