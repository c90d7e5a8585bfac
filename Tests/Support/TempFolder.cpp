#include "Tests/Support/TempFolder.h"

#include <stdlib.h>

#include <stdexcept>

namespace support {

TempFolder::TempFolder(const std::filesystem::path& parent) {
    std::string pattern = (parent / "velmora-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // A test may have taken the folder's own permissions away.
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

} // namespace support
