#include "Platform/AppKit/Bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <plist/plist.h>

#include "Platform/AppKit/FileManager.h"
#include "Platform/AppKit/FileSystem.h"

namespace appkit {
namespace {

// Info.plist files are small; a larger one is not read at all (the bound of the add-on's
// records).
constexpr std::size_t infoPlistLimit = 2'000'000;

// No Info.plist nests more than a few levels. A deeper one counts as unreadable: the conversion
// below recurses once per level, and so does libplist's own parse, which a list of brackets
// within the size limit would drive off the stack.
constexpr std::size_t maximumDepth = 64;

// The markup around the values: the <plist> element and a leaf element such as <string>.
constexpr std::size_t scanDepth = maximumDepth + 2;

// Whether the elements of an XML text nest deeper than `limit`. Comments, CDATA sections,
// processing instructions and the document type are passed over as the parser passes them.
bool xmlNestsDeeperThan(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t at = 0;
    auto skipPast = [&](std::size_t from, std::string_view end) {
        std::size_t found = text.find(end, from);
        return found == std::string_view::npos ? text.size() : found + end.size();
    };
    // The end of a tag or declaration: its '>' outside quoted values and, in a declaration,
    // outside the brackets of the document type's internal subset.
    auto tagEnd = [&](std::size_t from, bool declaration = false) {
        bool quoted = false;
        std::size_t brackets = 0;
        for (std::size_t index = from; index < text.size(); ++index) {
            char c = text[index];
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && declaration && c == '[') {
                ++brackets;
            } else if (!quoted && c == ']' && brackets > 0) {
                --brackets;
            } else if (!quoted && brackets == 0 && c == '>') {
                return index;
            }
        }
        return text.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            at = skipPast(at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            at = skipPast(at + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            at = skipPast(at + 2, "?>");
        } else if (rest.starts_with("<!")) {
            at = tagEnd(at + 2, true) + 1;
        } else if (rest.starts_with("</")) {
            depth -= depth > 0 ? 1 : 0;
            at = tagEnd(at + 2) + 1;
        } else {
            std::size_t end = tagEnd(at + 1);
            if (end < text.size() && text[end - 1] != '/' && ++depth > limit) {
                return true;
            }
            at = end + 1;
        }
    }
    return false;
}

// Whether the containers of a binary property list nest deeper than `limit`; a table that
// cannot be followed counts as too deep, since the parser is then not to be trusted with it.
bool binaryNestsDeeperThan(std::string_view bytes, std::size_t limit) {
    auto number = [&](std::uint64_t at, std::uint64_t size) -> std::optional<std::uint64_t> {
        if (size == 0 || size > 8 || at > bytes.size() || size > bytes.size() - at) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (std::uint64_t index = 0; index < size; ++index) {
            value = value << 8 | static_cast<std::uint8_t>(bytes[at + index]);
        }
        return value;
    };
    constexpr std::size_t trailerSize = 32;
    if (bytes.size() < 8 + trailerSize) {
        return true;
    }
    const std::uint64_t trailer = bytes.size() - trailerSize;
    const std::uint64_t offsetSize = static_cast<std::uint8_t>(bytes[trailer + 6]);
    const std::uint64_t referenceSize = static_cast<std::uint8_t>(bytes[trailer + 7]);
    const auto count = number(trailer + 8, 8);
    const auto top = number(trailer + 16, 8);
    const auto table = number(trailer + 24, 8);
    if (!count || !top || !table || *count == 0 || *top >= *count || *count > bytes.size() ||
        offsetSize == 0 || offsetSize > 8 || referenceSize == 0 || referenceSize > 8 ||
        *table > trailer || *count * offsetSize > trailer - *table) {
        return true;
    }
    struct Container {
        std::uint64_t references; // offset of the first child reference
        std::uint64_t children;
        std::uint64_t next = 0;
        std::size_t levels = 1; // this container and the deepest finished child below it
    };
    constexpr std::size_t onPath = SIZE_MAX;
    constexpr std::size_t unknown = SIZE_MAX - 1;
    std::vector<std::size_t> levels(*count, unknown);
    std::vector<std::pair<std::uint64_t, Container>> path;
    // Enters an object: a container goes on the path, anything else has no levels.
    auto enter = [&](std::uint64_t object) {
        auto offset = number(*table + object * offsetSize, offsetSize);
        if (!offset || *offset >= *table) {
            return false;
        }
        std::uint8_t marker = static_cast<std::uint8_t>(bytes[*offset]);
        std::uint8_t kind = marker >> 4;
        if (kind != 0xA && kind != 0xB && kind != 0xC && kind != 0xD) {
            levels[object] = 0;
            return true;
        }
        std::uint64_t at = *offset + 1;
        std::optional<std::uint64_t> children = marker & 0x0F;
        if (*children == 0x0F) {
            auto size = number(at, 1);
            if (!size || *size >> 4 != 1 || (*size & 0x0F) > 3) {
                return false;
            }
            children = number(at + 1, std::uint64_t{1} << (*size & 0x0F));
            at += 1 + (std::uint64_t{1} << (*size & 0x0F));
        }
        if (!children || *children > bytes.size()) {
            return false;
        }
        std::uint64_t references = *children * (kind == 0xD ? 2 : 1);
        if (at > trailer || references * referenceSize > trailer - at) {
            return false;
        }
        levels[object] = onPath;
        path.emplace_back(object, Container{at, references});
        return path.size() <= limit;
    };
    if (!enter(*top)) {
        return true;
    }
    // The innermost container on the path takes a finished child's levels; an object reached
    // again keeps the levels found at its first visit, which count wherever it is reached.
    auto finished = [&](std::size_t childLevels) {
        Container& container = path.back().second;
        container.levels = std::max(container.levels, childLevels + 1);
        return container.levels <= limit;
    };
    while (!path.empty()) {
        auto [object, container] = path.back();
        if (container.next == container.children) {
            levels[object] = container.levels;
            path.pop_back();
            if (!path.empty() && !finished(levels[object])) {
                return true;
            }
            continue;
        }
        auto child = number(container.references + container.next * referenceSize, referenceSize);
        path.back().second.next += 1;
        if (!child || *child >= *count || levels[*child] == onPath) {
            return true;
        }
        if (levels[*child] == unknown ? !enter(*child) : !finished(levels[*child])) {
            return true;
        }
    }
    return false;
}

bool nestsTooDeeply(std::string_view bytes) {
    return bytes.starts_with("bplist00") ? binaryNestsDeeperThan(bytes, scanDepth)
                                         : xmlNestsDeeperThan(bytes, scanDepth);
}

// A list or dictionary deeper than maximumDepth, found while converting.
struct NestedTooDeeply {};

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHolder = std::unique_ptr<void, PlistFree>;

struct MallocFree {
    void operator()(void* memory) const { std::free(memory); }
};

Bundle::InfoValue convert(plist_t node, std::size_t depth);

// `depth` counts this dictionary and the containers around it.
Bundle::InfoDictionary convertDictionary(plist_t node, std::size_t depth) {
    if (depth > maximumDepth) {
        throw NestedTooDeeply();
    }
    Bundle::InfoDictionary result;
    plist_dict_iter rawIterator = nullptr;
    plist_dict_new_iter(node, &rawIterator);
    // Freed also when a list too deep below ends the conversion.
    std::unique_ptr<void, MallocFree> iterator(rawIterator);
    for (;;) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iterator.get(), &rawKey, &value);
        std::unique_ptr<char, MallocFree> key(rawKey);
        if (!key || value == nullptr) {
            break;
        }
        result.insert_or_assign(key.get(), convert(value, depth + 1));
    }
    return result;
}

Bundle::InfoValue convert(plist_t node, std::size_t depth) {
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
        if (depth > maximumDepth) {
            throw NestedTooDeeply();
        }
        Bundle::InfoValue::Array items;
        uint32_t count = plist_array_get_size(node);
        for (uint32_t index = 0; index < count; ++index) {
            items.push_back(convert(plist_array_get_item(node, index), depth + 1));
        }
        return {std::move(items)};
    }
    case PLIST_DICT:
        return {convertDictionary(node, depth)};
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
    if (bytes.empty() || bytes.size() > infoPlistLimit || nestsTooDeeply(bytes)) {
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    PlistHolder root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
        return std::nullopt;
    }
    try {
        return convertDictionary(root.get(), 1);
    } catch (const NestedTooDeeply&) {
        return std::nullopt;
    }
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
