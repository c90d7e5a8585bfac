#include "VelmoraMCP/BoundedMCPTransport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "Platform/MCPServer/StandardError.h"

namespace {

constexpr auto tickPause = std::chrono::milliseconds(10);

// The status flags found before O_NONBLOCK was added, or none when it could not be.
std::optional<int> makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    return flags;
}

bool transient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// O_NONBLOCK lives on the open file description, which other processes share and may clear
// at any time (a shell does on its terminal when a job stops), so it goes back on each tick.
void keepNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) == 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// Whether a read or write on `fd` goes ahead now without waiting, whatever its flags say. An
// error or a hang-up counts too: the call then reports it.
bool ready(int fd, short events) {
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// The most one write may hand over. A pipe that polls writable takes PIPE_BUF bytes at once
// even when its non-blocking flag has just been cleared, and a terminal or socket that polls
// writable has at least that room in practice; a regular file or another device takes any size.
std::size_t writeLimit(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 &&
        (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) || ::isatty(fd) == 1)) {
        return PIPE_BUF;
    }
    return std::numeric_limits<std::size_t>::max();
}

// The flags that connect found, for a signal that ends the process on any thread. The values
// are set before `armed`, which is cleared only once they are back, so a handler that reads it
// set puts back the whole pair, output first, whatever else is running.
struct Found {
    std::atomic<int> inputFd{-1};
    std::atomic<int> inputFlags{0};
    std::atomic<int> outputFd{-1};
    std::atomic<int> outputFlags{0};
    std::atomic<bool> armed{false};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
Found found;

constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Only calls that are safe in a signal handler.
void putBackAndEnd(int number) {
    const int saved = errno;
    if (found.armed.load(std::memory_order_acquire)) {
        ::fcntl(found.outputFd.load(std::memory_order_relaxed), F_SETFL,
                found.outputFlags.load(std::memory_order_relaxed));
        ::fcntl(found.inputFd.load(std::memory_order_relaxed), F_SETFL,
                found.inputFlags.load(std::memory_order_relaxed));
    }
    // The same end as without the handler, so the parent sees the same status.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(number, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    errno = saved;
}

void arm(int inputFd, int inputFlags, int outputFd, int outputFlags) {
    found.inputFd.store(inputFd, std::memory_order_relaxed);
    found.inputFlags.store(inputFlags, std::memory_order_relaxed);
    found.outputFd.store(outputFd, std::memory_order_relaxed);
    found.outputFlags.store(outputFlags, std::memory_order_relaxed);
    found.armed.store(true, std::memory_order_release);
    struct sigaction handler {};
    handler.sa_handler = putBackAndEnd;
    sigemptyset(&handler.sa_mask);
    for (int number : endingSignals) {
        sigaddset(&handler.sa_mask, number); // one handler at a time on a thread
    }
    for (int number : endingSignals) {
        struct sigaction current {};
        ::sigaction(number, nullptr, &current);
        // A signal the parent had ignored stays ignored.
        if (current.sa_handler != SIG_IGN) {
            ::sigaction(number, &handler, nullptr);
        }
    }
}

// The gate's standard-error line of a tick, written once the mutex is free.
void report(const std::string& notice) {
    if (!notice.empty()) {
        mcp::StandardError::write(notice);
    }
}

} // namespace

void BoundedMCPTransport::connect() {
    std::jthread previous; // joined after the mutex is released
    Lock lock(mutex_);
    if (connectLocked()) {
        previous = std::exchange(loop_, std::jthread([this](std::stop_token stop) { run(stop); }));
    }
}

void BoundedMCPTransport::connectForTesting() {
    Lock lock(mutex_);
    connectLocked();
}

// False when it was connected already.
bool BoundedMCPTransport::connectLocked() {
    if (connected_) {
        return false;
    }
    connected_ = true;
    stream_ = std::make_shared<mcp::InboundStream>();
    inputFlags_ = makeNonBlocking(inputFd_);
    if (inputFlags_) {
        outputFlags_ = makeNonBlocking(outputFd_);
    }
    if (!outputFlags_) {
        restoreFlags();
        throw WireFailure::closed();
    }
    arm(inputFd_, *inputFlags_, outputFd_, *outputFlags_);
    writeLimit_ = writeLimit(outputFd_);
    // A client that closes its end gives EPIPE, never the signal.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

// The flags live on open file descriptions that the caller may share, so they go back as they
// were found. Output first: when both descriptors share one description, the flags found on
// the input are the ones from before either was changed.
void BoundedMCPTransport::restoreFlags() {
    if (outputFlags_) {
        ::fcntl(outputFd_, F_SETFL, *std::exchange(outputFlags_, std::nullopt));
    }
    if (inputFlags_) {
        ::fcntl(inputFd_, F_SETFL, *std::exchange(inputFlags_, std::nullopt));
    }
    found.armed.store(false, std::memory_order_release);
}

std::shared_ptr<mcp::InboundStream> BoundedMCPTransport::receive() {
    Lock lock(mutex_);
    if (!stream_) {
        throw WireFailure::closed();
    }
    return stream_;
}

void BoundedMCPTransport::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::string notice;
        {
            Lock lock(mutex_);
            if (!connected_) {
                return;
            }
            tickLocked();
            notice.swap(notice_);
        }
        report(notice);
        std::this_thread::sleep_for(tickPause);
    }
}

