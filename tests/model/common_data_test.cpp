/*
 * Checks that SetCommonDataField writes the text, int, float or bool value to the field its alias
 * names, and returns false for names outside those aliases.
 */
#include "model/common_data.h"

#include <gtest/gtest.h>

namespace {

TEST(CommonData, AliasesFillTheirFieldsAndOthersAreIgnored) {
    model::CommonData row;
    EXPECT_TRUE(model::SetCommonDataField(row, "text1", "_rt_abc", 0, 0));
    EXPECT_TRUE(model::SetCommonDataField(row, "int2", "", 7, 0));
    EXPECT_TRUE(model::SetCommonDataField(row, "float5", "", 0, 2.5));
    EXPECT_TRUE(model::SetCommonDataField(row, "bool3", "", 1, 0));
    EXPECT_FALSE(model::SetCommonDataField(row, "text6", "x", 0, 0));
    EXPECT_FALSE(model::SetCommonDataField(row, "name", "x", 0, 0));
    EXPECT_EQ(row.text1, "_rt_abc");
    EXPECT_EQ(row.int2, 7);
    EXPECT_EQ(row.float5, 2.5);
    EXPECT_TRUE(row.bool3);
    // Fields that no call named keep their defaults of zero and empty text.
    EXPECT_EQ(row.int1, 0);
    EXPECT_EQ(row.text2, "");
}

}  // namespace
