/*
 * isExecutableFile checks the file type with stat and access with faccessat. readSymbolicLink
 * grows its buffer until the link target fits.
 */
#include "Platform/AppKit/FileSystem.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace appkit {

bool isExecutableFile(const std::string& path) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    // stat comes first so that a folder, which may carry execute bits, is never counted.
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::string> readSymbolicLink(const std::string& path) {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return std::nullopt;
        }
        // readlink neither ends the text with a NUL nor reports truncation, so a length equal to
        // the buffer size may mean a cut-off target.
        if (static_cast<size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(length));
        }
        // The target may have been cut off: try again with room to spare.
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace appkit
