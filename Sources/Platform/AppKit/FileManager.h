#pragma once

#include "Platform/AppKit/Error.h"
#include "Platform/AppKit/URL.h"
#include "Platform/Common/UniqueFD.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace appkit {

// What the file system says of the item at a path itself; a final symbolic link is not
// followed. `fileSize` is reported for regular files only.
struct ResourceValues {
    bool isSymbolicLink = false;
    bool isRegularFile = false;
    bool isDirectory = false;
    std::optional<std::uint64_t> fileSize;
};

// A recursive walk below one folder, yielding paths relative to it in the file system's
// order. Hidden items are included; a folder is entered right after it is yielded; symbolic
// links are yielded but never followed. A folder below that cannot be opened ends the walk:
// nextObject() throws appkit::Error with the system's description, naming the folder.
class DirectoryEnumerator {
public:
    DirectoryEnumerator(DirectoryEnumerator&&) noexcept;
    DirectoryEnumerator& operator=(DirectoryEnumerator&&) noexcept;
    ~DirectoryEnumerator();

    // The next relative path, or none at the end of the walk.
    std::optional<std::string> nextObject();

private:
    friend class FileManager;
    struct Level;
    DirectoryEnumerator(std::string root, std::vector<Level> levels);

    // The path of the item at `relative` below the root.
    std::string pathOf(const std::string& relative) const;

    std::string root_;
    std::vector<Level> levels_;
};

// The default file manager: folder creation, resource values, whole-file reads and moves.
// Failures throw appkit::Error with the system's one-line description.
class FileManager {
public:
    // Whether a folder's missing parents are made too.
    enum class Intermediates { none, create };
    // Whether a read follows a symbolic link in the last place of the path.
    enum class FinalLink { follow, refuse };

    static FileManager& defaultManager();

    // $HOME when it is set and absolute, otherwise the password entry of the real user id.
    URL homeDirectoryForCurrentUser() const;

    // Item values read with lstat; fails when the item cannot be examined.
    ResourceValues resourceValues(const URL& url) const;

    // True when anything exists at `path`, symbolic links followed.
    bool fileExistsAtPath(const std::string& path) const;

    // Creates the folder; with Intermediates::create also each missing parent. Every folder made
    // here gets exactly `permissions` when given. An existing folder is accepted unchanged.
    void createDirectory(const URL& url, Intermediates intermediates,
                         std::optional<mode_t> permissions = std::nullopt) const;

    // A walk below `path`, or none when the folder cannot be opened.
    std::optional<DirectoryEnumerator> enumeratorAtPath(const std::string& path) const;

    // The whole content of the file at `path`. With FinalLink::refuse a symbolic link in the
    // last place fails to open (POSIX error ELOOP). Never blocks on a named pipe. Content beyond
    // `limit` bytes fails with the POSIX error EFBIG as soon as it is read.
    std::vector<std::uint8_t> contentsAtPath(const std::string& path,
                                             FinalLink finalLink = FinalLink::follow,
                                             std::optional<std::size_t> limit = std::nullopt) const;

    // The most bytes a read of a file asks for at once.
    static constexpr std::size_t chunkSize = 65536;

    // The file at `path` opened for reading as contentsAtPath opens it, for a caller that reads
    // the descriptor itself; readError is what a failed read of it gives, as contentsAtPath
    // would report it.
    platform::UniqueFD descriptorForReading(const std::string& path,
                                            FinalLink finalLink = FinalLink::follow) const;
    static Error readError(const std::string& path, int error);

    // The whole content of the regular file at `path`, symbolic links followed. Anything else
    // (a named pipe, a device, a folder) fails without a byte read, and opening never blocks.
    // A file of more than `limit` bytes fails with the POSIX error EFBIG.
    std::vector<std::uint8_t> contentsOfRegularFile(const std::string& path,
                                                    std::size_t limit) const;

    // Renames `from` to `to`; an existing item at `to` fails the move.
    void moveItem(const URL& from, const URL& to) const;

private:
    FileManager() = default;
};

} // namespace appkit
