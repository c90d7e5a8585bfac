/*
 * Makes close-on-exec pipes whose ends UniqueFD holds, sets descriptors non-blocking, and reads
 * everything a descriptor holds.
 */
#include "Tests/Support/Descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

Pipe::Pipe() {
    int ends[2];
    // With O_CLOEXEC a spawned child gets an end only when it is duplicated into it.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    read.reset(ends[0]);
    write.reset(ends[1]);
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string drain(int fd) {
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
}

} // namespace support
