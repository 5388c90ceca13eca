#include "qngadget/setup/SetupText.h"

#include <gtest/gtest.h>

namespace {

TEST(SetupText, CutTo255Bytes)
{
    EXPECT_EQ(setupText(""), "");
    const std::string fits(255, 'a');
    EXPECT_EQ(setupText(fits), fits);
    EXPECT_EQ(setupText(fits + "b"), fits);
    EXPECT_EQ(setupText(std::string(1000, 'c')), std::string(255, 'c'));
}

TEST(SetupText, CutKeepsWholeCharacters)
{
    const std::string twoBytes = "\xc3\xa9";       // é
    const std::string threeBytes = "\xe2\x82\xac"; // €
    // A character ending exactly at the limit stays.
    EXPECT_EQ(setupText(std::string(253, 'a') + twoBytes + "z"), std::string(253, 'a') + twoBytes);
    // One that would be split goes whole.
    EXPECT_EQ(setupText(std::string(254, 'a') + twoBytes), std::string(254, 'a'));
    EXPECT_EQ(setupText(std::string(253, 'a') + threeBytes), std::string(253, 'a'));
    EXPECT_EQ(setupText(std::string(254, 'a') + threeBytes), std::string(254, 'a'));
}

} // namespace
