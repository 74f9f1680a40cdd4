#include "korva/core/ko_data_type.h"

#include <gtest/gtest.h>

TEST(KoDataType, IsDataTypeCoversTheWholeGroup) {
    const struct {
        KoInt64 code;
        bool expected;
    } cases[] = {
        {0x2000000, true},  {0x2081000, true},   {0x20FFFFF, true},    {KoDataType::TEXTUTF8, true},
        {0x2012345, true},                                              // unnamed codes count too
        {0x1FFFFFF, false}, {0x2100000, false},  {0x8130000, false},    // KoString
        {0, false},         {-0x2000000, false}, {0x102000000, false},  // a 64-bit id is not cut
                                                                        // down into the range
    };
    for (const auto& c : cases)
        EXPECT_EQ(KoDataType::IsDataType(c.code), c.expected) << std::hex << c.code;
}

TEST(KoDataType, CodesThatDifferFromTheirNeighbours) {
    // Stored in tables and files: these must never move.
    EXPECT_EQ(KoDataType::ANY, 0x2000000);
    EXPECT_EQ(KoDataType::BINARY, KoDataType::ANY);
    EXPECT_EQ(KoDataType::DATATYPEVALUE, KoDataType::ANY);
    EXPECT_EQ(KoDataType::TEXTUTF8, 0x2010300);  // not KoEncodingType::UTF8
    EXPECT_EQ(KoDataType::ARRAYDATA, KoDataType::INFOLIST);
    EXPECT_EQ(KoDataType::BYTE, 0x2080900);
    EXPECT_EQ(KoDataType::FLOAT, 0x2081000);  // not 0x2080a00
}
