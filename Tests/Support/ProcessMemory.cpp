#include "Tests/Support/ProcessMemory.h"

#include <fstream>
#include <string>
#include <string_view>

namespace support {
namespace {

// The figure of the status line that starts with `field`, in KiB; 0 when there is none.
long statusKiB(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            return std::stol(line.substr(field.size()));
        }
    }
    return 0;
}

} // namespace

long peakResidentKiB(pid_t pid) {
    return statusKiB(pid, "VmHWM:");
}

long residentKiB(pid_t pid) {
    return statusKiB(pid, "VmRSS:");
}

} // namespace support
