#pragma once
// Ad-hoc queries read into the generic row, a number or JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dbutil/database.h"
#include "common/dbutil/value.h"
#include "model/common_data.h"
#include "util/error.h"
#include "util/json.h"

namespace dbutil {

// One CommonData per row, each result column set into the field its alias names (text1, int2, float3,
// bool4, ... in any case); other columns are ignored and unnamed fields, like NULL values, stay zero.
util::Result<std::vector<model::CommonData>> QueryCommonData(Connection& conn, std::string_view sql,
                                                             const Params& params = {});

// The first column of the first row as an integer; 0 when there is no row or the value is NULL.
util::Result<int64_t> QueryInt(Connection& conn, std::string_view sql, const Params& params = {});

// All rows as JSON objects, by util::BaseSQLRows2JsonArray without a column filter.
util::Result<util::Json> QueryJson(Connection& conn, std::string_view sql, const Params& params = {});

// The same rows written straight to ASCII-only JSON text, by util::SQLRows2JsonText.
util::Result<std::string> QueryJsonText(Connection& conn, std::string_view sql, const Params& params = {});

}  // namespace dbutil
