/*
 * Walks folder trees and reads, creates, examines and moves files, reporting failures as
 * appkit::Error built with Error::posix. A DirectoryEnumerator keeps a stack of Levels, one open
 * DIR per folder being listed, with the root at the bottom. nextObject reads from the top Level,
 * pushes a Level for each subfolder it meets, and pops a Level when its listing ends. Whole-file
 * reads open through openForReading or a checked open, then pass the descriptor to readToEnd,
 * which collects forEachChunk's pieces under an optional limit.
 */
#include "Platform/AppKit/FileManager.h"

#include "Platform/AppKit/Error.h"
#include "Platform/Common/UniqueFD.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace appkit {

// Owns its DIR: the handle is closed when the Level dies, so Levels are moved, never copied.
struct DirectoryEnumerator::Level {
    DIR* dir = nullptr;
    std::string prefix; // relative path of this folder followed by "/", empty for the root

    Level(DIR* d, std::string p) : dir(d), prefix(std::move(p)) {}
    Level(Level&& other) noexcept
        : dir(std::exchange(other.dir, nullptr)), prefix(std::move(other.prefix)) {}
    // Swapping hands this Level's old DIR to `other`, whose destructor then closes it.
    Level& operator=(Level&& other) noexcept {
        std::swap(dir, other.dir);
        std::swap(prefix, other.prefix);
        return *this;
    }
    ~Level() {
        if (dir != nullptr) {
            ::closedir(dir);
        }
    }
};

namespace {

// Opens a folder for reading without following a symbolic link in its place; on failure errno
// tells why.
DIR* openFolder(int parent, const char* name) {
    // O_NOFOLLOW makes a symbolic link in the folder's place fail to open, so links are never
    // entered.
    platform::UniqueFD fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return nullptr;
    }
    // On success the DIR takes over the descriptor, hence release() below; on failure the
    // descriptor is closed here and errno is restored, because closing may overwrite it.
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
        int error = errno;
        fd.reset();
        errno = error;
        return nullptr;
    }
    fd.release();
    return dir;
}

// Some file systems leave d_type as DT_UNKNOWN, so only then is the entry examined with fstatat.
// AT_SYMLINK_NOFOLLOW makes a link to a folder count as no folder, so the walk yields it but does
// not enter it.
bool isFolderEntry(DIR* dir, const dirent* entry) {
    if (entry->d_type == DT_DIR) {
        return true;
    }
    if (entry->d_type != DT_UNKNOWN) {
        return false;
    }
    struct stat info {};
    return ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(info.st_mode);
}

// Hands what `fd` holds, up to its end, to `consume` one read at a time.
void forEachChunk(int fd, const std::string& path,
                  const std::function<void(const std::uint8_t*, std::size_t)>& consume) {
    // A 64 KiB buffer on the stack, reused for every read.
    std::uint8_t chunk[FileManager::chunkSize];
    for (;;) {
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0) {
            // A read interrupted by a signal is simply retried.
            if (errno == EINTR) {
                continue;
            }
            throw FileManager::readError(path, errno);
        }
        if (count == 0) {
            return;
        }
        consume(chunk, static_cast<std::size_t>(count));
    }
}

// Reads `fd` to its end; more than `limit` bytes fail with EFBIG as soon as they are read.
std::vector<std::uint8_t> readToEnd(int fd, const std::string& path,
                                    std::optional<std::size_t> limit) {
    std::vector<std::uint8_t> bytes;
    forEachChunk(fd, path, [&](const std::uint8_t* chunk, std::size_t count) {
        bytes.insert(bytes.end(), chunk, chunk + count);
        // The check comes after each chunk is appended. With a limit of 10 and a first read of 100
        // bytes, 100 bytes are held and then refused.
        if (limit && bytes.size() > *limit) {
            throw Error::posix(EFBIG, "The file \"" + path + "\" is too large");
        }
    });
    return bytes;
}

// Opens for reading without blocking on a named pipe, and without taking a terminal as the
// controlling one.
platform::UniqueFD openForReading(const std::string& path, FileManager::FinalLink finalLink) {
    // O_NONBLOCK keeps open() from waiting for a writer on a named pipe. The flag stays set on the
    // descriptor afterwards, so reads do not wait either.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                (finalLink == FileManager::FinalLink::follow ? 0 : O_NOFOLLOW);
    platform::UniqueFD fd(::open(path.c_str(), flags));
    if (!fd.valid()) {
        throw FileManager::readError(path, errno);
    }
    return fd;
}

