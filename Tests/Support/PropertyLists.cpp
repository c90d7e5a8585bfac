/*
 * Builds property lists byte by byte. BinaryList keeps encoded objects in the order they are
 * added, and an object's index is its position, which later objects use as a reference. bytes lays
 * out the header, the objects, a table of their offsets and the trailer, taking false offsets or a
 * false count from a Patch. The hostile builders use BinaryList or plain text to make lists that
 * are deep, heavily shared, oversized, or hold text their marker misdescribes. utf16WithMark
 * converts UTF-8 markup for the wide-text case.
 */
#include "Tests/Support/PropertyLists.h"

#include "Tests/Support/XMLEntries.h"

namespace support {
namespace {

// Writes the low `size` bytes of `value`, most significant first; with size 4, 0x1234 becomes 00
// 00 12 34, and any higher bytes are dropped.
void appendNumber(std::string& out, std::uint64_t value, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
        out += static_cast<char>(value >> shift & 0xFF);
    }
}

} // namespace

std::string utf16WithMark(const std::string& utf8, bool bigEndian) {
    std::string out;
    // Writes one 16-bit unit in the chosen byte order, so the mark 0xFEFF comes out FE FF
    // big-endian and FF FE little-endian.
    auto unit = [&](std::uint32_t value) {
        out += static_cast<char>(bigEndian ? value >> 8 : value & 0xFF);
        out += static_cast<char>(bigEndian ? value & 0xFF : value >> 8);
    };
    unit(0xFEFF);
    for (std::size_t at = 0; at < utf8.size();) {
        auto lead = static_cast<std::uint8_t>(utf8[at]);
        // The lead byte alone gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0
        // three, else four.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the lead byte's payload bits: 0x7F >> 2 is 0x1F, >> 3 is 0x0F, >> 4 is
        // 0x07. For C3 A9, 0x03 << 6 | 0x29 gives U+00E9; for E4 B8 80 the same steps give U+4E00.
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t index = 1; index < length; ++index) {
            code = code << 6 | (static_cast<std::uint8_t>(utf8[at + index]) & 0x3F);
        }
        at += length;
        // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600 after the
        // subtraction, giving D83D and then DE00.
        if (code >= 0x10000) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    return out;
}

std::string BinaryList::marker(std::uint8_t kind, std::size_t count) {
    std::string out;
    // Counts up to 14 fit in the marker's low nibble. A nibble of 0x0F means an integer object
    // follows, and 0x12 marks a four-byte integer, so a 20-byte ASCII text starts 5F 12 00 00 00
    // 14.
    if (count < 15) {
        out += static_cast<char>(kind | count);
    } else {
        out += static_cast<char>(kind | 0x0F);
        out += static_cast<char>(0x12);
        appendNumber(out, count, 4);
    }
    return out;
}

std::string BinaryList::reference(std::size_t index) {
    std::string out;
    appendNumber(out, index, 4);
    return out;
}

std::size_t BinaryList::add(std::string object) {
    objects_.push_back(std::move(object));
    // Indices are positions in objects_, counted from 0 in the order of addition; reference and
    // bytes rely on that numbering.
    return objects_.size() - 1;
}

std::size_t BinaryList::ascii(const std::string& text) {
    return add(marker(0x50, text.size()) + text);
}

std::size_t BinaryList::utf16(const std::vector<std::uint16_t>& units) {
    std::string object = marker(0x60, units.size());
    for (std::uint16_t unit : units) {
        appendNumber(object, unit, 2);
    }
    return add(object);
}

std::size_t BinaryList::array(const std::vector<std::size_t>& items) {
    std::string object = marker(0xA0, items.size());
    for (std::size_t item : items) {
        object += reference(item);
    }
    return add(object);
}

std::size_t
BinaryList::dictionary(const std::vector<std::pair<std::size_t, std::size_t>>& entries) {
    // Every key reference comes before every value reference, so entries (k1,v1),(k2,v2) are
    // written k1 k2 v1 v2.
    std::string object = marker(0xD0, entries.size());
    for (const auto& entry : entries) {
        object += reference(entry.first);
    }
    for (const auto& entry : entries) {
        object += reference(entry.second);
    }
    return add(object);
}

std::size_t BinaryList::dictionary(const std::map<std::string, std::string>& texts,
                                   std::vector<std::pair<std::size_t, std::size_t>> entries) {
    // Text entries follow the given entries, in map key order. Each key is added in its own
    // statement before its value, so the key object always precedes its value whatever order the
    // call's arguments are evaluated in.
    for (const auto& [key, value] : texts) {
        std::size_t keyIndex = ascii(key);
        entries.emplace_back(keyIndex, ascii(value));
    }
    return dictionary(entries);
}

std::string BinaryList::bytes(std::size_t top, const Patch& patch) const {
    // Objects start right after the 8-byte header, so the first one sits at offset 8.
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects_) {
        offsets.push_back(out.size());
        out += object;
    }
    // A patched offset replaces the true one; at throws std::out_of_range for an index that no
    // object has.
    for (const auto& [index, offset] : patch.offsets) {
        offsets.at(index) = offset;
    }
    // The table starts where the last object ends and holds one 4-byte offset per object.
    std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) {
        appendNumber(out, offset, 4);
    }
    // The trailer is 32 bytes: six zero bytes, the offset and reference sizes, then the object
    // count, the top index and the table offset as 8-byte numbers. A patched count replaces the
    // true one.
    out += std::string(6, '\0');
    out += static_cast<char>(4); // offset size
    out += static_cast<char>(4); // reference size
    appendNumber(out, patch.objects.value_or(objects_.size()), 8);
    appendNumber(out, top, 8);
    appendNumber(out, table, 8);
    return out;
}

