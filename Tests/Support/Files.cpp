/*
 * Writes and reads whole files and builds property lists, through libplist or by hand for deep
 * nesting. It also provides two fixtures: a FIFO whose destructor lets blocked readers go and
 * removes it, and a file grown on a background thread. The grower thread shares stopping_ and
 * gaveUp_ with stop(). stop() joins the thread, so the cut back to the first size is done when it
 * returns.
 */
#include "Tests/Support/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include <plist/plist.h>

#include "Tests/Support/PropertyLists.h"
#include "Tests/Support/XMLEntries.h"

namespace support {

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of the statement, before chmod. chmod
    // sets the mode even when the file already existed.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file leaves the stream failed at once, giving an empty string.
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
    // libplist allocates the output with malloc, so it is freed once copied.
    std::free(bytes);
    plist_free(root);
    return result;
}

std::string nestedPropertyList(const std::map<std::string, std::string>& entries,
                               std::size_t levels, bool binary, bool open, bool dictionaries) {
    // Example: levels 3 with dictionaries gives
    // <dict><key>Nested</key><dict><key>Nested</key><dict></dict></dict> inside the top
    // dictionary.
    const std::size_t containers = levels - 1;
    if (!binary) {
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<plist version=\"1.0\"><dict>";
        text += xmlEntries(entries) + "<key>Nested</key>";
        for (std::size_t level = 0; level < containers; ++level) {
            text += dictionaries ? (level + 1 < containers ? "<dict><key>Nested</key>" : "<dict>")
                                 : "<array>";
        }
        // When `open`, neither these closings nor the outer ones are written.
        for (std::size_t level = 0; !open && level < containers; ++level) {
            text += dictionaries ? "</dict>" : "</array>";
        }
        return open ? text : text + "</dict></plist>";
    }
    BinaryList list;
    std::size_t key = list.ascii("Nested");
    // Built from the innermost, empty container outward; each pass wraps the previous one,
    // containers - 1 containers in all.
    std::size_t inner = dictionaries ? list.dictionary({}) : list.array({});
    for (std::size_t level = 1; level < containers; ++level) {
        inner = dictionaries ? list.dictionary({{key, inner}}) : list.array({inner});
    }
    return list.bytes(list.dictionary(entries, {{key, inner}}));
}

NamedPipe::NamedPipe(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    if (::mkfifo(path_.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo failed: " + path_);
    }
}

NamedPipe::~NamedPipe() {
    // Releasing before unlinking lets go a reader blocked in opening this FIFO; unlinking alone
    // would not wake it.
    release();
    ::unlink(path_.c_str());
}

void NamedPipe::release() const {
    // A non-blocking open for writing fails when no reader has the FIFO open, so this never waits.
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
}

GrowingFile::GrowingFile(std::string path) : path_(std::move(path)) {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) {
        throw std::runtime_error("no file to grow at " + path_);
    }
    size_ = info.st_size;
    // Grown once before anyone can open it, so that no read of it finishes before the next step.
    constexpr long long step = 1LL << 30;
    // Example: a 100-byte file is 100 + 2^30 bytes before the thread starts.
    if (::truncate(path_.c_str(), size_ + step) != 0) {
        throw std::runtime_error("cannot grow " + path_);
    }
    grower_ = std::thread([this] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Each round sets size + step, so the first round makes the 100-byte file 100 + 2^31
        // bytes.
        for (long long size = size_ + step; !stopping_; size += step) {
            if (std::chrono::steady_clock::now() > deadline) {
                gaveUp_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ::truncate(path_.c_str(), size + step);
        }
        ::truncate(path_.c_str(), size_);
    });
}

GrowingFile::~GrowingFile() {
    stop();
}

bool GrowingFile::stop() {
    stopping_ = true;
    // A second stop finds the thread joined and returns the same result.
    if (grower_.joinable()) {
        grower_.join();
    }
    return gaveUp_;
}

} // namespace support
