/*
 * Runs a blocking socket to the owner on which each message is a four-byte big-endian length
 * followed by that many bytes of JSON text. connect opens the endpoint and checks the peer against
 * a requirement before handing out the channel. send and receive loop over poll and raw I/O, each
 * against one deadline for the whole message. interrupt and close both take lock_ and shut the
 * socket down, so another thread can wake a blocked wait; after close the descriptor is released
 * and interrupt does nothing.
 */
#include "VelmoraMCPWire/MCPChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "CMCPIdentity/CMCPIdentity.h"
#include "Platform/Common/UniqueFD.h"
#include "VelmoraMCPWire/WireFailure.h"

namespace {

// Upper bound on one poll round; a longer deadline is covered by several rounds.
constexpr double longestPollSeconds = 35.0;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// One round's wait for `event`; the deadline is recomputed every round. An interrupted
// channel is closed before and after the wait: shutdown() alone still hands out frames that
// were already queued, and a send that waits for room wakes with only POLLHUP.
void MCPChannel::waitFor(short event, double deadline) {
    if (interrupted_)
        throw WireFailure::closed();
    double remaining = deadline - now();
    // Written so that a time-out that is not a number also counts as run out.
    if (!(remaining > 0))
        throw WireFailure::timeout();
    // Example: 1.25 s left gives a 1250 ms poll; 100 s left gives 35000 ms, then another round.
    int waitMs = static_cast<int>(std::min(remaining, longestPollSeconds) * 1000.0);
    pollfd entry{fd_, event, 0};
    int ready = ::poll(&entry, 1, waitMs);
    if (interrupted_)
        throw WireFailure::closed();
    // A poll error, a poll that ran out, or a wake with only POLLHUP all count as time-out unless
    // the channel was interrupted.
    if (ready < 1 || (entry.revents & event) == 0)
        throw WireFailure::timeout();
}

std::unique_ptr<MCPChannel> MCPChannel::connect(const std::filesystem::path& endpoint,
                                                const std::string& requirement) {
    // The descriptor stays in a UniqueFD until the channel takes it, so a failed peer check closes
    // it.
    platform::UniqueFD fd(vl_mcp_connect(endpoint.c_str()));
    if (!fd.valid())
        throw WireFailure::closed();
    std::int32_t status = vl_mcp_verify_peer(fd.get(), requirement.c_str());
    // A nonzero peer-check status becomes a security failure carrying that status.
    if (status != 0)
        throw WireFailure::security(status);
    auto channel = std::make_unique<MCPChannel>(fd.get());
    // Released only once the channel holds the descriptor, so it is closed once, by the channel.
    fd.release();
    return channel;
}

MCPChannel::MCPChannel(int fd) noexcept : fd_(fd) {}

// A channel dropped while an exception unwinds still releases its socket.
MCPChannel::~MCPChannel() {
    close();
}

void MCPChannel::send(const WireJSON& message, double timeout) {
    if (interrupted_)
        throw WireFailure::closed();
    std::string payload = message.data();
    if (payload.size() > maxPayload)
        throw WireFailure::limit();
    auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame;
    frame.reserve(4 + payload.size());
    // Example: a 300-byte payload gets the header bytes 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>(length >> shift));
    frame += payload;
    double deadline = now() + timeout;
    std::size_t written = 0;
    while (written < frame.size()) {
        waitFor(POLLOUT, deadline);
        // A dead peer gives EPIPE here, never SIGPIPE.
        ssize_t sent = ::send(fd_, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
        if (sent < 1)
            throw WireFailure::closed();
        written += static_cast<std::size_t>(sent);
    }
}

void MCPChannel::readFully(char* into, std::size_t length, double deadline) {
    std::size_t done = 0;
    while (done < length) {
        waitFor(POLLIN, deadline);
        // A read of zero means the peer closed mid-frame; it and any error end as closed.
        ssize_t got = ::read(fd_, into + done, length - done);
        if (got < 1)
            throw WireFailure::closed();
        done += static_cast<std::size_t>(got);
    }
}

WireJSON MCPChannel::receive(double timeout) {
    if (interrupted_)
        throw WireFailure::closed();
    // One deadline covers header and body together, so a slow header leaves less time for the
    // body.
    double deadline = now() + timeout;
    unsigned char header[4];
    readFully(reinterpret_cast<char*>(header), sizeof header, deadline);
    std::uint32_t length = std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 |
                           std::uint32_t(header[2]) << 8 | std::uint32_t(header[3]);
    // Checked before allocating, so a zero or oversized length never reserves memory.
    if (length == 0 || length > maxPayload)
        throw WireFailure::limit();
    std::vector<char> body(length, '\0');
    readFully(body.data(), body.size(), deadline);
    return WireJSON::parse(std::string_view(body.data(), body.size()), maxPayload);
}

void MCPChannel::interrupt() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    // Skipped once closed, so shutdown never touches a descriptor number that close() already gave
    // back.
    if (!closed_) {
        interrupted_ = true; // set before the shutdown wakes a waiting poll
        ::shutdown(fd_, SHUT_RDWR);
    }
}

void MCPChannel::close() noexcept {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_)
        return;
    // The flag makes every later close a no-op, so OwnerAdapter can close after the exchange and
    // again in its catch.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
}
