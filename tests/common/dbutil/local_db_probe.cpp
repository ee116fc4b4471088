// Opens and initialises the program's database the way the program does, then exits 0 on success.
#include <cstdio>

#include "common/dbutil/local_db.h"

int main() {
    auto st = dbutil::InitLocalDB();
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().message.c_str());
        return 1;
    }
    return 0;
}
