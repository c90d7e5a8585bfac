/*
 * Checks that vl_digest_text writes a digest as lower-case hex that vl_digest_from_text reads
 * back, and that reading refuses upper case, short text, a non-hex last character and empty text.
 */
#include "Platform/Common/DigestText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DigestText, ReadsBackOnlyTheLowerCaseTextItWrites) {
    unsigned char digest[VL_DIGEST_SIZE];
    for (int i = 0; i < VL_DIGEST_SIZE; ++i) {
        // Byte i is i*37+5 taken modulo 256, so the first four bytes 5, 42, 79, 116 give the text
        // 052a4f74.
        digest[i] = static_cast<unsigned char>(i * 37 + 5);
    }
    char text[VL_DIGEST_TEXT_SIZE];
    vl_digest_text(digest, text);
    const std::string written = text;
    ASSERT_EQ(written.substr(0, 8), "052a4f74");

    struct Case {
        const char* name;
        std::string text;
        bool read;
    };
    // Text past the 64 digits is ignored, as the second row shows.
    const std::vector<Case> cases = {
        {"as written", written, true},
        {"with more behind it", written + "\" ", true},
        {"upper-case digit", written.substr(0, 10) + "A" + written.substr(11), false},
        {"a digit short", written.substr(0, 63), false},
        {"other character last", written.substr(0, 63) + "g", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char read[VL_DIGEST_SIZE] = {};
        ASSERT_EQ(vl_digest_from_text(c.text.c_str(), read), c.read ? 1 : 0);
        if (c.read) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(read), VL_DIGEST_SIZE),
                      std::string(reinterpret_cast<char*>(digest), VL_DIGEST_SIZE));
        }
    }
}

} // namespace
