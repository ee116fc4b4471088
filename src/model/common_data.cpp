/*
 * Maps a column alias to one field of a CommonData row: the last character picks slot 1 to 5 and
 * the rest picks the kind (text, int, float or bool), so "float3" writes `floating` into float3.
 */
#include "model/common_data.h"

namespace model {

bool SetCommonDataField(CommonData& row, const std::string& alias, const std::string& text, int64_t integer,
                        double floating) {
    // Four characters is the shortest alias that can match, such as "int1".
    if (alias.size() < 4) return false;
    char last = alias.back();
    if (last < '1' || last > '5') return false;
    // '1' to '5' become indexes 0 to 4 into the pointer arrays below.
    int idx = last - '1';
    std::string stem = alias.substr(0, alias.size() - 1);
    if (stem == "text") {
        std::string* f[] = {&row.text1, &row.text2, &row.text3, &row.text4, &row.text5};
        *f[idx] = text;
    } else if (stem == "int") {
        int64_t* f[] = {&row.int1, &row.int2, &row.int3, &row.int4, &row.int5};
        *f[idx] = integer;
    } else if (stem == "float") {
        double* f[] = {&row.float1, &row.float2, &row.float3, &row.float4, &row.float5};
        *f[idx] = floating;
    } else if (stem == "bool") {
        // A bool alias reads the integer argument: any non-zero value is true.
        bool* f[] = {&row.bool1, &row.bool2, &row.bool3, &row.bool4, &row.bool5};
        *f[idx] = integer != 0;
    } else {
        return false;
    }
    return true;
}

}  // namespace model
