/*
 * Checks platform::hexValue and platform::isHexDigit against every byte value, and that the lower-
 * and upper-case digit tables read back to their index in their own case.
 */
#include "Platform/Common/Hex.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

TEST(Hex, DigitValuesOfEitherCaseAndNothingElse) {
    // -1 is what hexValue is expected to return for a byte that is no hex digit.
    for (int byte = 0; byte < 256; ++byte) {
        int expected = -1;
        if (byte >= '0' && byte <= '9') {
            expected = byte - '0';
        } else if (byte >= 'a' && byte <= 'f') {
            expected = byte - 'a' + 10;
        } else if (byte >= 'A' && byte <= 'F') {
            expected = byte - 'A' + 10;
        }
        auto c = static_cast<unsigned char>(byte);
        EXPECT_EQ(platform::hexValue(c), expected) << byte;
        // Where char is signed, the cast makes bytes from 128 up negative, so isHexDigit must
        // refuse those too.
        EXPECT_EQ(platform::isHexDigit(static_cast<char>(c)), expected >= 0) << byte;
    }
}

TEST(Hex, WrittenDigitsReadBackInTheirCase) {
    for (int value = 0; value < 16; ++value) {
        const char lower = platform::lowerHexDigits[value];
        const char upper = platform::upperHexDigits[value];
        EXPECT_EQ(platform::hexValue(static_cast<unsigned char>(lower)), value);
        EXPECT_EQ(platform::hexValue(static_cast<unsigned char>(upper)), value);
        EXPECT_FALSE(std::isupper(static_cast<unsigned char>(lower))) << value;
        EXPECT_FALSE(std::islower(static_cast<unsigned char>(upper))) << value;
    }
}

} // namespace
