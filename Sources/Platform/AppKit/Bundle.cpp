#include "Platform/AppKit/Bundle.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <plist/plist.h>

#include "Platform/AppKit/FileManager.h"
#include "Platform/AppKit/FileSystem.h"

namespace appkit {
namespace {

// Info.plist files are small; a larger one is not read at all (the bound of the add-on's
// records).
constexpr std::size_t infoPlistLimit = 2'000'000;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHolder = std::unique_ptr<void, PlistFree>;

struct MallocFree {
    void operator()(char* text) const { std::free(text); }
};

Bundle::InfoValue convert(plist_t node);

Bundle::InfoDictionary convertDictionary(plist_t node) {
    Bundle::InfoDictionary result;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    for (;;) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iterator, &rawKey, &value);
        std::unique_ptr<char, MallocFree> key(rawKey);
        if (!key || value == nullptr) {
            break;
        }
        result.insert_or_assign(key.get(), convert(value));
    }
    std::free(iterator);
    return result;
}

Bundle::InfoValue convert(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return {value != 0};
    }
    case PLIST_UINT: {
        // Stored as 64 bits; negative integers come back in two's complement.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return {static_cast<std::int64_t>(value)};
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return {value};
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return {std::string(text != nullptr ? text : "", text != nullptr ? length : 0)};
    }
    case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        return {Bundle::InfoValue::Date{seconds + microseconds / 1e6}};
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        auto begin = reinterpret_cast<const std::uint8_t*>(bytes);
        return {Bundle::InfoValue::Data(begin, begin + (bytes != nullptr ? length : 0))};
    }
    case PLIST_ARRAY: {
        Bundle::InfoValue::Array items;
        uint32_t count = plist_array_get_size(node);
        for (uint32_t index = 0; index < count; ++index) {
            items.push_back(convert(plist_array_get_item(node, index)));
        }
        return {std::move(items)};
    }
    case PLIST_DICT:
        return {convertDictionary(node)};
    case PLIST_UID: {
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return {static_cast<std::int64_t>(value)};
    }
    case PLIST_NONE:
        break;
    }
    return {std::string()};
}

// Any bundle may be looked at, also one whose Info.plist is a named pipe or a device: those
// are never opened for a blocking read, and count as no Info.plist.
std::optional<std::string> readSmallFile(const std::string& path) {
    try {
        std::vector<std::uint8_t> bytes =
            FileManager::defaultManager().contentsOfRegularFile(path, infoPlistLimit);
        return std::string(bytes.begin(), bytes.end());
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

std::optional<Bundle::InfoDictionary> Bundle::parseInfoDictionary(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > infoPlistLimit) {
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    PlistHolder root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        return std::nullopt;
    }
    return convertDictionary(root.get());
}

std::optional<Bundle> Bundle::bundleWithURL(const URL& url) {
    if (!url.isFileURL() || !isFolder(url.path())) {
        return std::nullopt;
    }
    InfoDictionary info;
    std::string plistPath = url.appendingPathComponent("Contents/Info.plist").path();
    if (auto bytes = readSmallFile(plistPath)) {
        if (auto parsed = parseInfoDictionary(*bytes)) {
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
        if (auto found = bundleWithURL(folder)) {
            return *found;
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
