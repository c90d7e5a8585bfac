#pragma once

// Temporary folders and bundle fixtures for the AppKit stand-in's tests.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include <plist/plist.h>

namespace appkit::testing {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "appkit-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A named pipe that nobody writes. When it goes, whoever still waits in opening it for reading
// is let go (and sees its end), so that code that wrongly waits on it fails instead of hanging,
// in this process or in another one.
class NamedPipe {
public:
    explicit NamedPipe(std::string path) : path_(std::move(path)) {
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed: " + path_);
        }
    }
    ~NamedPipe() {
        release();
        ::unlink(path_.c_str());
    }
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    const std::string& path() const { return path_; }

    // Opens and closes the writing end once, if anyone is reading or waiting to read.
    void release() const {
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
    }

private:
    std::string path_;
};

// The text entries as an XML or binary property list.
inline std::string propertyList(const std::map<std::string, std::string>& entries, bool binary) {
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

// <folder>/<name> with Contents/Info.plist naming `identifier` and `executable`, and, when
// `program` is given, a copy of that program as Contents/MacOS/<executable>.
inline std::string makeBundle(const std::string& folder, const std::string& name,
                              const std::string& identifier, const std::string& executable,
                              const std::string& program = "") {
    std::string bundle = folder + "/" + name;
    writeFile(bundle + "/Contents/Info.plist",
              propertyList({{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", executable}},
                           false));
    if (!program.empty()) {
        std::filesystem::create_directories(bundle + "/Contents/MacOS");
        std::filesystem::copy_file(program, bundle + "/Contents/MacOS/" + executable);
    }
    return bundle;
}

} // namespace appkit::testing
