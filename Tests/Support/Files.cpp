#include "Support/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <plist/plist.h>

namespace support {

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string propertyList(const std::map<std::string, std::string>& entries, bool binary) {
    plist_t root = plist_new_dict();
    for (const auto& [key, value] : entries) {
        plist_dict_set_item(root, key.c_str(), plist_new_string(value.c_str()));
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    if (binary) {
        plist_to_bin(root, &bytes, &length);
    } else {
        plist_to_xml(root, &bytes, &length);
    }
    std::string result(bytes, length);
    std::free(bytes);
    plist_free(root);
    return result;
}

namespace {

// Binary property list pieces: a marker with its count (inline below 15, else an integer
// object), and numbers of four bytes, big-endian.
void appendNumber(std::string& out, std::uint64_t value, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
        out += static_cast<char>(value >> shift & 0xFF);
    }
}

void appendMarker(std::string& out, std::uint8_t kind, std::size_t count) {
    if (count < 15) {
        out += static_cast<char>(kind | count);
    } else {
        out += static_cast<char>(kind | 0x0F);
        out += static_cast<char>(0x12);
        appendNumber(out, count, 4);
    }
}

} // namespace

std::string nestedPropertyList(const std::map<std::string, std::string>& entries,
                               std::size_t levels, bool binary, bool open) {
    const std::size_t lists = levels - 1;
    if (!binary) {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<plist version=\"1.0\"><dict>";
        for (const auto& [key, value] : entries) {
            text += "<key>" + key + "</key><string>" + value + "</string>";
        }
        text += "<key>Nested</key>";
        for (std::size_t level = 0; level < lists; ++level) {
            text += "<array>";
        }
        for (std::size_t level = 0; !open && level < lists; ++level) {
            text += "</array>";
        }
        return open ? text : text + "</dict></plist>";
    }
    // Objects: the dictionary, its keys and values, the key "Nested", then each list.
    std::vector<std::string> objects(1);
    std::vector<std::string> keys, values;
    for (const auto& [key, value] : entries) {
        keys.push_back(key);
        values.push_back(value);
    }
    keys.push_back("Nested");
    appendMarker(objects[0], 0xD0, keys.size());
    for (std::size_t index = 0; index < keys.size(); ++index) {
        appendNumber(objects[0], 1 + index, 4);
    }
    for (std::size_t index = 0; index < keys.size(); ++index) {
        appendNumber(objects[0], 1 + keys.size() + index, 4);
    }
    for (const auto* texts : {&keys, &values}) {
        for (const std::string& text : *texts) {
            std::string object;
            appendMarker(object, 0x50, text.size());
            objects.push_back(object + text);
        }
    }
    // The value of "Nested", the first list, follows the other values.
    for (std::size_t level = 0; level < lists; ++level) {
        std::string object;
        appendMarker(object, 0xA0, level + 1 < lists ? 1 : 0);
        if (level + 1 < lists) {
            appendNumber(object, objects.size() + 1, 4);
        }
        objects.push_back(object);
    }
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) {
        appendNumber(out, offset, 4);
    }
    out += std::string(6, '\0');
    out += static_cast<char>(4); // offset size
    out += static_cast<char>(4); // reference size
    appendNumber(out, objects.size(), 8);
    appendNumber(out, 0, 8);
    appendNumber(out, table, 8);
    return out;
}

std::string flatPropertyList(const std::map<std::string, std::string>& entries, std::size_t size) {
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<plist version=\"1.0\"><dict>";
    for (const auto& [key, value] : entries) {
        head += "<key>" + key + "</key><string>" + value + "</string>";
    }
    head += "<key>Entries</key><array>";
    const std::string tail = "</array></dict></plist>\n";
    std::string text = head;
    for (std::size_t index = 0;; ++index) {
        std::string entry = "<integer>" + std::to_string(index % 10) + "</integer>";
        if (text.size() + entry.size() + tail.size() > size) {
            break;
        }
        text += entry;
    }
    return text + tail;
}

NamedPipe::NamedPipe(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    if (::mkfifo(path_.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo failed: " + path_);
    }
}

NamedPipe::~NamedPipe() {
    release();
    ::unlink(path_.c_str());
}

void NamedPipe::release() const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace support
