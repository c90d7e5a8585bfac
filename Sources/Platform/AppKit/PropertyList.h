#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AppKit/Bundle.h"

namespace appkit {

// The reader of property lists, XML or binary, for the lists of other programs: it must never
// crash, stall or balloon on a hostile one. Its time is linear in the bytes plus the values it
// makes, it recurses on nothing the input chooses, and a list beyond its limits is unreadable.
class PropertyList {
public:
    // Lists and dictionaries nest at most this deep; the top dictionary is one level.
    static constexpr std::size_t maximumDepth = 64;
    // A binary list may reach one object from many places; every place counts against these,
    // which no XML list within the size guard of 2,000,000 bytes reaches: each of its values
    // takes at least six bytes ("<key/>" in a list), and its texts and data no more bytes than
    // they take. So the costliest list of either form makes what a list of the guard's size
    // can make.
    static constexpr std::size_t valueBudget = 333'333;
    static constexpr std::size_t byteBudget = 2'000'000;

    // The top dictionary of the list; none when the bytes are no readable list, when its top
    // level is no dictionary, or when it exceeds a limit. A text that is not valid UTF-8 (or
    // UTF-16) is no text: it reads as data holding its bytes, and as a key makes the list
    // unreadable. When `keys` is not empty, the dictionary holds only those of its keys: the
    // rest of the list is read and checked all the same, but nothing of it is kept, and of a
    // binary list nothing of it is made.
    static std::optional<Bundle::InfoDictionary>
    readDictionary(std::string_view bytes, const std::vector<std::string>& keys = {});

private:
    static std::optional<Bundle::InfoDictionary> readXML(std::string_view bytes,
                                                         const std::vector<std::string>& keys);
    static std::optional<Bundle::InfoDictionary> readBinary(std::string_view bytes,
                                                            const std::vector<std::string>& keys);
};

} // namespace appkit
