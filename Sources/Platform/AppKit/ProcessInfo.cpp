/*
 * Provides the process's single ProcessInfo, and reads its command line by splitting
 * /proc/self/cmdline at NUL bytes.
 */
#include "Platform/AppKit/ProcessInfo.h"

#include <fstream>
#include <iterator>

namespace appkit {

const ProcessInfo& ProcessInfo::processInfo() {
    static const ProcessInfo info;
    return info;
}

std::vector<std::string> ProcessInfo::arguments() const {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        arguments.push_back(bytes.substr(start, end - start));
        // A trailing NUL only ends the last argument, so "a\0b\0" gives ["a", "b"]. "a\0\0b" keeps
        // an empty middle argument. A file that cannot be read gives an empty list.
        start = end + 1;
    }
    return arguments;
}

} // namespace appkit