void BoundedMCPTransport::disconnect() {
    std::jthread finished; // joined after the mutex is released
    double start = 0;
    {
        Lock lock(mutex_);
        if (!closingSince_) {
            closingSince_ = clock_();
        }
        finishStream();
        start = clock_();
    }
    // Queued lines get a short time to drain; the sleeps leave the mutex free.
    for (;;) {
        {
            Lock lock(mutex_);
            if (outputs_.empty() || clock_() >= start + drainTime) {
                break;
            }
            tickLocked(); // closing: nothing is gated, so the gate leaves no line to report
        }
        std::this_thread::sleep_for(tickPause);
    }
    Lock lock(mutex_);
    endRun(); // the stream has ended above already
    finished = std::move(loop_);
    input_.clear();
    outputs_.clear();
    inflight_.clear();
    restoreFlags();
}

void BoundedMCPTransport::tickForTesting() {
    std::string notice;
    {
        Lock lock(mutex_);
        tickLocked();
        notice.swap(notice_);
    }
    report(notice);
}

void BoundedMCPTransport::tickLocked() {
    const double now = clock_();
    if (inputFlags_ && outputFlags_) {
        keepNonBlocking(inputFd_);
        keepNonBlocking(outputFd_);
    }
    if (!closingSince_) {
        const bool overdue = std::any_of(inflight_.begin(), inflight_.end(),
                                         [now](const auto& entry) { return entry.second < now; });
        if (overdue) {
            fail();
        } else if (partialSince_ && now - *partialSince_ > unfinishedLineAge) {
            fail();
        } else {
            readInput(now);
        }
        offer();
    }
    if (!outputs_.empty()) {
        writeOutput(now);
    }
    if (closingSince_ && (outputs_.empty() || now - *closingSince_ > drainTime)) {
        endRun();
    }
}

void BoundedMCPTransport::endRun(std::exception_ptr error) {
    connected_ = false;
    loop_.request_stop();
    finishStream(error);
}

void BoundedMCPTransport::readInput(double now) {
    for (int reads = 0; reads < readsPerTick && !closingSince_; ++reads) {
        if (!ready(inputFd_, POLLIN)) {
            return; // as EAGAIN
        }
        char buffer[readSize] = {};
        const ssize_t n = ::read(inputFd_, buffer, sizeof buffer);
        if (n == 0) {
            if (!input_.empty()) {
                failWithParseError();
            } else {
                closingSince_ = now;
                finishStream();
            }
            return;
        }
        if (n < 0) {
            if (!transient(errno)) {
                fail();
            }
            return;
        }
        if (input_.empty()) {
            partialSince_ = now;
        }
        // Complete lines were split off before, so a line feed can only be in the new bytes.
        const std::size_t scanFrom = input_.size();
        input_.append(buffer, static_cast<std::size_t>(n));
        splitLines(scanFrom, now);
    }
}

void BoundedMCPTransport::splitLines(std::size_t scanFrom, double now) {
    std::size_t start = 0; // bytes of input_ already taken; removed once at the end
    while (!closingSince_) {
        const std::size_t end = input_.find('\n', std::max(start, scanFrom));
        if (end == std::string::npos) {
            break;
        }
        if (static_cast<std::int64_t>(end - start) > lineLimit) {
            fail();
            break;
        }
        try {
            consume(std::string_view(input_).substr(start, end - start));
        } catch (...) {
            failWithParseError();
        }
        start = end + 1;
        if (start == input_.size()) {
            partialSince_.reset();
        } else {
            partialSince_ = now;
        }
    }
    input_.erase(0, start);
    if (static_cast<std::int64_t>(input_.size()) > lineLimit) {
        fail();
    }
}

void BoundedMCPTransport::offer() {
    if (closingSince_ || pendingSDK_.empty() || !stream_) {
        return;
    }
    switch (stream_->offer(pendingSDK_.front())) {
    case mcp::InboundStream::Offer::accepted:
        pendingSDKBytes_ -= static_cast<std::int64_t>(pendingSDK_.front().size());
        pendingSDK_.pop_front();
        break;
    case mcp::InboundStream::Offer::dropped:
        break; // the server has not taken the last one yet; offered again next tick
    case mcp::InboundStream::Offer::ended:
        fail();
        break;
    }
}

void BoundedMCPTransport::writeOutput(double now) {
    if (!frameOutputSince_) {
        frameOutputSince_ = now;
    }
    if (!closingSince_ && now - *frameOutputSince_ > lineWriteTime) {
        fail(); // the write below still takes place
    }
    const std::string& line = outputs_.front();
    const auto offset = static_cast<std::size_t>(outputOffset_);
    const bool writable = ready(outputFd_, POLLOUT);
    const ssize_t n = writable ? ::write(outputFd_, line.data() + offset,
                                         std::min(line.size() - offset, writeLimit_))
                               : -1;
    if (n > 0) {
        outputOffset_ += n;
        outputBytes_ -= n;
        blockedSince_.reset();
        if (static_cast<std::size_t>(outputOffset_) == line.size()) {
            outputs_.pop_front();
            outputOffset_ = 0;
            frameOutputSince_.reset();
        }
    } else if (!writable || n == 0 || transient(errno)) {
        if (!blockedSince_) {
            blockedSince_ = now;
        }
        if (now - *blockedSince_ > stallTime && !closingSince_) {
            fail();
        }
    } else {
        // The client has gone away: cut off, which is not a failure of the transport.
        endRun(std::make_exception_ptr(WireFailure::closed()));
    }
}
