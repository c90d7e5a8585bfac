#pragma once

// Property lists written by hand, for the shapes that no well-behaved writer makes: the lists a
// hostile program may leave in its bundle.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

// A binary property list ("bplist00") made object by object: every object is its marker and
// content, with references and offsets of four bytes.
class BinaryList {
public:
    // Adds an object and gives its index.
    std::size_t add(std::string object);
    std::size_t ascii(const std::string& text);
    std::size_t utf16(const std::vector<std::uint16_t>& units);
    std::size_t array(const std::vector<std::size_t>& items);
    std::size_t dictionary(const std::vector<std::pair<std::size_t, std::size_t>>& entries);
    // The dictionary of the text entries and the further entries given.
    std::size_t dictionary(const std::map<std::string, std::string>& texts,
                           std::vector<std::pair<std::size_t, std::size_t>> entries);
    // What the list's offset table and trailer say in place of the truth, for the lists that
    // no writer makes.
    struct Patch {
        std::map<std::size_t, std::uint64_t> offsets; // object index to the offset written
        std::optional<std::uint64_t> objects;         // the object count
    };
    // The list whose top object is `top`.
    std::string bytes(std::size_t top, const Patch& patch = {}) const;

    // A marker of `kind` (its high four bits) with its count; counts of 15 and more follow as
    // an integer object of four bytes.
    static std::string marker(std::uint8_t kind, std::size_t count);
    static std::string reference(std::size_t index);

private:
    std::vector<std::string> objects_;
};

// A UTF-8 text as UTF-16 in the given byte order, after its byte order mark.
std::string utf16WithMark(const std::string& utf8, bool bigEndian);

// The shapes of hostile lists that the reader must read or refuse at once. Each dictionary
// also holds `entries` as texts.
namespace hostile {

// A binary dictionary one of whose keys, stored as UTF-16, holds U+0000 ("x\0").
std::string nulInKey(const std::map<std::string, std::string>& entries);

// An XML list whose document type holds an unbalanced "[", then a comment holding a quote,
// then lists opened and never closed, filling `size` bytes.
std::string hiddenNesting(const std::map<std::string, std::string>& entries, std::size_t size);

// A binary list whose arrays each hold the next one twice, `levels` deep.
std::string doubling(std::size_t levels);

// A binary list with one text of `size` bytes that an array refers to `references` times.
std::string sharedText(std::size_t size, std::size_t references);

// A binary list whose key "Shared" holds a list of lists of 1,000 references (the last one
// shorter), `references` in all, to the one object that `object` adds to the list (with any it
// refers to); every full list is one object referred to again and again.
std::string shared(const std::function<std::size_t(BinaryList&)>& object, std::size_t references,
                   const std::map<std::string, std::string>& entries = {});

// A binary dictionary with a flat list of `count` small integers.
std::string flatBinary(std::size_t count);

// An XML dictionary of the text entries and the key "List" holding a flat list of self-closing
// values, as many as fit in `size` bytes; gives their number through `count`.
std::string flatXML(const std::map<std::string, std::string>& entries, std::size_t size,
                    std::size_t* count = nullptr);

// An XML list, in big-endian UTF-16 with its byte order mark or declared ISO-8859-1, whose key
// "Text" holds as many letters as fit in `size` bytes: U+4E00 or U+00E9, whose UTF-8 forms
// take more bytes than the list gives them. Gives their number through `count`.
std::string wideText(bool utf16, std::size_t size, std::size_t* count = nullptr);

// A binary dictionary whose CFBundleVersion is an ASCII-marked string holding byte 0xFF.
std::string versionNotText(const std::map<std::string, std::string>& entries);

} // namespace hostile
} // namespace support
