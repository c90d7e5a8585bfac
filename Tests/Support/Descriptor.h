#pragma once

// Descriptors and pipes that close themselves, and reading what a descriptor holds now.

#include <string>
#include <utility>

namespace support {

// One open descriptor, closed on every path.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Closes the descriptor held so far and holds `fd` instead.
    void reset(int fd = -1);

private:
    int fd_;
};

// Both ends of a pipe, closed on exec.
struct Pipe {
    Pipe();
    Fd read, write;
};

void setNonBlocking(int fd);

// Everything readable now from a non-blocking descriptor.
std::string drain(int fd);

} // namespace support
