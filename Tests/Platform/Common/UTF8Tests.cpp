/*
 * Tests the UTF-8 helpers in platform: isUTF8 judging whole texts and views, utf8SequenceLength on
 * the first sequence, appendUTF8 on boundary code points, and repairedUTF8 both on chosen cases
 * and against GLib's g_utf8_make_valid on random bytes. The encoder's output is fed back to
 * isUTF8, so the two must agree at every boundary tested.
 */
#include "Platform/Common/UTF8.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <random>

#include <string>

namespace {

// The decoder stress cases: every row is whole text, judged as a whole.
TEST(UTF8, ValidityTable) {
    struct Case {
        std::string name;
        std::string bytes;
        bool valid;
    };
    // Rows sit on each side of every limit: the lowest and highest code point of each length,
    // either side of the surrogates, overlong forms of the same values, lead bytes from F5 up, and
    // sequences cut short or broken at each continuation.
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII with U+0000", std::string("a\0b", 3), true},
        {"U+007F", "\x7F", true},
        {"U+0080", "\xC2\x80", true},
        {"U+07FF", "\xDF\xBF", true},
        {"U+0800", "\xE0\xA0\x80", true},
        {"U+D7FF, below the surrogates", "\xED\x9F\xBF", true},
        {"U+E000, above the surrogates", "\xEE\x80\x80", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"U+10000", "\xF0\x90\x80\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"mixed text", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", true},
        {"overlong U+0000 in two bytes", "\xC0\x80", false},
        {"overlong U+007F in two bytes", "\xC1\xBF", false},
        {"overlong U+002F in three bytes", "\xE0\x80\xAF", false},
        {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", false},
        {"overlong U+002F in four bytes", "\xF0\x80\x80\xAF", false},
        {"overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", false},
        {"surrogate U+D800", "\xED\xA0\x80", false},
        {"surrogate U+DFFF", "\xED\xBF\xBF", false},
        {"surrogate pair written as two", "\xED\xA0\xBD\xED\xB8\x80", false},
        {"U+110000", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"lead F7", "\xF7\xBF\xBF\xBF", false},
        {"lead F8", "\xF8\x88\x80\x80\x80", false},
        {"lead FC", "\xFC\x84\x80\x80\x80\x80", false},
        {"lead FE", "\xFE", false},
        {"lead FF", "\xFF", false},
        {"lone continuation", "\x80", false},
        {"lone continuation BF", "a\xBF", false},
        {"two bytes cut short", "\xC2", false},
        {"three bytes cut to one", "\xE2", false},
        {"three bytes cut to two", "\xE2\x82", false},
        {"four bytes cut to three", "\xF0\x9F\x98", false},
        {"cut short before ASCII",
         "\xE2\x82"
         "a",
         false},
        {"bad second continuation", "\xE2\x82\x41", false},
        {"bad first continuation", "\xC3\x28", false},
        {"bad third continuation", "\xF0\x9F\x98\x41", false},
        {"continuation C0 after a lead", "\xE2\xC0\x80", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::isUTF8(c.bytes), c.valid) << c.name;
    }
}

// A sequence cut short by the end of the text, with its missing bytes still in memory beyond it.
TEST(UTF8, SequenceCutByTheEndOfTheViewIsInvalid) {
    // One complete sequence of each length from two to four bytes.
    const std::string whole[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                 "\xF4\x8F\xBF\xBF"};
    for (const std::string& sequence : whole) {
        const std::string text = "a" + sequence;
        EXPECT_TRUE(platform::isUTF8(text)) << sequence;
        // The view stops cut bytes into the sequence while the string still holds the rest, so a
        // check that read past the view's end would find a whole sequence and pass.
        for (std::size_t cut = 1; cut < sequence.size(); ++cut) {
            EXPECT_FALSE(platform::isUTF8(std::string_view(text.data(), 1 + cut)))
                << sequence << " cut to " << cut;
        }
    }
}

TEST(UTF8, SequenceLengthCountsTheWholeSequenceAtTheStart) {
    struct Case {
        std::string bytes;
        std::size_t length;
    };
    // A continuation byte after a whole sequence is not counted (the row giving 3), and a cut or
    // overlong sequence at the start gives 0.
    const Case cases[] = {
        {"a\xC3\xA9", 1},
        {"\xC3\xA9"
         "a",
         2},
        {"\xE2\x82\xAC\x80", 3},
        {"\xF0\x9F\x98\x80", 4},
        {"\xF0\x9F\x98", 0},
        {"\xC0\x80", 0},
    };
    for (const Case& c : cases) {
        // The bytes go in as unsigned with an explicit size, so the function sees no terminator.
        EXPECT_EQ(platform::utf8SequenceLength(
                      reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
                  c.length)
            << c.bytes;
    }
}

TEST(UTF8, EncodesBoundaryCodePointsInTheShortestForm) {
    struct Case {
        char32_t code;
        std::string bytes;
    };
    const Case cases[] = {
        {0x0000, std::string(1, '\0')}, {0x007F, "\x7F"},
        {0x0080, "\xC2\x80"},           {0x07FF, "\xDF\xBF"},
        {0x0800, "\xE0\xA0\x80"},       {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},       {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},  {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        // Starting from "x" shows that appendUTF8 appends to the string rather than replacing it.
        std::string out = "x";
        platform::appendUTF8(out, c.code);
        EXPECT_EQ(out, "x" + c.bytes) << static_cast<std::uint32_t>(c.code);
        EXPECT_TRUE(platform::isUTF8(out)) << static_cast<std::uint32_t>(c.code);
    }
}

// Each byte that starts no well-formed sequence becomes one U+FFFD; the rest, U+0000 too, stays.
TEST(UTF8, RepairReplacesEachByteThatStartsNoSequence) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string repaired;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // In the bad-last-continuation row, E2 and 82 form no complete sequence, so each becomes one
    // U+FFFD and 41 stays as A; the four bytes beyond U+10FFFF likewise give four replacements.
    const Case cases[] = {
        {"valid text", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"U+0000", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"a lone continuation byte", "a\x80z", "a" + fffd + "z"},
        {"a bad last continuation byte", "\xE2\x82\x41", fffd + fffd + "A"},
        {"a sequence cut by the end", "a\xF0\x9F\x98", "a" + fffd + fffd + fffd},
        {"an overlong form", "\xC0\x80", fffd + fffd},
        {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"lead FF", "\xFF", fffd},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::repairedUTF8(c.bytes), c.repaired) << c.name;
    }
}

// The repair a Services reply and the provider's record texts rely on is GLib's, byte for
// byte, on any bytes without U+0000 (which GLib would replace).
TEST(UTF8, RepairMatchesGLib) {
    // A fixed seed makes every run test the same byte strings, so a failure repeats.
    std::mt19937 random(2026);
    // The pieces mix ASCII, continuation bytes, lead bytes and second bytes on the limits after
    // E0, ED, F0 and F4, and hold no zero byte, which GLib would replace.
    const unsigned char pieces[] = {'a',  0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xA0,
                                    0xED, 0x9F, 0xEF, 0xF0, 0x90, 0xF4, 0x8F, 0xF5, 0xFF};
    for (int round = 0; round < 20'000; ++round) {
        // Lengths run from 0 to 11 bytes.
        std::string bytes(random() % 12, 'a');
        for (char& byte : bytes) {
            byte = static_cast<char>(pieces[random() % sizeof pieces]);
        }
        gchar* glib = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
        // Copied out before g_free; with no zero byte in the input, reading the result as a C
        // string takes all of it.
        const std::string expected = glib;
        g_free(glib);
        ASSERT_EQ(platform::repairedUTF8(bytes), expected) << ::testing::PrintToString(bytes);
    }
}

} // namespace
