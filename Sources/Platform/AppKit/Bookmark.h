#pragma once

#include "Platform/AppKit/URL.h"

#include <cstdint>
#include <vector>

namespace appkit {

// Bookmark data: our own bytes naming an absolute path with the device and inode of the item
// found there when the bookmark was made. There is no sandbox, so resolution is by path.
class Bookmark {
public:
    // The bookmark data of the file URL; fails when nothing exists at its path.
    static std::vector<std::uint8_t> create(const URL& url);

    // The file URL that the data names, when something exists there now. `stale` (if given)
    // tells whether the item there is another one than at creation. Fails for malformed data
    // or when nothing exists at the path.
    static URL resolve(const std::vector<std::uint8_t>& data, bool* stale = nullptr);
};

} // namespace appkit