Error notRegular(const std::string& path) {
    return Error("NSPOSIXErrorDomain", EINVAL, "The file \"" + path + "\" is not a regular file.");
}

} // namespace

DirectoryEnumerator::DirectoryEnumerator(std::string root, std::vector<Level> levels)
    : root_(std::move(root)), levels_(std::move(levels)) {}
DirectoryEnumerator::DirectoryEnumerator(DirectoryEnumerator&&) noexcept = default;
DirectoryEnumerator& DirectoryEnumerator::operator=(DirectoryEnumerator&&) noexcept = default;
DirectoryEnumerator::~DirectoryEnumerator() = default;

// Adds a slash only when the root lacks one: "/a" and "/a/" with "b" both give "/a/b".
std::string DirectoryEnumerator::pathOf(const std::string& relative) const {
    return root_ + (!root_.empty() && root_.back() == '/' ? "" : "/") + relative;
}

std::optional<std::string> DirectoryEnumerator::nextObject() {
    while (!levels_.empty()) {
        Level& level = levels_.back();
        // readdir returns null both at the end and on failure, and only errno tells the two apart,
        // so errno is cleared first.
        errno = 0;
        const dirent* entry = ::readdir(level.dir);
        if (entry == nullptr) {
            // A listing cut short would hide the rest of the folder, as one not opened would.
            if (errno != 0) {
                // The root Level has an empty prefix. Another Level's prefix ends in "/", which is
                // cut off: prefix "sub/dir/" names pathOf("sub/dir").
                std::string folder = level.prefix.empty()
                                         ? root_
                                         : pathOf(level.prefix.substr(0, level.prefix.size() - 1));
                throw Error::posix(errno, "The folder \"" + folder + "\" cannot be read");
            }
            levels_.pop_back();
            continue;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // The folder's own path is returned before anything inside it, because its Level is pushed
        // here and read on the next call.
        std::string relative = level.prefix + name;
        if (isFolderEntry(level.dir, entry)) {
            DIR* child = openFolder(::dirfd(level.dir), name.c_str());
            // Passed over, the folder would hide whatever it holds from the caller.
            if (child == nullptr) {
                throw Error::posix(errno,
                                   "The folder \"" + pathOf(relative) + "\" cannot be opened");
            }
            // `level` is not used after this push, which may move the vector's elements.
            levels_.emplace_back(child, relative + "/");
        }
        return relative;
    }
    return std::nullopt;
}

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

URL FileManager::homeDirectoryForCurrentUser() const {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return URL::fileURLWithPath(home);
    }
    // sysconf may return -1 when it has no suggestion, and 16384 bytes are used then. The loop
    // below doubles the buffer for as long as getpwuid_r reports ERANGE.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
           ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    // getpwuid_r returns 0 with a null result when the user has no entry, so ENOENT stands in for
    // the missing error number.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        throw Error::posix(error != 0 ? error : ENOENT, "The home folder cannot be found");
    }
    return URL::fileURLWithPath(found->pw_dir);
}

ResourceValues FileManager::resourceValues(const URL& url) const {
    struct stat info {};
    if (::lstat(url.path().c_str(), &info) != 0) {
        throw Error::posix(errno, "The file \"" + url.path() + "\" cannot be examined");
    }
    ResourceValues values;
    values.isSymbolicLink = S_ISLNK(info.st_mode);
    values.isRegularFile = S_ISREG(info.st_mode);
    values.isDirectory = S_ISDIR(info.st_mode);
    if (values.isRegularFile) {
        values.fileSize = static_cast<std::uint64_t>(info.st_size);
    }
    return values;
}

