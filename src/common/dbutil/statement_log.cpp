#include "common/dbutil/statement_log.h"

#include <cstdio>
#include <string>

namespace dbutil {

namespace {

void Write(std::string line) {
    line += '\n';
    // One write per line keeps lines of concurrent statements whole.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void LogStatementError(std::string_view error, std::string_view sql) {
    Write("[db] error: " + std::string(error) + " [sql] " + std::string(sql));
}

void LogRecordNotFound(std::string_view sql) {
    Write("[db] record not found [sql] " + std::string(sql));
}

}  // namespace dbutil
