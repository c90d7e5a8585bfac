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
    // The error number of the open that left a closed slot unfilled, else 0. The slots after
    // it are not looked at.
    int failure = 0;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Run first thing: otherwise
// the first file or socket the program opens takes a standard number, and whatever is written
// to that stream lands in it. An open takes the lowest free number, which is the closed slot;
// one that fails, or lands elsewhere, stops the filling with the slot still closed.
inline ClosedStandardStreams openClosedStandardStreams() noexcept {
    ClosedStandardStreams closed;
    bool* slots[] = {&closed.input, &closed.output, &closed.error};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        *slots[fd] = true;
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened != fd) {
            closed.failure = opened < 0 ? errno : EBADF;
            if (opened >= 0) {
                ::close(opened);
            }
            break;
        }
    }
    return closed;
}

} // namespace platform
