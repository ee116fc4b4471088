#pragma once
// A generic row: ad-hoc queries read their result columns into these fields by alias (text1, int2, ...).
// Fields a query does not name keep their zero values.

#include <cstdint>
#include <string>

namespace model {

struct CommonData {
    std::string text1, text2, text3, text4, text5;
    int64_t int1 = 0, int2 = 0, int3 = 0, int4 = 0, int5 = 0;
    double float1 = 0, float2 = 0, float3 = 0, float4 = 0, float5 = 0;
    bool bool1 = false, bool2 = false, bool3 = false, bool4 = false, bool5 = false;
};

// Sets the field named by a column alias (lower case, e.g. "int2"); returns false for any other name.
bool SetCommonDataField(CommonData& row, const std::string& alias, const std::string& text, int64_t integer,
                        double floating);

}  // namespace model
