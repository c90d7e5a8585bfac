#pragma once

// Pipes whose ends close themselves, and reading what a descriptor holds now. A single
// descriptor is held by platform::UniqueFD.

#include "Platform/Common/UniqueFD.h"

#include <string>

namespace support {

// Both ends of a pipe, closed on exec.
struct Pipe {
    Pipe();
    platform::UniqueFD read, write;
};

void setNonBlocking(int fd);

// Everything readable now from a non-blocking descriptor.
std::string drain(int fd);

} // namespace support
