#pragma once

#include <string>
#include <vector>

namespace appkit {

// What the process knows of itself.
class ProcessInfo {
public:
    static const ProcessInfo& processInfo();

    // The command line the process was started with, argument 0 included, read from
    // /proc/self/cmdline at each call.
    std::vector<std::string> arguments() const;

private:
    ProcessInfo() = default;
};

} // namespace appkit
