#include "FinderService/FinderIntegrity.h"

#include "Platform/AppKit/Bookmark.h"
#include "Platform/AppKit/FileManager.h"

#include <openssl/evp.h>

#include <memory>

namespace FinderConversion {

namespace {

appkit::Error digestFailure() {
    return appkit::Error("NSOSStatusErrorDomain", -1, "The SHA-256 digest cannot be computed.");
}

// A SHA-256 fed piece by piece, read out as 64 lower-case hexadecimal digits.
class Digest {
public:
    Digest() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw digestFailure();
        }
    }

    void add(const std::uint8_t* bytes, std::size_t size) {
        if (EVP_DigestUpdate(context_.get(), bytes, size) != 1) {
            throw digestFailure();
        }
    }

    std::string text() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) {
            throw digestFailure();
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 0x0F];
        }
        return text;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

std::string hexDigest(const Data& bytes) {
    Digest digest;
    digest.add(bytes.data(), bytes.size());
    return digest.text();
}

bool endsWithSlash(const std::string& key) {
    return !key.empty() && key.back() == '/';
}

} // namespace

std::string hash(const appkit::URL& file) {
    // In pieces: the executable is hashed again whenever its status changes.
    Digest digest;
    appkit::FileManager::defaultManager().readChunks(
        file.path(), [&](const std::uint8_t* bytes, std::size_t size) { digest.add(bytes, size); });
    return digest.text();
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
