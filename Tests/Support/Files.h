#pragma once

// Files that tests lay out: plain contents, property lists, named pipes and files that keep
// growing.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <thread>

namespace support {

// Writes `bytes` to `path` with the permission bits `mode`, making the folders above it.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644);

// The file's contents; empty when it cannot be read.
std::string readFile(const std::string& path);

// The text entries as an XML or binary property list.
std::string propertyList(const std::map<std::string, std::string>& entries, bool binary);

// A dictionary of the text entries and the key "Nested" holding lists within lists (or
// dictionaries within dictionaries, each under the key "Nested"), so that the whole nests
// `levels` deep (at least 2; the dictionary is one level). Written by hand, since libplist's
// writers recurse. An XML list left `open` has no closing tags.
std::string nestedPropertyList(const std::map<std::string, std::string>& entries,
                               std::size_t levels, bool binary, bool open = false,
                               bool dictionaries = false);

// A named pipe that nobody writes. When it goes, whoever still waits in opening it for reading
// is let go (and sees its end), so that code that wrongly waits on it fails instead of hanging,
// in this process or in another one.
class NamedPipe {
public:
    explicit NamedPipe(std::string path);
    ~NamedPipe();
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    const std::string& path() const { return path_; }

    // Opens and closes the writing end once, if anyone is reading or waiting to read.
    void release() const;

private:
    std::string path_;
};

// A file that grows by holes, which cost no disk and read fast, by far more than anyone can read
// of it: by 1 GiB at once, then by another every millisecond until stop() or for 5 s at most.
// Then it is cut back to the size it had, so that its content is what it was.
class GrowingFile {
public:
    explicit GrowingFile(std::string path);
    ~GrowingFile();
    GrowingFile(const GrowingFile&) = delete;
    GrowingFile& operator=(const GrowingFile&) = delete;

    // Ends the growth; true when it ran for the whole 5 s before that.
    bool stop();

private:
    std::string path_;
    long long size_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> gaveUp_{false};
    std::thread grower_;
};

} // namespace support
