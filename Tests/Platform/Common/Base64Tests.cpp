#include "Platform/Common/Base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(Base64, EncodesWithPaddingAndTheStandardAlphabet) {
    struct Case {
        Bytes in;
        std::string out;
    };
    const Case cases[] = {
        {{}, ""},
        {bytes("f"), "Zg=="},
        {bytes("fo"), "Zm8="},
        {bytes("foo"), "Zm9v"},
        {bytes("foobar"), "Zm9vYmFy"},
        {{0xFB, 0xEF}, "++8="},
        {{0xFF, 0xFF, 0xFF}, "////"},
        {{0x00, 0x10, 0x83}, "ABCD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::base64Encode(c.in), c.out);
        EXPECT_EQ(platform::base64Decode(c.out), c.in) << c.out;
    }
}

// The two decoders on the same texts: the strict one of the JSON coder refuses anything but the
// canonical form, the skipping one of property lists reads whatever it can.
TEST(Base64, StrictAndSkippingDecodersTable) {
    struct Case {
        std::string text;
        std::optional<std::string> strict;
        std::string skipping;
    };
    const Case cases[] = {
        {"", "", ""},
        {"Zm9vYmFy", "foobar", "foobar"},
        {"Zg==", "f", "f"},
        {"Zm8=", "fo", "fo"},
        // Length not a multiple of four: the unfinished group gives nothing.
        {"Zm9", std::nullopt, ""},
        {"Zm9vY", std::nullopt, "foo"},
        {"Zg=", std::nullopt, ""},
        // White space and line breaks, as writers wrap the text.
        {"Zm9v\nYmFy", std::nullopt, "foobar"},
        {"  Zg==  ", std::nullopt, "f"},
        {"Zm9v\r\n\tYmFy\n", std::nullopt, "foobar"},
        // Bytes outside the alphabet: the URL-safe letters, other punctuation.
        {"Zm-v", std::nullopt, ""},
        {"Zm9v-YmFy", std::nullopt, "foobar"},
        {"Z*m9v", std::nullopt, "foo"},
        // Padding that is not at the end, or more than two.
        {"Zg==Zm8=", std::nullopt, "ffo"},
        {"Z===", std::nullopt, ""},
        {"=Zm9", std::nullopt, "\x99\xBD"},
        {"Zm=v", std::nullopt, "f"},
        // Bits left over by the padding that are not zero.
        {"Zh==", std::nullopt, "f"},
        {"Zm9=", std::nullopt, "fo"},
    };
    for (const Case& c : cases) {
        auto strict = platform::base64Decode(c.text);
        if (c.strict) {
            EXPECT_EQ(strict, bytes(*c.strict)) << c.text;
        } else {
            EXPECT_FALSE(strict.has_value()) << c.text;
        }
        EXPECT_EQ(platform::base64DecodeSkipping(c.text), bytes(c.skipping)) << c.text;
    }
}

} // namespace
