/*
 * Drives PropertyList::read and readDictionary over XML and binary property lists, checking each
 * outcome as either a dictionary or a Refusal that names the rule the input broke. Binary inputs
 * are assembled object by object with BinaryList and the hostile generators, and XML inputs are
 * written as strings. readKey reduces a read to the value under key "a" or to the refusal. Hostile
 * shapes probe the value and byte budgets, the depth limit and shared references, while allocation
 * counters check that oversized lists are refused before their values are built. Further tests
 * cover the key filter, content equality of dictionary values and ValueBuilder.
 */
#include "Platform/AppKit/PropertyList.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/AppKit/PropertyListBuilder.h"
#include "Tests/Platform/AppKit/AppKitTestSupport.h"
#include "Tests/Support/Files.h"
#include "Tests/Support/PropertyLists.h"

namespace {

using namespace appkit;
using Value = PropertyList::Value;
using Refusal = PropertyList::Refusal;
using support::BinaryList;
using support::app_kit::ListRead;
using support::app_kit::readKey;
namespace hostile = support::hostile;

// Wraps bytes as a text value; data below wraps the same bytes as a data value, which the Unicode
// tests expect when a text is not valid.
Value text(const std::string& bytes) {
    return Value(bytes);
}

Value data(const std::string& bytes) {
    return Value(Value::Data(bytes.begin(), bytes.end()));
}

// The value of the key "a" in an XML list whose dictionary holds `entries` (written out), or
// the rule that refused the list.
ListRead readXML(const std::string& entries, const std::string& prolog = "") {
    // The prolog goes before the <plist> tag, so cases can add a document type or an XML
    // declaration.
    return readKey(prolog + "<plist version=\"1.0\"><dict>" + entries + "</dict></plist>");
}

// The value of the key "a" in a binary list whose value object is `object`, with further
// objects after it that it may refer to from index 2 on, or the rule that refused the list.
ListRead readBinary(const std::string& object, const std::vector<std::string>& more = {}) {
    // The key is added first and the value second, so they take indices 0 and 1 and the extras
    // start at 2, as the comment above promises.
    BinaryList list;
    std::size_t key = list.ascii("a");
    std::size_t value = list.add(object);
    for (const std::string& extra : more) {
        list.add(extra);
    }
    return readKey(list.bytes(list.dictionary({{key, value}})));
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) {
        // Each int becomes one byte of the string, so byte tables can be written as plain numbers.
        out += static_cast<char>(value);
    }
    return out;
}

// The adders of the one object that hostile::shared refers to again and again.
std::function<std::size_t(BinaryList&)> sharedObject(std::string object) {
    // The object is captured by value, so each call adds another copy to the list and returns its
    // index.
    return [object](BinaryList& list) { return list.add(object); };
}

std::function<std::size_t(BinaryList&)> sharedUTF16(std::size_t units, std::uint16_t unit) {
    // Builds a UTF-16 text of `units` copies of `unit` each time it is called.
    return [=](BinaryList& list) { return list.utf16(std::vector<std::uint16_t>(units, unit)); };
}

// How many values hostile::shared's "Shared" list makes in all.
std::size_t sharedCount(const PropertyList::Dictionary& info) {
    // Sums the sizes of the rows under "Shared"; every row must be an array, since the result of
    // get is dereferenced without a check.
    std::size_t count = 0;
    for (const Value& row : *info.at("Shared").get<Value::Array>()) {
        count += row.get<Value::Array>()->size();
    }
    return count;
}

