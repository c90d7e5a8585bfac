#pragma once

// Captures what this process writes to standard error.

#include "Tests/Support/Descriptor.h"

#include <string>

namespace support {

// Standard error goes to a pipe while this lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What was written since the last call.
    std::string text();

private:
    Pipe pipe_;
    platform::UniqueFD saved_;
};

} // namespace support
