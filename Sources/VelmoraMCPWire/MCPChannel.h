#pragma once

// One connection to the owner socket, carrying framed JSON both ways with one deadline per
// operation. A frame is a 4-byte big-endian length from 1 to 65,536, then that many bytes of
// UTF-8 JSON; this side sends canonical WireJSON text and parses what it receives with a limit
// of 65,536 bytes.
//
// Use: connect(); then sends and receives one at a time from one thread; then close() (or let
// the destructor do it). interrupt() may come from any thread at any moment: it shuts the
// socket down so that a waiting send or receive wakes and fails with WireFailure::closed, and
// every later one fails the same way. close() must only run once no send or receive is under
// way, since it frees the descriptor number; end a waiting exchange with interrupt() first.
// After any failed send or receive the stream position is lost: close the channel.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "VelmoraMCPWire/WireJSON.h"

class MCPChannel final {
public:
    static constexpr std::size_t maxPayload = 65536;

    // Connects to the socket at `endpoint` once its folder and the socket are private to this
    // user, then checks that the peer runs as this user with code that satisfies `requirement`.
    // WireFailure::closed when the owner cannot be reached (folder or socket missing, of another
    // owner or mode, a link, path over 103 bytes, refused, not connected within 2 s);
    // WireFailure::security with the status when the peer fails its check. Nothing is sent
    // before both stages pass; a refused descriptor is closed.
    static std::unique_ptr<MCPChannel> connect(const std::filesystem::path& endpoint,
                                               const std::string& requirement);

    // Takes ownership of a connected, non-blocking socket.
    explicit MCPChannel(int fd) noexcept;
    ~MCPChannel();
    MCPChannel(const MCPChannel&) = delete;
    MCPChannel& operator=(const MCPChannel&) = delete;

    int fd() const noexcept { return fd_; }

    // Sends one frame within `timeout` seconds. WireFailure::limit for a payload over 65,536
    // bytes (nothing written), timeout, closed; encoding failures of the value pass through.
    void send(const WireJSON& message, double timeout);
    // Receives one frame within `timeout` seconds, header and body under one deadline.
    // WireFailure::timeout, closed, limit (announced length 0 or over 65,536, nothing more is
    // read); parse failures of the payload pass through. Bytes after the frame stay queued.
    WireJSON receive(double timeout);

    void interrupt() noexcept;
    void close() noexcept;

private:
    void waitFor(short event, double deadline);
    void readFully(char* into, std::size_t length, double deadline);

    const int fd_;
    std::mutex lock_; // serialises interrupt() with close()
    bool closed_ = false;
    std::atomic<bool> interrupted_{false}; // tested first by every send and receive
};
