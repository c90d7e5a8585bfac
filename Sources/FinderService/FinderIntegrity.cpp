#include "FinderService/FinderIntegrity.h"

#include "Platform/AppKit/Bookmark.h"
#include "Platform/AppKit/FileManager.h"
#include "Platform/Common/DigestFile.h"

namespace FinderConversion {

namespace {

appkit::Error digestFailure() {
    return appkit::Error("NSOSStatusErrorDomain", -1, "The SHA-256 digest cannot be computed.");
}

// The SHA-256 of the file's content as 64 lower-case hexadecimal digits, read in pieces; the
// file is opened, and a failed read reported, as FileManager::contentsAtPath does.
std::string digestOfFile(const std::string& path, appkit::FileManager::FinalLink finalLink) {
    auto& manager = appkit::FileManager::defaultManager();
    platform::UniqueFD fd = manager.descriptorForReading(path, finalLink);
    unsigned char digest[VL_DIGEST_SIZE];
    int failed = vl_digest_file(fd.get(), digest);
    if (failed > 0) {
        throw appkit::FileManager::readError(path, failed);
    }
    if (failed != 0) {
        throw digestFailure();
    }
    char text[VL_DIGEST_TEXT_SIZE];
    vl_digest_text(digest, text);
    return text;
}

bool endsWithSlash(const std::string& key) {
    return !key.empty() && key.back() == '/';
}

} // namespace

std::string hash(const appkit::URL& file) {
    // In pieces: the executable is hashed again whenever its status changes.
    return digestOfFile(file.path(), appkit::FileManager::FinalLink::follow);
}

Inventory inventory(const appkit::URL& root) {
    auto& manager = appkit::FileManager::defaultManager();
    if (manager.resourceValues(root).isSymbolicLink) {
        throw failure("The add-on root is an unexpected symbolic link.");
    }
    auto walk = manager.enumeratorAtPath(root.path());
    if (!walk) {
        throw failure("The add-on package cannot be read.");
    }
    Inventory map;
    while (auto relative = walk->nextObject()) {
        appkit::URL item = root.appendingPathComponent(*relative);
        appkit::ResourceValues values = manager.resourceValues(item);
        if (values.isSymbolicLink) {
            throw failure("The add-on contains an unexpected symbolic link.");
        }
        if (!values.isRegularFile && !values.isDirectory) {
            throw failure("The add-on contains an unsupported special entry. Nothing was changed.");
        }
        if (values.isRegularFile) {
            map[*relative] = digestOfFile(item.path(), appkit::FileManager::FinalLink::refuse);
        } else {
            map[*relative + "/"] = "directory";
        }
    }
    if (map.empty()) {
        throw failure("The add-on package is empty.");
    }
    return map;
}

bool matchesInventory(const Inventory& actual, const Inventory& expected) {
    for (const auto& entry : expected) {
        if (endsWithSlash(entry.first)) {
            return actual == expected;
        }
    }
    Inventory normalised = expected;
    for (const auto& entry : expected) {
        const std::string& key = entry.first;
        std::vector<std::string> parts = appkit::pathComponents(key);
        for (const std::string& part : parts) {
            if (part == "..") {
                return false;
            }
        }
        if (!key.empty() && key.front() == '/') {
            return false;
        }
        std::string folder;
        for (std::size_t k = 1; k < parts.size(); ++k) {
            folder += parts[k - 1] + "/";
            normalised[folder] = "directory";
        }
    }
    return actual == normalised;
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