TEST(PropertyList, HostileShapesAreReadOrRefusedWithinTheirBounds) {
    const std::map<std::string, std::string> entries = {{"CFBundleIdentifier", "a.b"}};
    struct Case {
        const char* name;
        std::string bytes;
        Refusal refusal;
        std::function<void(const PropertyList::Dictionary&)> check = nullptr; // when read
    };
    // Filled in by hostile::flatXML with how many values it wrote, then read back by that case's
    // check.
    std::size_t xmlValues = 0;
    const std::vector<Case> cases = {
        {"key holding U+0000", hostile::nulInKey(entries), Refusal::none,
         [](const PropertyList::Dictionary& info) {
             // std::string("x\0", 2) keeps the NUL that a C-string literal would cut off; the
             // other keys must still read as usual.
             EXPECT_EQ(info.at(std::string("x\0", 2)), text("v"));
             EXPECT_EQ(info.at("CFBundleIdentifier"), text("a.b"));
         }},
        {"nesting behind an unbalanced document type", hostile::hiddenNesting(entries, 2'000'000),
         Refusal::depth},
        {"arrays doubling 22 levels deep", hostile::doubling(22), Refusal::valueBudget},
        {"arrays doubling 25 levels deep", hostile::doubling(25), Refusal::valueBudget},
        {"arrays doubling 30 levels deep", hostile::doubling(30), Refusal::valueBudget},
        {"a text of 1 MB referred to 2,000 times", hostile::sharedText(1'000'000, 2'000),
         Refusal::byteBudget},
        {"a text of 1 MB referred to 4 times", hostile::sharedText(1'000'000, 4),
         Refusal::byteBudget},
        // The budgets: 333,333 values and 4,000,000 bytes of texts, keys and data.
        {"a 32-byte text referred to 125,000 times",
         hostile::shared(sharedObject(BinaryList::marker(0x50, 32) + std::string(32, 't')),
                         125'000),
         Refusal::byteBudget},
        {"a 5-unit UTF-16 text referred to 332,998 times",
         hostile::shared(sharedUTF16(5, 'u'), 332'998), Refusal::valueBudget},
        // A UTF-16 text counts the bytes of its UTF-8 form: 4.5 MB here, 3 MB as UTF-16.
        {"300,000 units of U+4E00 referred to 5 times",
         hostile::shared(sharedUTF16(300'000, 0x4E00), 5), Refusal::byteBudget},
        // Shared references within the budgets are followed wherever they stand.
        {"arrays doubling 15 levels deep", hostile::doubling(15), Refusal::none,
         [](const PropertyList::Dictionary& info) {
             // Walks the last child of each level: 14 arrays of two lead down to an empty array,
             // so 15 levels expand to 2^15 - 1 = 32,767 arrays, within the 333,333-value budget
             // that 2^22 - 1 overruns.
             const Value* level = &info.at("Nested");
             for (int depth = 1; depth < 15; ++depth) {
                 ASSERT_EQ(level->get<Value::Array>()->size(), 2u);
                 level = &level->get<Value::Array>()->back();
             }
             EXPECT_EQ(*level, Value(Value::Array{}));
         }},
        {"a text of 500 KB referred to 3 times", hostile::sharedText(500'000, 3), Refusal::none,
         [](const PropertyList::Dictionary& info) {
             // Three 500,000-byte texts make 1.5 MB, under the 4,000,000-byte budget that four
             // 1,000,000-byte texts reach.
             const auto& texts = *info.at("Texts").get<Value::Array>();
             ASSERT_EQ(texts.size(), 3u);
             EXPECT_EQ(texts[2], text(std::string(500'000, 't')));
         }},
        {"a 32-byte text referred to 124,999 times",
         hostile::shared(sharedObject(BinaryList::marker(0x50, 32) + std::string(32, 't')),
                         124'999),
         Refusal::none,
         [](const PropertyList::Dictionary& info) {
             // 124,999 texts of 32 bytes come to 3,999,968 bytes, while 125,000 would be exactly
             // 4,000,000, which the case above refuses. In the same way, 332,997 five-unit texts
             // pass and 332,998 are refused on values, although their bytes stay far below the
             // byte budget.
             EXPECT_EQ(sharedCount(info), 124'999u);
             EXPECT_EQ(info.at("Shared").get<Value::Array>()->back().get<Value::Array>()->back(),
                       text(std::string(32, 't')));
         }},
        {"a 5-unit UTF-16 text referred to 332,997 times",
         hostile::shared(sharedUTF16(5, 'u'), 332'997), Refusal::none,
         [](const PropertyList::Dictionary& info) { EXPECT_EQ(sharedCount(info), 332'997u); }},
        // 3.9 MB as UTF-8, 7.8 MB as UTF-16.
        {"300,000 units of U+0061 referred to 13 times",
         hostile::shared(sharedUTF16(300'000, 'a'), 13), Refusal::none,
         [](const PropertyList::Dictionary& info) {
             // Row 0, entry 12 is the 13th copy, and it must be read whole as a UTF-8 text of
             // 300,000 bytes.
             EXPECT_EQ(info.at("Shared").get<Value::Array>()->at(0).get<Value::Array>()->at(12),
                       text(std::string(300'000, 'a')));
         }},
        {"a flat binary list of 200,000 entries", hostile::flatBinary(200'000), Refusal::none,
         [](const PropertyList::Dictionary& info) {
             // 200,000 entries stay under the value budget, and the last one is expected to hold
             // 199,999 % 16 = 15.
             const auto& list = *info.at("List").get<Value::Array>();
             ASSERT_EQ(list.size(), 200'000u);
             EXPECT_EQ(list[199'999], Value(std::int64_t{199'999 % 16}));
         }},
        {"a flat XML list filling the guard", hostile::flatXML(entries, 2'000'000, &xmlValues),
         Refusal::none,
         [&](const PropertyList::Dictionary& info) {
             // The XML list fills the whole 2,000,000 bytes the loop allows and still yields more
             // than 285,000 values without being refused.
             EXPECT_GT(xmlValues, 285'000u);
             EXPECT_EQ(info.at("List").get<Value::Array>()->size(), xmlValues);
         }},
        {"a version that is no text", hostile::versionNotText(entries), Refusal::none,
         [](const PropertyList::Dictionary& info) {
             // A CFBundleVersion that is not a text is still read; string() gives nullptr for it
             // instead of the list being refused.
             EXPECT_EQ(info.at("CFBundleVersion").string(), nullptr);
             EXPECT_EQ(info.at("CFBundleIdentifier"), text("a.b"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every hostile input is at most 2,000,000 bytes, so each refusal comes from what the
        // bytes expand into, not from their size.
        ASSERT_LE(c.bytes.size(), 2'000'000u);
        auto outcome = PropertyList::read(c.bytes);
        ASSERT_EQ(outcome.refusal, c.refusal);
        // A dictionary comes back exactly when the refusal is none, so check, which is null for
        // refused cases, runs only on lists that were read.
        ASSERT_EQ(outcome.dictionary.has_value(), c.refusal == Refusal::none);
        if (outcome.dictionary) {
            c.check(*outcome.dictionary);
        }
    }
}

TEST(PropertyList, ListsBeyondTheBudgetsAreRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        std::string list;
        Refusal refusal;
    };
    const std::vector<Case> cases = {
        {"arrays doubling 22 levels deep", hostile::doubling(22), Refusal::valueBudget},
        {"a 5-unit UTF-16 text referred to 332,998 times",
         hostile::shared(sharedUTF16(5, 'u'), 332'998), Refusal::valueBudget},
        {"300,000 units of U+4E00 referred to 5 times",
         hostile::shared(sharedUTF16(300'000, 0x4E00), 5), Refusal::byteBudget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes allocated on this thread during the read must stay under 1 << 20 = 1,048,576, so
        // the budgets must be enforced before the 2^22 arrays, 332,998 texts or 4.5 MB of text are
        // built.
        std::size_t before = support::app_kit::bytesAllocatedByThisThread();
        EXPECT_EQ(PropertyList::read(c.list).refusal, c.refusal);
        EXPECT_LT(support::app_kit::bytesAllocatedByThisThread() - before, std::size_t{1} << 20);
    }
}

TEST(PropertyList, ReadsTheMarkupOfXMLLists) {
    const char* doctype = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                          "\"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    struct Case {
        const char* name;
        std::string entries;
        ListRead read;
        std::string prolog = "";
    };
    const std::vector<Case> cases = {
        {"the platform's document type", "<key>a</key><string>x</string>", text("x"), doctype},
        {"an internal subset with brackets and quotes", "<key>a</key><string>x</string>", text("x"),
         "<!DOCTYPE x [ <!ENTITY e \"]>\"> <!-- ] --> ]>"},
        {"comments and instructions between elements",
         "<!-- \" --><key>a</key><?pi x?><string>x</string><!-- -->", text("x")},
        {"a comment and CDATA inside a text",
         "<key>a</key><string>x<!-- <y> -->z<![CDATA[<&>]]></string>", text("xz<&>")},
        {"named and numeric references",
         "<key>a</key><string>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#X43;&#x1F600;</string>",
         text("<>&\"'ABC\xF0\x9F\x98\x80")},
        {"white space kept inside a text", "<key>a</key><string> x\n y </string>", text(" x\n y ")},
        {"a later key replaces an earlier one",
         "<key>a</key><string>1</string><key>a</key><string>2</string>", text("2")},
        {"self-closing values",
         "<key>a</key><array><string/><true/><false/><array/><dict/></array>",
         Value(Value::Array{text(""), Value(true), Value(false), Value(Value::Array{}),
                            Value(Value::Dictionary{})})},
        {"thousands of self-closing containers in a list",
         "<key>a</key><array>" +
             [] {
                 // 5,000 pairs give 10,000 empty containers side by side in one array.
                 std::string values;
                 for (int index = 0; index < 5'000; ++index) {
                     values += "<array/><dict/>";
                 }
                 return values;
             }() +
             "</array>",
         [] {
             // The expected list alternates an empty array and an empty dictionary, in the order
             // they were written.
             const Value list(Value::Array{});
             const Value dictionary(Value::Dictionary{});
             Value::Array values;
             for (int index = 0; index < 5'000; ++index) {
                 values.push_back(list);
                 values.push_back(dictionary);
             }
             return Value(std::move(values));
         }()},
        {"attributes and spaces in tags", "<key >a</key ><string id='>'>x</string >", text("x")},
        {"a key inside a list is a text", "<key>a</key><array><key>k</key></array>",
         Value(Value::Array{text("k")})},
        {"a key without a value is dropped", "<key>b</key><string>x</string><key>a</key>",
         text("(no key)")},
        {"integers as 64 bits",
         "<key>a</key><array><integer>42</integer><integer>-5</integer>"
         "<integer>18446744073709551615</integer></array>",
         Value(Value::Array{Value(std::int64_t{42}), Value(std::int64_t{-5}),
                            Value(std::int64_t{-1})})},
        {"reals", "<key>a</key><array><real>0.5</real><real>-2e3</real></array>",
         Value(Value::Array{Value(0.5), Value(-2000.0)})},
        {"a date", "<key>a</key><date>2024-05-06T07:08:09Z</date>",
         Value(Value::Date{736'672'089})},
        {"data wrapped over lines", "<key>a</key><data>\n\tAQID\n\tBA==\n</data>",
         data(bytes({1, 2, 3, 4}))},
        {"an unknown entity", "<key>a</key><string>&e;</string>", Refusal::markup},
        {"a reference to U+0000", "<key>a</key><string>&#0;</string>", Refusal::markup},
        {"a reference beyond Unicode", "<key>a</key><string>&#x110000;</string>", Refusal::markup},
        {"an element inside a text", "<key>a</key><string>x<b/></string>", Refusal::markup},
        {"text between elements", "<key>a</key>x<string>x</string>", Refusal::markup},
        {"a value without a key", "<string>x</string>", Refusal::markup},
        {"two keys in a row", "<key>a</key><key>b</key><string>x</string>", Refusal::markup},
        {"an element of another name", "<key>a</key><set/>", Refusal::markup},
        {"a mismatched end tag", "<key>a</key><array></dict>", Refusal::markup},
        {"an unterminated comment", "<key>a</key><!-- <string>x</string>", Refusal::markup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the value read for key "a", or the refusal, with the expected one. A case whose
        // key "a" has no value expects the text "(no key)". Integers keep 64 bits, so
        // 18446744073709551615 wraps to -1.
        EXPECT_EQ(readXML(c.entries, c.prolog), c.read);
    }
    // What follows the top dictionary is not read; an unfinished one is refused.
    EXPECT_TRUE(PropertyList::readDictionary("<plist><dict/></plist><junk"));
    EXPECT_EQ(PropertyList::read("<plist><dict><key>a</key><string>x</string>").refusal,
              Refusal::markup);
    EXPECT_EQ(PropertyList::read("<plist><array/></plist>").refusal, Refusal::notAList);
}

TEST(PropertyList, ReadsTheObjectsOfBinaryLists) {
    struct Case {
        const char* name;
        std::string object;
        std::vector<std::string> more;
        ListRead read;
    };
    // Each object sits at index 1 after the key, and `more` starts at index 2. The set refers to
    // indices 2 and 3, true then false, and comes back as an array in that order. The self-holding
    // list refers to index 1, itself, and is refused as a cycle, while index 9 lies past the
    // objects.
    const std::vector<Case> cases = {
        {"integer of one byte", bytes({0x10, 0x2A}), {}, Value(std::int64_t{42})},
        {"integer of two bytes", bytes({0x11, 0xFF, 0xFF}), {}, Value(std::int64_t{65535})},
        {"integer of eight bytes",
         bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}),
         {},
         Value(std::int64_t{-5})},
        {"integer of sixteen bytes keeps its low half",
         bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 7}),
         {},
         Value(std::int64_t{7})},
        {"integer of 32 bytes", bytes({0x15}) + std::string(32, '\0'), {}, Refusal::object},
        {"real of four bytes", bytes({0x22, 0x3F, 0xC0, 0, 0}), {}, Value(1.5)},
        {"real of eight bytes", bytes({0x23, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0}), {}, Value(0.5)},
        {"a date before the epoch",
         bytes({0x33, 0xBF, 0xF4, 0, 0, 0, 0, 0, 0}),
         {},
         Value(Value::Date{-1.25})},
        {"data", bytes({0x43, 1, 2, 3}), {}, data(bytes({1, 2, 3}))},
        {"a UTF-16 text with a surrogate pair",
         bytes({0x63, 0, 'H', 0xD8, 0x3D, 0xDE, 0x00}),
         {},
         text("H\xF0\x9F\x98\x80")},
        {"a UTF-16 text with U+0000", bytes({0x62, 0, 'A', 0, 0}), {}, text(std::string("A\0", 2))},
        {"an ASCII text with U+0000", bytes({0x53, 'a', 0, 'b'}), {}, text(std::string("a\0b", 3))},
        {"a count that follows the marker", bytes({0x5F, 0x10, 3, 'a', 'b', 'c'}), {}, text("abc")},
        {"a UID", bytes({0x81, 1, 0}), {}, Value(std::int64_t{256})},
        {"booleans in a set",
         bytes({0xC2, 0, 0, 0, 2, 0, 0, 0, 3}),
         {bytes({0x09}), bytes({0x08})},
         Value(Value::Array{Value(true), Value(false)})},
        {"null", bytes({0x00}), {}, Refusal::object},
        {"fill", bytes({0x0F}), {}, Refusal::object},
        {"an unknown marker", bytes({0x70}), {}, Refusal::object},
        {"a count beyond the file",
         bytes({0x5F, 0x12, 0x7F, 0xFF, 0xFF, 0xFF}),
         {},
         Refusal::object},
        {"a reference beyond the objects", bytes({0xA1, 0, 0, 0, 9}), {}, Refusal::reference},
        {"a list that holds itself", bytes({0xA1, 0, 0, 0, 1}), {}, Refusal::cycle},
        {"a key that is no text",
         bytes({0xD1, 0, 0, 0, 2, 0, 0, 0, 2}),
         {bytes({0x10, 1})},
         Refusal::keyNotText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readBinary(c.object, c.more), c.read);
    }
    // Two key objects both read "a"; the later entry's value, "2", wins, just as in the XML case.
    BinaryList list;
    std::size_t first = list.ascii("a");
    std::size_t value = list.ascii("1");
    std::size_t second = list.ascii("a");
    std::size_t later = list.ascii("2");
    std::string duplicate = list.bytes(list.dictionary({{first, value}, {second, later}}));
    EXPECT_EQ(PropertyList::readDictionary(duplicate)->at("a"), text("2"));
    // Only version 00 of the form, with a trailer that holds together.
    std::string version = duplicate;
    // Byte 7 is the last character of the "bplist00" header; changing it to '1' names another
    // version, refused as notAList, while dropping the final byte breaks the trailer.
    version[7] = '1';
    EXPECT_EQ(PropertyList::read(version).refusal, Refusal::notAList);
    EXPECT_EQ(PropertyList::read(duplicate.substr(0, duplicate.size() - 1)).refusal,
              Refusal::trailer);
}

TEST(PropertyList, BinaryListsWhoseStructureFailsAreUnreadable) {
    struct Case {
        const char* name;
        Refusal refusal;
        std::function<std::string()> make;
    };
    const std::vector<Case> cases = {
        {"an object offset inside the header", Refusal::object,
         [] {
             // At offset 0, "bplist00" would read as a UTF-16 text of two units.
             BinaryList list;
             // The offsets option moves the value object's offset alone.
             std::size_t key = list.ascii("a");
             std::size_t value = list.ascii("x");
             return list.bytes(list.dictionary({{key, value}}),
                               {.offsets = {{value, 0}}, .objects = std::nullopt});
         }},
        {"a reference equal to the object count", Refusal::reference,
         [] {
             // The offset table holds one more object than the trailer counts.
             BinaryList list;
             // Indices are key 0, array 1 referring to 3, top dictionary 2 and text "x" 3; with
             // the trailer counting 3 objects, index 3 is out of range.
             std::size_t key = list.ascii("a");
             std::size_t items = list.array({3});
             std::size_t top = list.dictionary({{key, items}});
             list.ascii("x");
             return list.bytes(top, {.offsets = {}, .objects = 3});
         }},
        {"a top object index equal to the object count", Refusal::trailer,
         [] {
             // Key 0, value 1 and top 2, with a trailer that counts 2 objects, so the top index
             // falls outside them.
             BinaryList list;
             std::size_t key = list.ascii("a");
             std::size_t value = list.ascii("x");
             std::size_t top = list.dictionary({{key, value}});
             return list.bytes(top, {.offsets = {}, .objects = top});
         }},
        {"an object whose content runs into the offset table", Refusal::object,
         [] {
             // The dictionary refers by literal index to object 2, a text that claims five bytes
             // but holds two, so reading it runs into the offset table.
             BinaryList list;
             std::size_t key = list.ascii("a");
             std::size_t top = list.dictionary({{key, 2}});
             list.add(BinaryList::marker(0x50, 5) + "ab");
             return list.bytes(top);
         }},
        {"a dictionary whose value references are missing", Refusal::object,
         [] {
             // Read with one reference per entry, its value would be the offset table's first
             // entry, 8: the object "8".
             BinaryList list;
             // Nine one-character texts "0" to "8" take indices 0 to 8, so the broken dictionary
             // is index 9 and its single reference names "0".
             for (char index = '0'; index <= '8'; ++index) {
                 list.ascii(std::string(1, index));
             }
             return list.bytes(list.add(BinaryList::marker(0xD0, 1) + BinaryList::reference(0)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PropertyList::read(c.make()).refusal, c.refusal);
    }
}

TEST(PropertyList, TextsThatAreNotUnicodeAreNoText) {
    struct Case {
        const char* name;
        ListRead read;
        ListRead expected;
    };
    // A text that is not valid Unicode is kept as data of its bytes, and the list is still read.
    // In XML, a reference to a surrogate is dropped, leaving only "x". An ASCII text with a byte
    // above 0x7F becomes data even when its bytes form valid UTF-8. A UTF-16 text ends at its own
    // count, so the next object's bytes never complete its surrogate pair. U+0800 turns into three
    // UTF-8 bytes.
    const std::vector<Case> cases = {
        {"XML text with byte 0xFF", readXML("<key>a</key><string>1\xFF</string>"), data("1\xFF")},
        {"XML text with an overlong form", readXML("<key>a</key><string>\xC0\x80</string>"),
         data("\xC0\x80")},
        {"XML text with an encoded surrogate", readXML("<key>a</key><string>\xED\xA0\x80</string>"),
         data("\xED\xA0\x80")},
        {"XML reference to a surrogate", readXML("<key>a</key><string>x&#xD800;</string>"),
         data("x")},
        {"XML key with byte 0xFF", readXML("<key>\xFF</key><string>x</string>"),
         Refusal::keyNotText},
        {"ASCII text with byte 0xFF", readBinary(bytes({0x52, 'h', 0xFF})), data("h\xFF")},
        {"UTF-16 text with a lone surrogate", readBinary(bytes({0x61, 0xD8, 0x00})),
         data(bytes({0xD8, 0x00}))},
        {"UTF-16 text with a low surrogate first", readBinary(bytes({0x62, 0xDC, 0, 0xD8, 0})),
         data(bytes({0xDC, 0, 0xD8, 0}))},
        {"ASCII text holding the UTF-8 of U+00E9", readBinary(bytes({0x52, 0xC3, 0xA9})),
         data("\xC3\xA9")},
        {"UTF-16 text ending in a high surrogate that the next object's bytes would complete",
         readBinary(bytes({0x61, 0xD8, 0x3D}), {bytes({0xDE, 0x00})}), data(bytes({0xD8, 0x3D}))},
        {"UTF-16 text with a high surrogate after a high surrogate",
         readBinary(bytes({0x62, 0xD8, 0x3D, 0xD8, 0x3D})), data(bytes({0xD8, 0x3D, 0xD8, 0x3D}))},
        {"UTF-16 text of U+0800", readBinary(bytes({0x61, 0x08, 0x00})), text("\xE0\xA0\x80")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read, c.expected);
    }
    // Binary keys follow the same rule: the key "k\xFF" refuses the whole list as keyNotText.
    BinaryList list;
    std::size_t key = list.ascii("k\xFF");
    std::size_t value = list.ascii("v");
    EXPECT_EQ(PropertyList::read(list.bytes(list.dictionary({{key, value}}))).refusal,
              Refusal::keyNotText);
}

TEST(PropertyList, KeepsOnlyTheKeysAskedForAndChecksTheRestAllTheSame) {
    // readDictionary's second argument names the top-level keys to keep.
    const std::vector<std::string> identifier = {"CFBundleIdentifier"};
    const std::map<std::string, std::string> entries = {{"CFBundleIdentifier", "a.b"},
                                                        {"CFBundleName", "B"}};
    for (const std::string& bytes :
         {support::propertyList(entries, false), support::propertyList(entries, true),
          hostile::nulInKey(entries)}) {
        // The same entries in both forms chosen by the bool, and the list with a NUL key, must all
        // give only CFBundleIdentifier.
        auto info = PropertyList::readDictionary(bytes, identifier);
        ASSERT_TRUE(info);
        EXPECT_EQ(*info, (PropertyList::Dictionary{{"CFBundleIdentifier", text("a.b")}}));
    }
    // The filter is on the top dictionary: a value kept is kept whole.
    const Value nested(
        Value::Dictionary{{"x", text("1")}, {"y", Value(Value::Dictionary{{"z", text("2")}})}});
    // Objects are built inside out: the inner dictionary first, then the outer one that refers to
    // it, then the key "Nested".
    BinaryList list;
    std::size_t z = list.ascii("z");
    std::size_t inner = list.dictionary({{z, list.ascii("2")}});
    std::size_t x = list.ascii("x");
    std::size_t y = list.ascii("y");
    std::size_t outer = list.dictionary({{x, list.ascii("1")}, {y, inner}});
    std::size_t key = list.ascii("Nested");
    // The binary list mixes entries given as strings with the "Nested" pair given by indices; the
    // XML string holds the same content.
    for (const std::string& bytes :
         {list.bytes(list.dictionary({{"CFBundleIdentifier", "a.b"}}, {{key, outer}})),
          std::string("<plist><dict><key>CFBundleIdentifier</key><string>a.b</string>"
                      "<key>Nested</key><dict><key>x</key><string>1</string><key>y</key>"
                      "<dict><key>z</key><string>2</string></dict></dict></dict></plist>")}) {
        EXPECT_EQ(PropertyList::readDictionary(bytes, {"Nested"}),
                  (PropertyList::Dictionary{{"Nested", nested}}));
    }
    // Of a binary list, nothing is made that is not kept: the texts here would take 2 MB.
    const std::string texts =
        hostile::shared(sharedObject(BinaryList::marker(0x50, 16) + std::string(16, 't')), 124'999);
    // 124,999 texts of 16 bytes come to about 2 MB. The read must allocate under 1 MiB, and since
    // the list holds no CFBundleIdentifier it must come back empty.
    std::size_t before = support::app_kit::bytesAllocatedByThisThread();
    EXPECT_EQ(PropertyList::readDictionary(texts, identifier), PropertyList::Dictionary{});
    EXPECT_LT(support::app_kit::bytesAllocatedByThisThread() - before, std::size_t{1} << 20);
    const std::string refusedAfterTheKey =
        "<plist><dict><key>CFBundleIdentifier</key><string>a.b</string>"
        "<key>x</key><array><string>&e;</string></array></dict></plist>";
    // Keeping one key does not skip the rest: an unknown entity after the kept key, doubling past
    // the value budget and nesting 65 deep are each still refused.
    const std::vector<std::pair<std::string, Refusal>> refused = {
        {refusedAfterTheKey, Refusal::markup},
        {hostile::doubling(22), Refusal::valueBudget},
        {support::nestedPropertyList(entries, 65, true), Refusal::depth}};
    for (const auto& [bytes, refusal] : refused) {
        EXPECT_EQ(PropertyList::read(bytes, identifier).refusal, refusal);
    }
}

TEST(PropertyList, ValuesCompareTheirDictionariesByContent) {
    const Value inner(Value::Dictionary{{"x", text("1")}});
    const Value outer(Value::Dictionary{{"a", inner}});
    // copy equals outer, and dictionaries made apart with the same entries are equal too, so
    // equality compares content at every level; an empty dictionary and an empty array differ by
    // type.
    const Value copy = outer;
    struct Case {
        const char* name;
        Value left;
        Value right;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"a copy", outer, copy, true},
        {"the same entries made apart", inner, Value(Value::Dictionary{{"x", text("1")}}), true},
        {"another value", inner, Value(Value::Dictionary{{"x", text("2")}}), false},
        {"another key", inner, Value(Value::Dictionary{{"y", text("1")}}), false},
        {"an empty one", inner, Value(Value::Dictionary{}), false},
        {"a nested difference", outer,
         Value(Value::Dictionary{{"a", Value(Value::Dictionary{{"x", text("2")}})}}), false},
        {"a list", Value(Value::Dictionary{}), Value(Value::Array{}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.left == c.right, c.equal);
    }
}

TEST(PropertyList, ABuilderHoldsTheKeysItWasGivenForItsWholeLife) {
    struct Case {
        const char* name;
        std::optional<propertylist::ValueBuilder> builder;
        PropertyList::Dictionary expected;
    };
    std::vector<Case> cases;
    cases.push_back({"no keys given", std::nullopt, {{"a", text("1")}, {"b", text("2")}}});
    cases.back().builder.emplace();
    // The key list is a temporary vector that is gone once emplace returns, yet the later key()
    // calls must still keep only "b".
    cases.push_back({"keys given as a temporary", std::nullopt, {{"b", text("2")}}});
    cases.back().builder.emplace(std::vector<std::string>{"b"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        propertylist::ValueBuilder& builder = *c.builder;
        // Each call returns true on success, and && stops at the first failure; end closes the
        // dictionary before take hands it over.
        ASSERT_TRUE(builder.beginDictionary() && builder.key("a") && builder.add(text("1")) &&
                    builder.key("b") && builder.add(text("2")) && builder.end());
        EXPECT_EQ(builder.take(), c.expected);
    }
}

} // namespace
