/*
 * Turns a file URL into bytes holding its absolute path plus the device and inode that stat
 * reports for it, and turns such bytes back into a URL. create checks and stats the path before
 * writing magic, identity and path. resolve checks the header and path, stats the path again and
 * compares the stored identity with the current one to set the stale flag.
 */
#include "Platform/AppKit/Bookmark.h"

#include "Platform/AppKit/Error.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace appkit {

namespace {

// "VLBM", format 1, then device and inode (8 bytes each, big-endian), then the path bytes.
constexpr std::string_view magic{"VLBM\x01", 5};
// Five magic bytes plus two 8-byte numbers, so 21; the path bytes start at this offset.
constexpr std::size_t headerSize = magic.size() + 16;

// Big-endian: 0x0102 is written as six zero bytes, then 0x01, then 0x02; getNumber reads it back
// the same way.
void putNumber(std::vector<std::uint8_t>& data, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        data.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

std::uint64_t getNumber(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

Error malformed() {
    return Error("NSCocoaErrorDomain", 259, "The bookmark data is not in the correct format.");
}

Error missing(const std::string& path) {
    return Error("NSCocoaErrorDomain", 4,
                 "The file \"" + path + "\" couldn't be opened because there is no such file.");
}

} // namespace

std::vector<std::uint8_t> Bookmark::create(const URL& url) {
    if (!url.isFileURL() || url.path().empty() || url.path().front() != '/') {
        throw Error("NSCocoaErrorDomain", 262, "A bookmark can only be made for a file URL.");
    }
    struct stat info {};
    if (::stat(url.path().c_str(), &info) != 0) {
        throw missing(url.path());
    }
    std::vector<std::uint8_t> data(magic.begin(), magic.end());
    putNumber(data, static_cast<std::uint64_t>(info.st_dev));
    putNumber(data, static_cast<std::uint64_t>(info.st_ino));
    data.insert(data.end(), url.path().begin(), url.path().end());
    return data;
}

URL Bookmark::resolve(const std::vector<std::uint8_t>& data, bool* stale) {
    // Requiring more bytes than the header means the path holds at least one byte, so path.front()
    // below is defined.
    if (data.size() <= headerSize || std::memcmp(data.data(), magic.data(), magic.size()) != 0) {
        throw malformed();
    }
    std::string path(data.begin() + headerSize, data.end());
    // A NUL byte would make c_str() name a shorter path than the one stored, so it is refused.
    if (path.front() != '/' || path.find('\0') != std::string::npos) {
        throw malformed();
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw missing(path);
    }
    if (stale != nullptr) {
        *stale =
            static_cast<std::uint64_t>(info.st_dev) != getNumber(data.data() + magic.size()) ||
            static_cast<std::uint64_t>(info.st_ino) != getNumber(data.data() + magic.size() + 8);
    }
    return URL::fileURLWithPath(path);
}

} // namespace appkit
