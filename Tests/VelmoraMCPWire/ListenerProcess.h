#pragma once

// Test helpers for the owner socket: private temporary folders and listeners in forked child
// processes, so that every check of the peer runs against a real process.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/TempFolder.h"

namespace support::velmora_mcp_wire {

namespace fs = std::filesystem;

// A private temporary folder below /tmp whatever TMPDIR says, so that socket paths in it stay
// short.
class TempFolder : public support::TempFolder {
public:
    TempFolder() : support::TempFolder("/tmp") {}
};

// A Unix stream socket bound at `path` with the permission bits `mode`; -1 on failure.
inline int bindSocket(const fs::path& path, mode_t mode) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (fd < 0 || text.size() >= sizeof address.sun_path) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(text.c_str(), mode) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 1)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// Everything the peer sends until it closes or shuts down its end.
inline std::string readAll(int fd) {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return bytes;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

inline std::string header(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
}

inline std::string frame(const std::string& payload) {
    return header(static_cast<std::uint32_t>(payload.size())) + payload;
}

// A child process that listens on an already bound socket (so the parent's file stays the
// parent user's), optionally after switching to another user id, which SO_PEERCRED then
// reports. It accepts one connection and runs `serve` on it; the result is its exit status.
class ListenerProcess {
public:
    using Serve = std::function<int(int connection)>;

    ListenerProcess(int boundFd, Serve serve, std::optional<uid_t> switchTo = std::nullopt) {
        int ready[2];
        if (boundFd < 0 || ::pipe2(ready, O_CLOEXEC) != 0)
            throw std::runtime_error("setup failed");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::alarm(60); // never outlives a test run that lost track of it
            if (switchTo && (::setgroups(0, nullptr) != 0 || ::setgid(*switchTo) != 0 ||
                             ::setuid(*switchTo) != 0))
                ::_exit(120);
            if (::listen(boundFd, 4) != 0)
                ::_exit(121);
            if (::write(ready[1], "r", 1) != 1)
                ::_exit(122);
            ::close(ready[1]);
            int connection = ::accept(boundFd, nullptr, nullptr);
            if (connection < 0)
                ::_exit(123);
            ::close(boundFd);
            ::_exit(serve(connection));
        }
        ::close(boundFd);
        ::close(ready[1]);
        char byte = 0;
        bool listening = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!listening)
            throw std::runtime_error("listener did not start");
    }
    ~ListenerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ListenerProcess(const ListenerProcess&) = delete;
    ListenerProcess& operator=(const ListenerProcess&) = delete;

    // The exit status, or 128 + the signal that ended the child.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return support::exitStatus(status);
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        wait();
    }

private:
    pid_t pid_ = -1;
};

// Serving that reads until the peer's end closes; the status tells whether any byte came.
inline int drain(int connection) {
    return readAll(connection).empty() ? 0 : 1;
}

// Serving that sends nothing and keeps the connection open until the child is killed.
inline int holdOpen(int) {
    ::pause();
    return 0;
}

} // namespace support::velmora_mcp_wire
