#pragma once
// The statement log: every statement that fails, and every lookup of a single record that finds none,
// is written to standard output with its error and its SQL text. Nothing else is logged here.

#include <string_view>

namespace dbutil {

void LogStatementError(std::string_view error, std::string_view sql);
void LogRecordNotFound(std::string_view sql);

}  // namespace dbutil
