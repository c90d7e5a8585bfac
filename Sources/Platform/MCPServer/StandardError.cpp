#include "Platform/MCPServer/StandardError.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mcp {

namespace {

// The longest rest of a torn line that is kept; every line this program writes is shorter.
constexpr std::size_t restLimit = 65'536;

// Never destroyed: detached request threads may still log while the process ends.
std::mutex& writing() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::string& rest() {
    static auto* text = new std::string;
    return *text;
}

// Writes with `put` until nothing more is taken; only an interrupted call is repeated.
template <typename Put> std::size_t drive(std::string_view bytes, Put put) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = put(bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break; // full (EAGAIN), or broken: what is left cannot be taken now
        }
    }
    return done;
}

// One attempt that never waits: the number of bytes standard error took.
std::size_t attempt(std::string_view bytes) {
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) {
        return 0;
    }
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        return drive(bytes, [](const char* data, std::size_t size) {
            return ::write(STDERR_FILENO, data, size);
        });
    }
    if (S_ISSOCK(status.st_mode)) {
        return drive(bytes, [](const char* data, std::size_t size) {
            return ::send(STDERR_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        });
    }
    const int own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) {
        // No description of its own (a FIFO without reader, no /proc, another user's pipe).
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        if (flags != -1 && (flags & O_NONBLOCK) != 0) {
            return drive(bytes, [](const char* data, std::size_t size) {
                return ::write(STDERR_FILENO, data, size);
            });
        }
        // A blocking pipe that polls writable has a page free: PIPE_BUF bytes go in at once.
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
            return 0;
        }
        const ssize_t n =
            ::write(STDERR_FILENO, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    const std::size_t done = drive(
        bytes, [own](const char* data, std::size_t size) { return ::write(own, data, size); });
    ::close(own);
    return done;
}

} // namespace

void StandardError::write(std::string_view line) noexcept {
    const int saved = errno;
    {
        std::lock_guard guard(writing());
        std::string& unfinished = rest();
        if (!unfinished.empty()) {
            unfinished.erase(0, attempt(unfinished));
        }
        // A torn line is finished first, so lines never run into each other.
        if (unfinished.empty()) {
            const std::size_t taken = attempt(line);
            if (taken > 0 && taken < line.size() && line.size() - taken <= restLimit) {
                try {
                    unfinished.assign(line.substr(taken));
                } catch (...) {
                    // Without memory the rest is lost; the next line starts on a torn one.
                }
            }
        }
    }
    errno = saved;
}

void StandardError::flush() noexcept {
    const int saved = errno;
    {
        std::lock_guard guard(writing());
        std::string& unfinished = rest();
        if (!unfinished.empty()) {
            unfinished.erase(0, attempt(unfinished));
        }
    }
    errno = saved;
}

} // namespace mcp