bool FileManager::fileExistsAtPath(const std::string& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

void FileManager::createDirectory(const URL& url, Intermediates parents,
                                  std::optional<mode_t> permissions) const {
    // Every prefix that ends before a slash becomes a target, and runs of slashes are skipped.
    // "/a//b/c" gives "/a", "/a//b", then "/a//b/c".
    const bool intermediates = parents == Intermediates::create;
    const std::string& path = url.path();
    std::vector<std::string> targets;
    if (intermediates) {
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            if (path[slash - 1] != '/') {
                targets.push_back(path.substr(0, slash));
            }
        }
    }
    // A trailing slash yields a last prefix without it: "/a/b/" gives "/a", "/a/b" and then the
    // whole path as well.
    if (targets.empty() || targets.back() != path) {
        targets.push_back(path);
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& folder = targets[i];
        bool last = i + 1 == targets.size();
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0) {
            // An existing folder passes unless it is the requested one and no intermediates were
            // asked for: that case fails with EEXIST. Any existing non-folder fails with ENOTDIR.
            // A folder that already exists keeps its permissions, because chmod is reached only
            // after mkdir.
            if (S_ISDIR(info.st_mode) && (intermediates || !last)) {
                continue;
            }
            throw Error::posix(S_ISDIR(info.st_mode) ? EEXIST : ENOTDIR,
                               "The folder \"" + folder + "\" cannot be created");
        }
        if (::mkdir(folder.c_str(), permissions.value_or(0777)) != 0) {
            int error = errno;
            // With intermediates, another process creating the same folder between stat and mkdir
            // is not a failure.
            if (error == EEXIST && intermediates && ::stat(folder.c_str(), &info) == 0 &&
                S_ISDIR(info.st_mode)) {
                continue; // made by someone else meanwhile
            }
            throw Error::posix(error, "The folder \"" + folder + "\" cannot be created");
        }
        // The umask may have narrowed the mode given to mkdir.
        if (permissions && ::chmod(folder.c_str(), *permissions) != 0) {
            throw Error::posix(errno, "The folder \"" + folder + "\" cannot be created");
        }
    }
}

std::optional<DirectoryEnumerator> FileManager::enumeratorAtPath(const std::string& path) const {
    // A relative path is resolved against the current working folder, and a symbolic link in the
    // root's place is refused.
    DIR* root = openFolder(AT_FDCWD, path.c_str());
    if (root == nullptr) {
        return std::nullopt;
    }
    std::vector<DirectoryEnumerator::Level> levels;
    levels.emplace_back(root, "");
    return DirectoryEnumerator(path, std::move(levels));
}

std::vector<std::uint8_t> FileManager::contentsAtPath(const std::string& path, FinalLink finalLink,
                                                      std::optional<std::size_t> limit) const {
    return readToEnd(openForReading(path, finalLink).get(), path, limit);
}

std::vector<std::uint8_t> FileManager::contentsOfRegularFile(const std::string& path,
                                                             std::size_t limit) const {
    // Looked at before opening, so that no device is ever opened; then again on the opened
    // file, in case the path was swapped meanwhile.
    struct stat info {};
    // The type is checked once before opening, so that a device or pipe is never opened.
    if (::stat(path.c_str(), &info) != 0) {
        throw FileManager::readError(path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw notRegular(path);
    }
    platform::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        throw FileManager::readError(path, errno);
    }
    if (::fstat(fd.get(), &info) != 0) {
        throw FileManager::readError(path, errno);
    }
    // The check is repeated on the opened descriptor, because another item may have replaced the
    // first one after stat.
    if (!S_ISREG(info.st_mode)) {
        throw notRegular(path);
    }
    // A file already larger than the limit is refused without a read. readToEnd still enforces the
    // limit in case the file grows while it is read.
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        throw Error::posix(EFBIG, "The file \"" + path + "\" is too large");
    }
    return readToEnd(fd.get(), path, limit);
}

platform::UniqueFD FileManager::descriptorForReading(const std::string& path,
                                                     FinalLink finalLink) const {
    return openForReading(path, finalLink);
}

Error FileManager::readError(const std::string& path, int error) {
    return Error::posix(error, "The file \"" + path + "\" cannot be read");
}

void FileManager::moveItem(const URL& from, const URL& to) const {
    // RENAME_NOREPLACE makes the kernel fail with EEXIST when `to` exists. There is no separate
    // check, so nothing can appear at `to` between a check and the rename.
    if (::renameat2(AT_FDCWD, from.path().c_str(), AT_FDCWD, to.path().c_str(), RENAME_NOREPLACE) !=
        0) {
        throw Error::posix(errno, "\"" + from.path() + "\" cannot be moved");
    }
}

} // namespace appkit
