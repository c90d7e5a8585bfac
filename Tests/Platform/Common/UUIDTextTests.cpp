/*
 * Checks that platform::uuidBytes accepts only the 36-character hyphenated form, in any mix of
 * letter case, and that platform::uuidText writes the parsed bytes back with upper-case letters.
 */
#include "Platform/Common/UUIDText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The bytes every accepted row spells, two hex digits per byte in order.
constexpr platform::UUIDBytes sample = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                        0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

TEST(UUIDText, ParsesTheHyphenatedFormOfEitherCaseOnly) {
    struct Case {
        std::string text;
        bool parses;
    };
    // Each refused row breaks one rule: length, hyphen positions, a character that is no hex
    // digit, or a brace in place of a digit.
    const Case cases[] = {
        {"01234567-89AB-CDEF-FEDC-BA9876543210", true},
        {"01234567-89ab-cdef-fedc-ba9876543210", true},
        {"01234567-89aB-CdEf-FeDc-bA9876543210", true},
        {"", false},
        {"01234567-89AB-CDEF-FEDC-BA987654321", false},   // 35 characters
        {"01234567-89AB-CDEF-FEDC-BA98765432100", false}, // 37 characters
        {"0123456-789AB-CDEF-FEDC-BA9876543210", false},  // a hyphen moved
        {"01234567089AB-CDEF-FEDC-BA9876543210", false},  // a digit for a hyphen
        {"01234567-89AB-CDEF-FEDC-BA987654321G", false},  // no hex digit
        {"01234567-89AB-CDEF-FEDC-BA987654321g", false},
        {"01234567-89AB-CDEF-FEDC-BA98765432:0", false},
        {"0123456789ABCDEFFEDCBA9876543210----", false},
        {"{1234567-89AB-CDEF-FEDC-BA9876543210", false},
    };
    for (const Case& c : cases) {
        auto bytes = platform::uuidBytes(c.text);
        ASSERT_EQ(bytes.has_value(), c.parses) << c.text;
        if (bytes) {
            EXPECT_EQ(*bytes, sample) << c.text;
            // All three accepted spellings write back as the same upper-case text.
            EXPECT_EQ(platform::uuidText(*bytes), "01234567-89AB-CDEF-FEDC-BA9876543210");
        }
    }
}

} // namespace
