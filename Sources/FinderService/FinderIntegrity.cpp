#include "FinderService/FinderIntegrity.h"

#include "Platform/AppKit/Bookmark.h"
#include "Platform/AppKit/FileManager.h"

#include <openssl/evp.h>

namespace FinderConversion {

namespace {

std::string hexDigest(const Data& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw appkit::Error("NSOSStatusErrorDomain", -1, "The SHA-256 digest cannot be computed.");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0F];
    }
    return text;
}

bool endsWithSlash(const std::string& key) {
    return !key.empty() && key.back() == '/';
}

} // namespace

std::string hash(const appkit::URL& file) {
    return hexDigest(appkit::FileManager::defaultManager().contentsAtPath(file.path()));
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
            map[*relative] = hexDigest(
                manager.contentsAtPath(item.path(), appkit::FileManager::FinalLink::refuse));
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
