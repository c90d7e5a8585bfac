#include "FinderService/FinderIntegrity.h"

#include "Platform/AppKit/Bookmark.h"
#include "Platform/AppKit/FileManager.h"
#include "Platform/Common/DigestFile.h"

#include <cerrno>

namespace FinderConversion {

namespace {

appkit::Error specialEntry() {
    return failure("The add-on contains an unsupported special entry. Nothing was changed.");
}

appkit::Error digestFailure() {
    return appkit::Error("NSOSStatusErrorDomain", -1, "The SHA-256 digest cannot be computed.");
}

// The digest of the file open on `fd` at `path`, none when it changed while it was read. A file
// that cannot be read fails as FileManager::contentsAtPath reports a read; one that is not a
// regular file (a folder reads as one that cannot be read) fails with `wrongKind()`.
template <class WrongKind>
std::optional<std::string> digestOf(int fd, const std::string& path, WrongKind wrongKind) {
    unsigned char digest[VL_DIGEST_SIZE];
    int outcome = vl_digest_regular_file(fd, digest);
    if (outcome == VL_DIGEST_CHANGED) {
        return std::nullopt;
    }
    if (outcome == VL_DIGEST_NOT_REGULAR) {
        throw wrongKind();
    }
    if (outcome > 0) {
        throw appkit::FileManager::readError(path, outcome);
    }
    if (outcome != 0) {
        throw digestFailure();
    }
    char text[VL_DIGEST_TEXT_SIZE];
    vl_digest_text(digest, text);
    return std::string(text);
}

bool endsWithSlash(const std::string& key) {
    return !key.empty() && key.back() == '/';
}

// What the walk below a root found. Once it meets a name that the expected map does not hold,
// the comparison is lost, so no later file is read; a file not read has an empty value.
struct Walk {
    Inventory map;
    bool unexpectedName = false;
};

// Every item below `root`; with `expected`, the names are looked up in it as they are found.
Walk walk(const appkit::URL& root, const Inventory* expected) {
    auto& manager = appkit::FileManager::defaultManager();
    if (manager.resourceValues(root).isSymbolicLink) {
        throw failure("The add-on root is an unexpected symbolic link.");
    }
    auto entries = manager.enumeratorAtPath(root.path());
    if (!entries) {
        throw failure("The add-on package cannot be read.");
    }
    Walk found;
    while (auto relative = entries->nextObject()) {
        appkit::URL item = root.appendingPathComponent(*relative);
        appkit::ResourceValues values = manager.resourceValues(item);
        if (values.isSymbolicLink) {
            throw failure("The add-on contains an unexpected symbolic link.");
        }
        if (!values.isRegularFile && !values.isDirectory) {
            throw specialEntry();
        }
        std::string key = values.isRegularFile ? *relative : *relative + "/";
        if (expected && expected->count(key) == 0) {
            found.unexpectedName = true;
        }
        if (!values.isRegularFile) {
            found.map[key] = "directory";
            continue;
        }
        // Opened even when it is not read, so that a file that cannot be opened fails the walk.
        platform::UniqueFD fd =
            manager.descriptorForReading(item.path(), appkit::FileManager::FinalLink::refuse);
        std::string& value = found.map[key];
        if (found.unexpectedName) {
            continue;
        }
        // What was read of a file that changed meanwhile need not be content it ever had. One
        // swapped for a device since it was looked at is refused as a device is.
        value = digestOf(fd.get(), item.path(), specialEntry).value_or("");
    }
    if (found.map.empty()) {
        throw failure("The add-on package is empty.");
    }
    return found;
}

// The map an inventory must equal to match `expected`: the full form itself, or the files-only
// form with the folders its keys imply; none when a files-only key can never match.
std::optional<Inventory> normalised(const Inventory& expected) {
    for (const auto& entry : expected) {
        if (endsWithSlash(entry.first)) {
            return expected;
        }
    }
    Inventory normalised = expected;
    for (const auto& entry : expected) {
        const std::string& key = entry.first;
        std::vector<std::string> parts = appkit::pathComponents(key);
        for (const std::string& part : parts) {
            if (part == "..") {
                return std::nullopt;
            }
        }
        if (!key.empty() && key.front() == '/') {
            return std::nullopt;
        }
        std::string folder;
        for (std::size_t k = 1; k < parts.size(); ++k) {
            folder += parts[k - 1] + "/";
            normalised[folder] = "directory";
        }
    }
    return normalised;
}

} // namespace

std::string hash(const appkit::URL& file) {
    // In pieces: the executable is hashed again whenever its status changes.
    platform::UniqueFD fd = appkit::FileManager::defaultManager().descriptorForReading(
        file.path(), appkit::FileManager::FinalLink::follow);
    // Of another kind, or changed while it was read: no digest, as for a file that is unreadable.
    const std::string& path = file.path();
    std::optional<std::string> digest =
        digestOf(fd.get(), path, [&] { return appkit::FileManager::readError(path, EINVAL); });
    if (!digest) {
        throw appkit::FileManager::readError(path, EAGAIN);
    }
    return *digest;
}

Inventory inventory(const appkit::URL& root) {
    return walk(root, nullptr).map;
}

bool inventoryMatches(const appkit::URL& root, const Inventory& expected) {
    std::optional<Inventory> names = normalised(expected);
    // A receipt that no inventory can match leaves no name expected.
    const Inventory none;
    Walk found = walk(root, names ? &*names : &none);
    return names && !found.unexpectedName && found.map == *names;
}

bool matchesInventory(const Inventory& actual, const Inventory& expected) {
    std::optional<Inventory> names = normalised(expected);
    return names && actual == *names;
}

bool matchesInventory(const std::optional<Inventory>& actual,
                      const std::optional<Inventory>& expected) {
    if (!actual || !expected) {
        return !actual && !expected;
    }
    return matchesInventory(*actual, *expected);
}

appkit::URL boundApp(const Receipt& receipt) {
    if (receipt.appPath &&
        appkit::FileManager::defaultManager().fileExistsAtPath(receipt.appPath->path())) {
        return *receipt.appPath;
    }
    return appkit::Bookmark::resolve(receipt.appBookmark);
}

} // namespace FinderConversion
