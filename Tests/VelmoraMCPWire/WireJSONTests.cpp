/*
 * Tests for WireJSON: parsing under a byte limit and a nesting limit, the kind of failure each bad
 * document raises, the canonical text that data() writes, the SHA-256 digest of that text, key-set
 * and string checks, structural equality, copy independence and conversion to and from
 * nlohmann::json. outcomeOf turns each parse attempt into one Outcome, so the large table and the
 * generated cases below can be checked in one loop. Canonical text is read back through parse in
 * several tests, so the writer and the reader are checked against each other.
 */
#include "VelmoraMCPWire/WireJSON.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <cstdio>
#include <set>
#include <string>
#include <variant>

namespace {

// ok means the parse returned; limit and invalid are the two WireFailure kinds seen here; token
// stands for a WireJSONTokenError, which is raised apart from WireFailure.
enum class Outcome { ok, invalid, limit, token };

// The default limit is 1 << 20, which is 1,048,576 bytes. Any other exception type escapes and
// fails the calling test.
Outcome outcomeOf(std::string_view document, std::int64_t limit = 1 << 20) {
    try {
        (void)WireJSON::parse(document, limit);
        return Outcome::ok;
    } catch (const WireFailure& failure) {
        if (failure.kind() == WireFailure::Kind::limit)
            return Outcome::limit;
        // A WireFailure of a kind other than limit or invalid is recorded as a test failure, but
        // the case is still reported as invalid.
        EXPECT_EQ(failure.kind(), WireFailure::Kind::invalid);
        return Outcome::invalid;
    } catch (const WireJSONTokenError&) {
        return Outcome::token;
    }
}

// For example, nested(3, "1") gives "[[[1]]]" and nested(2, "") gives "[[]]".
std::string nested(int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// An object of `count` distinct members k0, k1, ... followed by the extra member text.
std::string wideObject(int count, std::string_view extra) {
    std::string out = "{";
    for (int i = 0; i < count; ++i)
        out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return out + std::string(extra) + "}";
}

// Parses under the default 1 << 20 limit and returns the written text, so a parse failure throws
// out of the calling test.
std::string canonical(std::string_view document) {
    return WireJSON::parse(document, 1 << 20).data();
}

// Objects of up to 16 members find duplicates by a scan and sort in a 16-slot array; from the
// 17th member on, a set and a full sort take over. Each member's value is its key's place in
// the alphabet, so a member that parts from its key shows in the written text.
const std::string letters = "abcdefghijklmnopq";

// For example, "ac" gives "a":0,"c":2 with no braces, because a value is the letter's distance
// from 'a'.
std::string letterMembers(std::string_view keys) {
    std::string out;
    for (char key : keys) {
        if (!out.empty())
            out += ",";
        out += "\"" + std::string(1, key) + "\":" + std::to_string(key - 'a');
    }
    return out;
}

std::string escapedLetter(char key) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(key));
    return text;
}

// One size below, one at and one above the 16-member bound described above.
constexpr std::size_t boundarySizes[] = {15, 16, 17};

struct ParseCase {
    std::string name;
    std::string document;
    Outcome expected;
};

