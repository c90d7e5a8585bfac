#include "Platform/AppKit/Bundle.h"

#include <sys/stat.h>

#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/AppKit/FileManager.h"
#include "Platform/AppKit/FileSystem.h"

namespace appkit {
namespace {

// Any bundle may be looked at, also one whose Info.plist is a named pipe or a device: those
// are never opened for a blocking read, and count as no Info.plist. A file beyond the reader's
// size guard is not read at all.
std::optional<std::vector<std::uint8_t>> readSmallFile(const std::string& path) {
    try {
        return FileManager::defaultManager().contentsOfRegularFile(path, PropertyList::sizeGuard);
    } catch (const std::bad_alloc&) {
        throw; // a list that cannot be held is not a missing one
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isFolder(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A name usable as the last component of a path inside the bundle, so that the executable
// named by the bundle can never lie outside its Contents/MacOS folder.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

std::optional<Bundle::InfoDictionary>
Bundle::parseInfoDictionary(std::string_view bytes, const std::vector<std::string>& keys) {
    return PropertyList::readDictionary(bytes, keys);
}

std::optional<Bundle> Bundle::bundleWithURL(const URL& url, const std::vector<std::string>& keys) {
    if (!url.isFileURL() || !isFolder(url.path())) {
        return std::nullopt;
    }
    InfoDictionary info;
    std::string plistPath = url.appendingPathComponent("Contents/Info.plist").path();
    if (auto bytes = readSmallFile(plistPath)) {
        std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (auto parsed = parseInfoDictionary(text, keys)) {
            info = std::move(*parsed);
        }
    }
    return Bundle(url, std::move(info));
}

const Bundle& Bundle::mainBundle() {
    static const Bundle bundle = [] {
        std::string executable = readSymbolicLink("/proc/self/exe").value_or("/");
        URL folder = URL::fileURLWithPath(executable).deletingLastPathComponent();
        URL contents = folder.deletingLastPathComponent();
        if (folder.lastPathComponent() == "MacOS" && contents.lastPathComponent() == "Contents") {
            folder = contents.deletingLastPathComponent();
        }
        // Held for the life of the process: moved, never copied.
        if (auto found = bundleWithURL(folder)) {
            return std::move(*found);
        }
        return Bundle(folder, {});
    }();
    return bundle;
}

const Bundle::InfoValue* Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    auto found = info_.find(key);
    return found == info_.end() ? nullptr : &found->second;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    const InfoValue* value = objectForInfoDictionaryKey("CFBundleIdentifier");
    if (value == nullptr || value->string() == nullptr) {
        return std::nullopt;
    }
    return *value->string();
}

std::optional<URL> Bundle::executableURL() const {
    const InfoValue* value = objectForInfoDictionaryKey("CFBundleExecutable");
    if (value == nullptr || value->string() == nullptr || !isPlainFileName(*value->string())) {
        return std::nullopt;
    }
    return url_.appendingPathComponent("Contents/MacOS").appendingPathComponent(*value->string());
}

} // namespace appkit
