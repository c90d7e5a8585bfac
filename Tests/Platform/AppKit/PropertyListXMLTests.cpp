/*
 * Checks how PropertyList reads XML lists through readKey, which returns a ListRead holding either
 * the value stored under one key or the Refusal the reader gave. Each test fills a table of cases,
 * wraps dictionary entries in a minimal list with document (or withUnit for UTF-16 with a chosen
 * code unit), and compares each read with the expected one inside a SCOPED_TRACE so that a failing
 * case names itself. The three tables cover the text encodings accepted and refused, the grammar
 * of integer, real and date elements, and how malformed UTF-8 and misplaced markup are handled.
 */
#include "Platform/AppKit/PropertyList.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tests/Platform/AppKit/AppKitTestSupport.h"
#include "Tests/Support/PropertyLists.h"

namespace {

using namespace appkit;
using Value = PropertyList::Value;
using Refusal = PropertyList::Refusal;
using support::utf16WithMark;
using support::app_kit::ListRead;
using support::app_kit::readKey;

Value text(const std::string& bytes) {
    return Value(bytes);
}

// Builds a Data value from raw bytes; the cases expect one where a text's bytes cannot form valid
// text, so the reader keeps those bytes as data instead of refusing the whole list.
Value data(const std::string& bytes) {
    return Value(Value::Data(bytes.begin(), bytes.end()));
}

Value integer(std::int64_t value) {
    return Value(value);
}

// A list whose dictionary holds `entries`, after a declaration naming `encoding` (none when
// empty).
std::string document(const std::string& entries, const std::string& encoding = "") {
    // With an empty encoding no declaration is written at all, so those cases show what the reader
    // does with only a byte order mark, or nothing, to go on.
    std::string declaration =
        encoding.empty() ? "" : "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n";
    return declaration + "<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

// The list in UTF-16 with its byte order mark, the unit `unit` standing for its one "X".
std::string withUnit(const std::string& list, bool bigEndian, std::uint16_t unit) {
    std::string bytes = utf16WithMark(list, bigEndian);
    // The "X" is found as one whole UTF-16 code unit in the chosen byte order, so it is not
    // confused with an X byte inside another unit; only the first match is replaced, so callers
    // pass a list holding one X.
    std::size_t at = bytes.find(bigEndian ? std::string("\0X", 2) : std::string("X\0", 2));
    // Worked example: unit 0xD800 in little-endian order writes 0x00 then 0xD8, while 0xDC00 in
    // big-endian order writes 0xDC then 0x00, giving a lone surrogate that document and
    // utf16WithMark could not produce from UTF-8 input.
    bytes[at] = static_cast<char>(bigEndian ? unit >> 8 : unit & 0xFF);
    bytes[at + 1] = static_cast<char>(bigEndian ? unit & 0xFF : unit >> 8);
    return bytes;
}

// Prepended to show that a UTF-8 byte order mark is read with or without a declaration, and
// refused when the declaration names ISO-8859-1.
const std::string utf8Mark = "\xEF\xBB\xBF";

TEST(PropertyListXML, ReadsTheEncodingsThePlatformReads) {
    struct Case {
        const char* name;
        std::string list;
        ListRead read;
        // Every document here stores its value under "a"; a case overrides the key when it
        // differs, as the ISO-8859-1 case does by looking its key up by UTF-8 bytes, which shows
        // that keys are converted before lookup.
        std::string key = "a";
    };
    const std::string entries = "<key>a</key><string>\xC3\xA9\xF0\x9F\x98\x80</string>";
    const Value unicode = text("\xC3\xA9\xF0\x9F\x98\x80");
    // Lists within the guard whose texts take more bytes as UTF-8: 3 MB and 4 MB.
    std::size_t cjk = 0;
    std::size_t accented = 0;
    const std::string wideUTF16 = support::hostile::wideText(true, PropertyList::sizeGuard, &cjk);
    const std::string wideLatin1 =
        support::hostile::wideText(false, PropertyList::sizeGuard, &accented);
    // Each U+4E00 takes three UTF-8 bytes and each U+00E9 two, so these checks prove that the
    // converted texts pass 2,000,000 bytes even though each list stays within sizeGuard, as the
    // loop below asserts.
    EXPECT_GT(3 * cjk, 2'000'000u);
    EXPECT_GT(2 * accented, 2'000'000u);
    // Builds the expected text by concatenating `letter` `count` times; for example, a two-byte
    // letter repeated 3 times gives 6 bytes.
    auto repeated = [](const std::string& letter, std::size_t count) {
        std::string out;
        for (std::size_t index = 0; index < count; ++index) {
            out += letter;
        }
        return text(out);
    };
    // In this table the byte order mark decides the encoding. UTF-16 with a mark is read even when
    // its declaration names UTF-8, UTF-16 without a mark is Refusal::notAList, and a declaration
    // that contradicts the mark, names an encoding other than UTF-8, UTF-16, ISO-8859-1 or
    // US-ASCII, or is malformed is Refusal::encoding.
    const std::vector<Case> cases = {
        {"UTF-8 with a byte order mark", utf8Mark + document(entries, "UTF-8"), unicode},
        {"UTF-8 with a byte order mark and no declaration", utf8Mark + document(entries), unicode},
        {"UTF-8 declared in lower case", document(entries, "utf-8"), unicode},
        {"UTF-16 big-endian", utf16WithMark(document(entries, "UTF-16"), true), unicode},
        {"UTF-16 little-endian", utf16WithMark(document(entries, "UTF-16"), false), unicode},
        {"UTF-16 declared as UTF-8", utf16WithMark(document(entries, "UTF-8"), false), unicode},
        {"UTF-16 with no declaration", utf16WithMark(document(entries), true), unicode},
        {"UTF-16 without a byte order mark", utf16WithMark(document(entries), true).substr(2),
         Refusal::notAList},
        {"UTF-16 with an odd byte at the end",
         utf16WithMark(document(entries), false) + std::string(1, '\0'), Refusal::encoding},
        {"UTF-16 declared without a byte order mark", document(entries, "UTF-16"),
         Refusal::encoding},
        {"a UTF-16 mark with ISO-8859-1 declared",
         utf16WithMark(document(entries, "ISO-8859-1"), false), Refusal::encoding},
        {"a UTF-8 mark with ISO-8859-1 declared", utf8Mark + document(entries, "ISO-8859-1"),
         Refusal::encoding},
        {"a UTF-16 text holding a lone surrogate",
         withUnit(document("<key>a</key><string>X</string>"), false, 0xD800), data("\xED\xA0\x80")},
        {"a UTF-16 key holding a lone surrogate",
         withUnit(document("<key>a</key><string>x</string><key>X</key><string>y</string>"), true,
                  0xDC00),
         Refusal::keyNotText},
        {"ISO-8859-1 with a key beyond ASCII",
         document("<key>\xE9</key><string>\xFC</string>", "ISO-8859-1"), text("\xC3\xBC"),
         "\xC3\xA9"},
        {"ISO-8859-1 declared in lower case with single quotes",
         "<?xml version='1.0' encoding='iso-8859-1'?>" +
             document("<key>a</key><string>\xA0</string>"),
         text("\xC2\xA0")},
        {"US-ASCII", document("<key>a</key><string>x&#xE9;</string>", "US-ASCII"),
         text("x\xC3\xA9")},
        {"US-ASCII with UTF-8 in a text",
         document("<key>a</key><string>\xC3\xA9</string>", "US-ASCII"), data("\xC3\xA9")},
        {"US-ASCII with UTF-8 in a key",
         document("<key>\xC3\xA9</key><string>x</string>", "US-ASCII"), Refusal::keyNotText},
        {"another encoding", document(entries, "Shift_JIS"), Refusal::encoding},
        {"the word encoding within another value",
         "<?xml version=\"1.0 encoding='ISO-8859-1'\"?>" + document(entries), unicode},
        {"a malformed pseudo-attribute besides the encoding",
         "<?xml version=1.0 encoding=\"UTF-8\"?>" + document(entries), Refusal::encoding},
        {"an empty encoding name", "<?xml version=\"1.0\" encoding=\"\"?>" + document(entries),
         Refusal::encoding},
        {"an encoding named without quotes",
         "<?xml version=\"1.0\" encoding=UTF-8?>" + document(entries), Refusal::encoding},
        {"UTF-16 filling the guard with U+4E00", wideUTF16, repeated("\xE4\xB8\x80", cjk), "Text"},
        {"ISO-8859-1 filling the guard with U+00E9", wideLatin1, repeated("\xC3\xA9", accented),
         "Text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps every case within the reader's size guard, so the two wide cases test how much the
        // text grows on conversion rather than the guard itself.
        ASSERT_LE(c.list.size(), PropertyList::sizeGuard);
        EXPECT_EQ(readKey(c.list, c.key), c.read);
    }
}

TEST(PropertyListXML, ReadsNumbersAndDatesByTheirGrammar) {
    struct Case {
        std::string element;
        ListRead read;
    };
    // Reals accept forms such as ".5" and "5.", signed exponents and a case-insensitive,
    // optionally signed inf or infinity; they refuse hex floats, commas, trailing spaces and
    // partial words such as "infinit".
    const double infinity = std::numeric_limits<double>::infinity();
    // Integers are decimal even with leading zeros ("08" reads as 8), allow leading whitespace and
    // one sign but no trailing characters, and take hex after 0x or 0X. Out-of-range values are
    // pinned here: 9223372036854775808 reads as the int64 minimum, and anything needing more than
    // 64 bits reads as -1.
    const std::vector<Case> cases = {
        {"<integer>08</integer>", integer(8)},
        {"<integer>09</integer>", integer(9)},
        {"<integer>010</integer>", integer(10)},
        {"<integer> \n\t+7</integer>", integer(7)},
        {"<integer>0xfF</integer>", integer(255)},
        {"<integer>-0x10</integer>", integer(-16)},
        {"<integer>0X1f</integer>", integer(31)},
        {"<integer>-9223372036854775808</integer>",
         integer(std::numeric_limits<std::int64_t>::min())},
        {"<integer>9223372036854775808</integer>",
         integer(std::numeric_limits<std::int64_t>::min())},
        {"<integer>0xFFFFFFFFFFFFFFFF</integer>", integer(-1)},
        {"<integer>18446744073709551616</integer>", integer(-1)},
        {"<integer>0x10000000000000000</integer>", integer(-1)},
        {"<integer>-18446744073709551616</integer>", integer(-1)},
        {"<integer>12abc</integer>", Refusal::number},
        {"<integer>12 </integer>", Refusal::number},
        {"<integer>1.0</integer>", Refusal::number},
        {"<integer>0x</integer>", Refusal::number},
        {"<integer>0xG</integer>", Refusal::number},
        {"<integer>-</integer>", Refusal::number},
        {"<integer>+-1</integer>", Refusal::number},
        {"<integer></integer>", Refusal::number},
        {"<integer/>", Refusal::number},
        {"<real>1.5</real>", Value(1.5)},
        {"<real> .5</real>", Value(0.5)},
        {"<real>5.</real>", Value(5.0)},
        {"<real>-2E+3</real>", Value(-2000.0)},
        {"<real>1e-2</real>", Value(0.01)},
        {"<real>42</real>", Value(42.0)},
        {"<real>inf</real>", Value(infinity)},
        {"<real>-Infinity</real>", Value(-infinity)},
        {"<real>+INF</real>", Value(infinity)},
        {"<real>1.5xyz</real>", Refusal::number},
        {"<real>1.5 </real>", Refusal::number},
        {"<real>1,5</real>", Refusal::number},
        {"<real>.</real>", Refusal::number},
        {"<real>e5</real>", Refusal::number},
        {"<real>1e</real>", Refusal::number},
        {"<real>0x1p3</real>", Refusal::number},
        {"<real>infinit</real>", Refusal::number},
        {"<real>nan(1)</real>", Refusal::number},
        {"<real></real>", Refusal::number},
        {"<real/>", Refusal::number},
        {"<date>2024-02-29T00:00:00Z</date>", Value(Value::Date{730'857'600})},
        {"<date>garbage</date>", Refusal::date},
        {"<date>2024-02-29</date>", Refusal::date},
        {"<date>2024-13-01T00:00:00Z</date>", Refusal::date},
        {"<date></date>", Refusal::date},
        {"<date/>", Refusal::date},
    };
    // A date must carry both a date and a time ending in Z; a date alone, an impossible month,
    // free text or an empty element is Refusal::date.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        EXPECT_EQ(readKey(document("<key>a</key>" + c.element)), c.read);
    }
    // NaN gets its own loop because NaN compares unequal to itself, so EXPECT_EQ against a NaN
    // Value could never pass; std::isnan checks the read instead.
    for (const char* nan : {"nan", "-NaN", "+nan"}) {
        SCOPED_TRACE(nan);
        auto read = readKey(document(std::string("<key>a</key><real>") + nan + "</real>"));
        const Value* value = std::get_if<Value>(&read);
        // Asserting first stops the iteration when the read is a refusal or not a real, before the
        // optional double is dereferenced.
        ASSERT_TRUE(value && value->get<double>());
        EXPECT_TRUE(std::isnan(*value->get<double>()));
    }
}

TEST(PropertyListXML, ReadsTextsAndMarkupStrictly) {
    struct Case {
        const char* name;
        std::string list;
        ListRead read;
    };
    // Overlong forms, code points past U+10FFFF and bad continuation bytes come back as data, like
    // the lone surrogate in the encodings test. A character reference becomes UTF-8 in a text, but
    // a referenced surrogate in a key is Refusal::keyNotText. A quoted "]>" does not end the
    // internal subset, and a start tag where an end tag belongs, or a document type between
    // values, is Refusal::markup.
    const std::vector<Case> cases = {
        {"an overlong form", document("<key>a</key><string>\xE0\x80\xAF</string>"),
         data("\xE0\x80\xAF")},
        {"a code point beyond U+10FFFF", document("<key>a</key><string>\xF4\x90\x80\x80</string>"),
         data("\xF4\x90\x80\x80")},
        {"a bad last continuation byte", document("<key>a</key><string>\xE2\x82\x41</string>"),
         data("\xE2\x82\x41")},
        {"U+0800 from a reference", document("<key>a</key><string>&#x800;</string>"),
         text("\xE0\xA0\x80")},
        {"a key holding a referenced surrogate",
         document("<key>a</key><string>x</string><key>&#xD800;</key><string>y</string>"),
         Refusal::keyNotText},
        {"a single-quoted literal holding ]> in the document type",
         "<!DOCTYPE plist [ <!ENTITY e ']>'> ]>" + document("<key>a</key><string>x</string>"),
         text("x")},
        {"a start tag where the end tag belongs", document("<key>a</key><integer>1<xinteger>"),
         Refusal::markup},
        {"a document type between values",
         document("<key>a</key><!DOCTYPE plist><string>x</string>"), Refusal::markup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readKey(c.list), c.read);
    }
}

} // namespace