// In the depth cases, 32 arrays around a number pass and 33 hit the limit, while 33 empty arrays
// pass and 34 hit it. So a value may sit 33 levels deep, counting the outer array as level 1. With
// 33 open brackets and no more input, the limit is reported rather than the end of input.
TEST(WireJSONParse, AcceptsAndRefusesDocuments) {
    std::vector<ParseCase> cases = {
        {"empty", "", Outcome::invalid},
        {"whitespace only", " \t\r\n", Outcome::invalid},
        {"mixed whitespace", " \t\r\n{ \"a\" :\t[ 1 ,\n2 ]\r} \n", Outcome::ok},
        {"form feed before a value", "\f1", Outcome::token},
        {"bare number", "42", Outcome::ok},
        {"bare string", "\"x\"", Outcome::ok},
        {"bare true", "true", Outcome::ok},
        {"bare null", "null", Outcome::ok},
        {"array trailing comma", "[1,]", Outcome::invalid},
        {"object trailing comma", "{\"a\":1,}", Outcome::invalid},
        {"elements without comma", "[1 2]", Outcome::invalid},
        {"member without colon", "{\"a\" 1}", Outcome::invalid},
        {"unquoted key", "{a:1}", Outcome::invalid},
        {"duplicate key", "{\"a\":1,\"a\":2}", Outcome::invalid},
        {"duplicate key by u escape", "{\"a\":1,\"\\u0061\":2}", Outcome::invalid},
        {"duplicate key refused before a too-deep value", "{\"a\":1,\"a\":" + nested(40, "1") + "}",
         Outcome::invalid},
        {"wide object", wideObject(40, "\"z\":0"), Outcome::ok},
        {"wide object, duplicate last", wideObject(40, "\"k3\":0"), Outcome::invalid},
        {"wide object, duplicate by u escape", wideObject(40, "\"\\u006b7\":0"), Outcome::invalid},
        {"wide object, escaped key that is new", wideObject(40, "\"\\u006b\\u0041\":0"),
         Outcome::ok},
        {"literal with an extra letter", "truex", Outcome::invalid},
        {"literal cut short", "nul", Outcome::invalid},
        {"literal extra letter in array", "[falsey]", Outcome::invalid},
        {"raw tab in string", "\"a\tb\"", Outcome::invalid},
        {"raw line feed in string", "\"a\nb\"", Outcome::invalid},
        {"escaped tab and line feed", "\"a\\tb\\n\"", Outcome::ok},
        {"backslash as last byte", "\"\\", Outcome::invalid},
        {"unfinished string", "\"abc", Outcome::invalid},
        {"unknown escape", "\"\\x\"", Outcome::token},
        {"short u escape", "\"\\u12\"", Outcome::token},
        {"unpaired high surrogate", "\"\\ud800\"", Outcome::token},
        {"lone low surrogate", "\"\\udc00\"", Outcome::token},
        {"surrogate pair", "\"\\ud83d\\ude00\"", Outcome::ok},
        {"invalid UTF-8", "\"\xC3\x28\"", Outcome::token},
        {"overlong UTF-8", "\"\xC0\xAF\"", Outcome::token},
        {"DEL and non-ASCII pass", "\"\x7F\xC3\xA9\"", Outcome::ok},
        {"value then garbage", "1 x", Outcome::invalid},
        {"value then whitespace", "{} \n", Outcome::ok},
        {"two values", "{}{}", Outcome::invalid},
        {"plus sign", "+1", Outcome::token},
        {"leading point", ".5", Outcome::token},
        {"leading zero", "01", Outcome::token},
        {"hexadecimal", "0x10", Outcome::token},
        {"NaN", "NaN", Outcome::token},
        {"fraction without digits", "1.", Outcome::token},
        {"exponent without digits", "1e", Outcome::token},
        {"colon where a value is expected", "[:]", Outcome::token},
        {"exponent number", "-1.5E+3", Outcome::ok},
        {"too large for a double", "1e400", Outcome::invalid},
        {"too many digits for a double", "1" + std::string(400, '0'), Outcome::invalid},
        {"too small for a double rounds to zero", "-1e-400", Outcome::ok},
        {"long fraction below the double range", "0." + std::string(400, '0') + "1", Outcome::ok},
        {"empty number where a value is expected", "[,1]", Outcome::invalid},
        {"32 nested arrays around a number", nested(32, "1"), Outcome::ok},
        {"33 nested arrays around a number", nested(33, "1"), Outcome::limit},
        {"33 nested arrays, innermost empty", nested(33, ""), Outcome::ok},
        {"34 nested arrays, innermost empty", nested(34, ""), Outcome::limit},
        {"unclosed array", "[1", Outcome::invalid},
        {"unclosed object", "{\"a\":1", Outcome::invalid},
        // Refusal order: the error kind tells which test came first.
        {"duplicate key refused before its bad number", "{\"a\":1,\"a\":01}", Outcome::invalid},
        {"wide object, duplicate refused before its bad number", wideObject(40, "\"k3\":01"),
         Outcome::invalid},
        {"NUL inside a number token", std::string("[1\0]", 4), Outcome::token},
        {"32 open brackets at end of input", std::string(32, '['), Outcome::invalid},
        {"33 open brackets at end of input", std::string(33, '['), Outcome::limit},
    };
    // Every raw byte below 0x20 inside a string is refused; the space above them passes.
    for (int byte = 0x00; byte <= 0x20; ++byte) {
        // The longest name, "raw byte 0x1F in string", takes 23 bytes, so 32 is enough.
        char name[32];
        std::snprintf(name, sizeof name, "raw byte 0x%02X in string", static_cast<unsigned>(byte));
        // Appending the byte as a char keeps NUL inside the document; the expected outcome flips
        // at 0x20, the space.
        cases.push_back({name, std::string("\"a") + static_cast<char>(byte) + "b\"",
                         byte < 0x20 ? Outcome::invalid : Outcome::ok});
    }
    // A repeat of the first, the 16th and the last key on both sides of the small-object bound:
    // raw, written as a u escape, and raw after an original written as a u escape.
    for (std::size_t count : boundarySizes) {
        // For count 15 the keys are "a" through "o"; for 17 they run to "q".
        const std::string keys = letters.substr(0, count);
        const std::string members = letterMembers(keys);
        cases.push_back(
            {std::to_string(count) + " distinct members", "{" + members + "}", Outcome::ok});
        // The set drops repeats: count 16 gives {0, 15}, count 15 skips 15 as out of range, and
        // count 17 gives {0, 15, 16}.
        for (std::size_t at : std::set<std::size_t>{0, 15, count - 1}) {
            if (at >= count)
                continue;
            const std::string key(1, keys[at]);
            const std::string name = std::to_string(count) + " members, repeat of " + key;
            // The repeat carries 99, a value no original member has.
            const std::string repeated = "{" + members + ",\"" + key + "\":99}";
            std::string escapedFirst = repeated;
            // The first match of the quoted key is the original member, and the three replaced
            // bytes are the quote, the letter and the quote. The original becomes the u escape and
            // the repeat stays raw.
            escapedFirst.replace(escapedFirst.find("\"" + key + "\""), 3,
                                 "\"" + escapedLetter(keys[at]) + "\"");
            cases.push_back({name, repeated, Outcome::invalid});
            cases.push_back({name + " as a u escape",
                             "{" + members + ",\"" + escapedLetter(keys[at]) + "\":99}",
                             Outcome::invalid});
            cases.push_back({name + " after a u escape", escapedFirst, Outcome::invalid});
        }
    }
    // The case name is streamed into each failure message, so a failing generated case can be told
    // apart.
    for (const auto& c : cases) {
        EXPECT_EQ(outcomeOf(c.document), c.expected) << c.name;
    }
}