namespace hostile {

// The UTF-16 key and its value are added first, so they are objects 0 and 1 and form the
// dictionary's first entry, ahead of the text entries.
std::string nulInKey(const std::map<std::string, std::string>& entries) {
    BinaryList list;
    std::size_t key = list.utf16({'x', 0});
    std::size_t value = list.ascii("v");
    return list.bytes(list.dictionary(entries, {{key, value}}));
}

std::string hiddenNesting(const std::map<std::string, std::string>& entries, std::size_t size) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE x [ [ ]>"
                       "<!-- \" --><plist version=\"1.0\"><dict>" +
                       xmlEntries(entries) + "<key>Nested</key>";
    // Adds 7-byte tags while another still fits, so the result ends less than 7 bytes under
    // `size`: from 80 bytes with size 100 it stops at 94. A start already longer than `size` gets
    // no tags.
    while (text.size() + 7 <= size) {
        text += "<array>";
    }
    return text;
}

std::string doubling(std::size_t levels) {
    BinaryList list;
    // Level 1 is one empty array. Each later level is one new object referring twice to the one
    // before, so the file grows by one object a level while the expanded tree doubles: 3 levels
    // hold 4 empty arrays.
    std::size_t inner = list.array({});
    for (std::size_t level = 1; level < levels; ++level) {
        inner = list.array({inner, inner});
    }
    std::size_t key = list.ascii("Nested");
    return list.bytes(list.dictionary({{key, inner}}));
}

std::string sharedText(std::size_t size, std::size_t references) {
    BinaryList list;
    // The text is stored once; expanding every reference would give size × references bytes.
    std::size_t text = list.ascii(std::string(size, 't'));
    std::size_t items = list.array(std::vector<std::size_t>(references, text));
    std::size_t key = list.ascii("Texts");
    return list.bytes(list.dictionary({{key, items}}));
}

std::string shared(const std::function<std::size_t(BinaryList&)>& object, std::size_t references,
                   const std::map<std::string, std::string>& entries) {
    BinaryList list;
    std::size_t target = object(list);
    constexpr std::size_t rowLength = 1'000;
    // The full row is built once and its index copied into each slot. So 2,500 references give
    // rows [R, R, P], where R holds 1,000 references and P holds 500.
    std::vector<std::size_t> rows(references / rowLength,
                                  list.array(std::vector<std::size_t>(rowLength, target)));
    if (references % rowLength != 0) {
        rows.push_back(list.array(std::vector<std::size_t>(references % rowLength, target)));
    }
    std::size_t key = list.ascii("Shared");
    return list.bytes(list.dictionary(entries, {{key, list.array(rows)}}));
}

std::string flatBinary(std::size_t count) {
    // Small integers, each written once and referred to wherever it stands, as writers do.
    BinaryList list;
    std::vector<std::size_t> numbers;
    // Marker 0x10 is a one-byte integer, so objects 0 to 15 hold the values 0 to 15.
    for (char value = 0; value < 16; ++value) {
        numbers.push_back(list.add(std::string{static_cast<char>(0x10), value}));
    }
    std::vector<std::size_t> items;
    for (std::size_t index = 0; index < count; ++index) {
        // Items cycle through the sixteen: 20 items refer to 0 to 15 and then to 0 to 3.
        items.push_back(numbers[index % numbers.size()]);
    }
    std::size_t array = list.array(items);
    std::size_t key = list.ascii("List");
    return list.bytes(list.dictionary({{key, array}}));
}

std::string flatXML(const std::map<std::string, std::string>& entries, std::size_t size,
                    std::size_t* count) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                       xmlEntries(entries) + "<key>List</key><array>";
    const std::string end = "</array></dict></plist>\n";
    std::size_t values = 0;
    // Stops once another <true/> and the closing tags would pass `size`, so the output stays
    // within `size` whenever the start and end fit.
    while (text.size() + 7 + end.size() <= size) {
        text += "<true/>";
        ++values;
    }
    if (count != nullptr) {
        *count = values;
    }
    return text + end;
}

std::string wideText(bool utf16, std::size_t size, std::size_t* count) {
    const std::string start = std::string("<?xml version=\"1.0\" encoding=\"") +
                              (utf16 ? "UTF-16" : "ISO-8859-1") +
                              "\"?>\n<plist version=\"1.0\"><dict><key>Text</key><string>";
    const std::string end = "</string></dict></plist>\n";
    // Two bytes a character and a byte order mark in UTF-16, one byte a character in ISO-8859-1.
    std::size_t markup = utf16 ? 2 + 2 * (start.size() + end.size()) : start.size() + end.size();
    // An odd byte left over in UTF-16 goes unused: with 9 bytes to spare, 4 letters fill 8.
    std::size_t letters = (size - markup) / (utf16 ? 2 : 1);
    if (count != nullptr) {
        *count = letters;
    }
    if (!utf16) {
        // Byte 0xE9 is one letter in ISO-8859-1 but takes two bytes as UTF-8.
        return start + std::string(letters, '\xE9') + end;
    }
    std::string text;
    for (std::size_t index = 0; index < letters; ++index) {
        // The three-byte UTF-8 form of U+4E00, which utf16WithMark turns into two bytes.
        text += "\xE4\xB8\x80";
    }
    return utf16WithMark(start + text + end, true);
}

std::string versionNotText(const std::map<std::string, std::string>& entries) {
    BinaryList list;
    std::size_t key = list.ascii("CFBundleVersion");
    // The marker says ASCII while the content ends in byte 0xFF.
    std::size_t value = list.ascii("1.0\xFF");
    return list.bytes(list.dictionary(entries, {{key, value}}));
}

} // namespace hostile
} // namespace support
