#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

// Which of the standard descriptors were closed at start, so a program can keep its own rule
// for a missing standard input or output.
struct ClosedStandardStreams {
    bool input = false;
    bool output = false;
    bool error = false;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Run first thing: otherwise
// the first file or socket the program opens takes a standard number, and whatever is written
// to that stream lands in it. An open takes the lowest free number, which is the closed slot.
inline ClosedStandardStreams openClosedStandardStreams() noexcept {
    ClosedStandardStreams closed;
    bool* slots[] = {&closed.input, &closed.output, &closed.error};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        *slots[fd] = true;
        ::open("/dev/null", O_RDWR | O_NOCTTY);
    }
    return closed;
}

} // namespace platform