// The byte count is checked before any parsing. The 11-byte "not json!!!" reports limit, not
// invalid. A 10-byte document passes a limit of 10, so the bound is inclusive. A negative limit
// refuses even the empty document, which otherwise is invalid.
TEST(WireJSONParse, SizeTestComesFirst) {
    EXPECT_EQ(outcomeOf("1234567890", 10), Outcome::ok);
    EXPECT_EQ(outcomeOf("12345678901", 10), Outcome::limit);
    EXPECT_EQ(outcomeOf("not json!!!", 10), Outcome::limit);
    EXPECT_EQ(outcomeOf("1", -1), Outcome::limit);
    EXPECT_EQ(outcomeOf("", -1), Outcome::limit);
}

// Each pass wraps the value in one more object. After 32 wraps the number sits at the same depth
// as in 32 nested arrays, and the 33rd wrap hits the limit just as an array would.
TEST(WireJSONParse, DepthCountsMemberValuesOfObjects) {
    std::string deep = "1";
    for (int i = 0; i < 32; ++i)
        deep = "{\"k\":" + deep + "}";
    EXPECT_EQ(outcomeOf(deep), Outcome::ok);
    EXPECT_EQ(outcomeOf("{\"k\":" + deep + "}"), Outcome::limit);
}

TEST(WireJSONParse, DecodesEscapesAndNumbers) {
    // The raw string holds each named escape once, then a two-byte and a four-byte UTF-8 character
    // written as u escapes, the second as a surrogate pair.
    WireJSON value = WireJSON::parse(R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","n":-0})", 1000);
    EXPECT_EQ(*value["s"]->text(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
    double zero = *value["n"]->numeric();
    EXPECT_EQ(zero, 0.0);
    // -0 is read as positive zero, which is also why it is written as "0" below.
    EXPECT_FALSE(std::signbit(zero));
}

struct CanonicalCase {
    std::string document;
    std::string text;
};

// The expected texts show that member keys sort by byte value, so "B" (0x42) comes before "_"
// (0x5F) and "a" (0x61). Integral doubles are written without a fraction ("1.0" becomes "1"). 1e21
// is written as "1e+21". Bytes below 0x20 become lower-case u escapes, except those with a named
// escape, while 0x7F and UTF-8 pass as raw bytes.
TEST(WireJSONData, WritesCanonicalText) {
    std::vector<CanonicalCase> cases = {
        {R"({"b":1,"a":[true,null],"c":"x/y"})", R"({"a":[true,null],"b":1,"c":"x/y"})"},
        {" { } ", "{}"},
        {"[ ]", "[]"},
        {"-0", "0"},
        {"-1e-400", "0"},
        {"2e-324", "0"},
        {"1", "1"},
        {"1.0", "1"},
        {"1e2", "100"},
        {"-7", "-7"},
        {"44100", "44100"},
        {"1.5", "1.5"},
        {"0.1", "0.1"},
        {"9007199254740991", "9007199254740991"},
        {"-9007199254740991", "-9007199254740991"},
        // Past 2^53 only the fewest digits that read back as the same double are written.
        {"36028797018963968", "36028797018963970"},
        {"72057594037927936", "72057594037927940"},
        {"-99999999999999984", "-99999999999999980"},
        {"9223372036854775807", "9223372036854776000"},
        {"-9223372036854775808", "-9223372036854776000"},
        {"18446744073709551616", "18446744073709552000"},
        {"1e21", "1e+21"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {"\"velmora://capabilities\"", "\"velmora://capabilities\""},
        {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7F\""},
        {R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
        {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
        {R"({"B":1,"a":2,"_":3})", R"({"B":1,"_":3,"a":2})"},
    };
    // Keys in reverse order move every member, on both sides of the small-object bound.
    for (std::size_t count : boundarySizes) {
        // The input lists the letters from last to first; the expected text lists them in order
        // with the same values.
        const std::string keys = letters.substr(0, count);
        cases.push_back({"{" + letterMembers(std::string(keys.rbegin(), keys.rend())) + "}",
                         "{" + letterMembers(keys) + "}"});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(canonical(c.document), c.text) << c.document;
    }
}

// Keys compare as text, so "k10" precedes "k2", and "a" comes before every "k" key.
TEST(WireJSONData, SortsMembersOfWideObjects) {
    std::string text = canonical(wideObject(40, "\"a\":true"));
    EXPECT_TRUE(text.starts_with(R"({"a":true,"k0":0,"k1":1,"k10":10,)")) << text;
    EXPECT_TRUE(text.ends_with(R"(,"k8":8,"k9":9})")) << text;
}

TEST(WireJSONData, NumbersReadBackExactly) {
    // These values need many digits or sit at range ends: 0.1 + 0.2 is not 0.3, and 5e-324 is the
    // smallest positive double.
    for (double number : {1e300, -2.5e-300, 9007199254740992.0, 0.1 + 0.2, 123456789.125, 5e-324}) {
        std::string text = WireJSON(number).data();
        EXPECT_EQ(*WireJSON::parse(text, 100).numeric(), number) << text;
        // The check passes when the first space-or-plus character is a plus sign, or when neither
        // character occurs.
        EXPECT_EQ(text.find_first_of(" +"), text.find('+')) << text; // no blanks
    }
}

// A non-finite number can be held in a value but is refused with kind invalid when data() writes
// it, even nested inside an array.
TEST(WireJSONData, NonFiniteNumberFailsToWrite) {
    WireJSON value = WireJSON::array({WireJSON(std::numeric_limits<double>::infinity())});
    try {
        (void)value.data();
        FAIL() << "wrote a non-finite number";
    } catch (const WireFailure& failure) {
        EXPECT_EQ(failure.kind(), WireFailure::Kind::invalid);
    }
}

TEST(WireJSONData, RoundTripsThroughItsOwnText) {
    // The document holds the empty key, a NUL written as an escape and U+2028, so these must
    // survive being written and read again.
    std::string document = R"({"z":[1,2.5,-3e-7,{"q":"\u2028\u0000"}],"a":{"":null,"x":false}})";
    WireJSON value = WireJSON::parse(document, 1000);
    std::string text = value.data();
    WireJSON again = WireJSON::parse(text, 1000);
    EXPECT_EQ(again, value);
    // The second writing matches the first, so the canonical text is stable under a round trip.
    EXPECT_EQ(again.data(), text);
}

TEST(WireJSONDigest, IsSHA256OfCanonicalText) {
    // The expected text is the lower-case hex of SHA-256 over the two bytes "{}"; each pair buffer
    // holds two hex digits and a NUL.
    unsigned char hash[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>("{}"), 2, hash);
    std::string expected;
    char pair[3];
    for (unsigned char byte : hash) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        expected += pair;
    }
    EXPECT_EQ(WireJSON(WireJSON::Object{}).digest(), expected);
    // Whitespace, member order and 1 against 1.0 all vanish in the canonical text, so both digests
    // match.
    EXPECT_EQ(WireJSON::parse("{ \"b\":1, \"a\":2 }", 100).digest(),
              WireJSON::parse("{\"a\":2,\"b\":1.0}", 100).digest());
}

// As the cases show, the first set lists the keys an object may have and the second the keys it
// must have. Any non-object is refused with kind invalid.
TEST(WireJSONExact, TestsKeySets) {
    auto passes = [](std::string_view document) {
        try {
            (void)WireJSON::parse(document, 100).exact({"a", "b"}, {"a"});
            return true;
        } catch (const WireFailure& failure) {
            EXPECT_EQ(failure.kind(), WireFailure::Kind::invalid);
            return false;
        }
    };
    EXPECT_TRUE(passes(R"({"a":1})"));
    EXPECT_TRUE(passes(R"({"a":1,"b":2})"));
    EXPECT_FALSE(passes(R"({"b":1})"));
    EXPECT_FALSE(passes(R"({"a":1,"c":2})"));
    EXPECT_FALSE(passes("[]"));
    EXPECT_FALSE(passes("\"a\""));
    EXPECT_NO_THROW((void)WireJSON::parse("{}", 10).exact({}, {}));
    EXPECT_THROW((void)WireJSON::parse(R"({"a":1})", 10).exact({}, {}), WireFailure);
    // "z" is required but missing, and "a" is present, so both rules can fail together.
    EXPECT_THROW((void)WireJSON::parse(R"({"a":1})", 10).exact({"a"}, {"z"}), WireFailure);
}

TEST(WireJSONBoundedString, TestsLengthAndControlCharacters) {
    // The bound counts bytes, not characters: two two-byte characters fill the limit of 4. The
    // empty string, any byte below 0x20 and any non-string are refused, while 0x7F passes.
    const std::vector<std::pair<WireJSON, bool>> cases = {
        {WireJSON("abcd"), true},
        {WireJSON("abcde"), false},
        {WireJSON(""), false},
        {WireJSON("\xC3\xA9\xC3\xA9"), true},   // four bytes
        {WireJSON("a\xC3\xA9\xC3\xA9"), false}, // five bytes
        {WireJSON("a\x1F"), false},
        {WireJSON("a\x7F"), true},
        {WireJSON(4.0), false},
        {WireJSON(nullptr), false},
    };
    // Any WireFailure counts as a refusal here; the written value goes into the failure message.
    for (const auto& [value, passes] : cases) {
        bool passed = true;
        try {
            (void)value.boundedString(4);
        } catch (const WireFailure&) {
            passed = false;
        }
        EXPECT_EQ(passed, passes) << value.data();
    }
}

// Object member order is ignored but array order is not, and numbers compare by value, so 1 equals
// 1.0 and -0 equals 0.0. A number never equals a string or a literal.
TEST(WireJSONEquality, IsStructural) {
    auto parse = [](std::string_view document) { return WireJSON::parse(document, 100); };
    EXPECT_EQ(parse(R"({"a":1,"b":2})"), parse(R"({"b":2,"a":1})"));
    EXPECT_NE(parse("[1,2]"), parse("[2,1]"));
    EXPECT_NE(parse("1"), parse("\"1\""));
    EXPECT_NE(parse("1"), parse("true"));
    EXPECT_EQ(parse("1"), parse("1.0"));
    EXPECT_EQ(parse("-0"), WireJSON(0.0));
    EXPECT_EQ(parse("null"), WireJSON());
}

TEST(WireJSONValue, CopiesAreIndependent) {
    WireJSON original = WireJSON::parse(R"({"a":1,"b":2})", 100);
    WireJSON copy = original;
    // fields() exposes the copy's members for change; erasing one must leave the original's
    // members untouched.
    copy.fields()->erase("a");
    EXPECT_NE(original["a"], nullptr);
    EXPECT_EQ(copy["a"], nullptr);
    // operator[] gives a null pointer both for a missing key and when the value is not an object.
    EXPECT_EQ(WireJSON(1.0)["a"], nullptr);
}

TEST(WireJSONGeneric, ConvertsBothWays) {
    WireJSON value = WireJSON::parse(R"({"a":[1,"x",true,null,{"b":-2.5}]})", 100);
    nlohmann::json generic = nlohmann::json::parse(value.data());
    // nlohmann's dump of this document matches the canonical text, so both writers agree on key
    // order and number form here.
    EXPECT_EQ(generic.dump(), value.data());
    EXPECT_EQ(WireJSON::fromGeneric(generic), value);
    EXPECT_EQ(WireJSON::fromGeneric(nlohmann::json::parse(R"({"n":3})")),
              WireJSON::parse(R"({"n":3})", 100));
}

} // namespace
