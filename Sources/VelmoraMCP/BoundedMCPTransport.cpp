/*
 * Holds the outbound half of BoundedMCPTransport. It checks each answer the protocol server sends
 * against the requests in flight, queues it with a line feed for the loop to write, and fails the
 * run on any breach. Requests are keyed by id() the same way on both paths, so an answer matches
 * its request only when both ids normalise to the same key. fail() marks the transport failed,
 * starts the closing drain and ends the inbound stream with an error. enqueue, fail,
 * failWithParseError and finishStream take no lock and rely on their callers holding mutex_.
 */
#include "VelmoraMCP/BoundedMCPTransport.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// Above this value doubles skip integers, so two distinct ids could print the same digits; up to
// it, every accepted id prints exactly.
constexpr double maxIntegralId = 9'007'199'254'740'991.0; // 2^53 - 1

// {"error":{"code":-32700,"message":"Invalid JSON frame"},"id":null,"jsonrpc":"2.0"}
std::string parseErrorReply() {
    // The reply carries a null id, since a line that fails the gate may have no readable id.
    return WireJSON::object(
               {{"error", WireJSON::object({{"code", -32700}, {"message", "Invalid JSON frame"}})},
                {"id", nullptr},
                {"jsonrpc", "2.0"}})
        .data();
}

} // namespace

double BoundedMCPTransport::uptime() {
    timespec now{};
    // The monotonic clock keeps deadlines and rate windows from jumping when the wall clock is
    // set.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

BoundedMCPTransport::BoundedMCPTransport(bool compatibility, int input, int output, Clock clock)
    : compatibility_(compatibility), inputFd_(input), outputFd_(output), clock_(std::move(clock)) {}

// request_stop does not cut short the loop's sleep; join returns once the loop next tests its
// token, after its current tick and pause.
BoundedMCPTransport::~BoundedMCPTransport() {
    // The loop takes the mutex; it is joined without holding it.
    loop_.request_stop();
    if (loop_.joinable()) {
        loop_.join();
    }
}

bool BoundedMCPTransport::failed() const {
    Lock lock(mutex_);
    return failed_;
}

std::optional<std::string> BoundedMCPTransport::id(const WireJSON* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (auto number = value->numeric()) {
        // -0 plus 0.0 is +0, so ids -0 and 0 share the key "n:0".
        double n = *number + 0.0; // never "-0"
        // A fraction such as 1.5 is invalid, and a magnitude beyond maxIntegralId is refused.
        if (std::trunc(n) != n || std::fabs(n) > maxIntegralId) {
            throw WireFailure::invalid();
        }
        char digits[32];
        // "%.0f" prints the integer without an exponent, so an id of 1e3 becomes "n:1000".
        std::snprintf(digits, sizeof digits, "%.0f", n);
        return std::string("n:") + digits;
    }
    if (const std::string* text = value->text()) {
        if (text->empty() || text->size() > maxStringId) {
            throw WireFailure::limit();
        }
        // The prefix keeps the string "7" and the number 7 apart, as "s:7" and "n:7".
        return "s:" + *text;
    }
    // Any other id type, such as a boolean, array or object, is invalid.
    throw WireFailure::invalid();
}

void BoundedMCPTransport::send(const std::string& bytes) {
    Lock lock(mutex_);
    // Nothing is queued once closing has begun, even the answer to a request still in flight.
    if (!connected_ || closingSince_) {
        throw WireFailure::closed();
    }
    try {
        WireJSON message = WireJSON::parse(bytes, outboundLimit);
        // The protocol server answers; it never asks.
        if (message["method"] != nullptr) {
            throw WireFailure::invalid();
        }
        auto key = id(message["id"]);
        if (!key) {
            throw WireFailure::invalid();
        }
        // The tombstone stays, so any later answer under this key is dropped as well.
        if (tombstones_.contains(*key)) {
            return; // the client cancelled it: a late answer is dropped
        }
        // An answer to an unknown id, or a second answer to the same id, fails the run.
        if (inflight_.erase(*key) == 0) {
            throw WireFailure::invalid();
        }
        // Only a result carrying protocolVersion advances the handshake; an error answer leaves
        // the phase at initializeForwarded.
        if (phase_ == Phase::initializeForwarded) {
            const WireJSON* result = message["result"];
            if (result != nullptr && (*result)["protocolVersion"] != nullptr) {
                phase_ = Phase::initializeAnswered;
            }
        }
        enqueue(bytes);
    } catch (...) {
        fail();
        throw;
    }
}

void BoundedMCPTransport::enqueue(std::string_view bytes) {
    const auto length = static_cast<std::int64_t>(bytes.size());
    // The +1 counts the line feed: with 262,000 bytes queued, a 200-byte message needs 262,201,
    // which is over 262,144, so it throws.
    if (length > outboundLimit || outputBytes_ + length + 1 > outputQueueLimit) {
        throw WireFailure::limit();
    }
    std::string line;
    line.reserve(bytes.size() + 1);
    line.append(bytes);
    line.push_back('\n');
    outputs_.push_back(std::move(line));
    // writeOutput subtracts the bytes it writes, so this total covers only what is still unsent.
    outputBytes_ += length + 1;
}

void BoundedMCPTransport::failWithParseError() {
    try {
        enqueue(parseErrorReply());
    } catch (...) {
        // A full queue loses the reply; the failure itself stands.
    }
    fail();
}

void BoundedMCPTransport::fail() {
    failed_ = true;
    // After this, tickLocked stops reading and ends the run once the queue empties or drainTime
    // has passed.
    closingSince_ = clock_();
    finishStream(std::make_exception_ptr(WireFailure::invalid()));
}

void BoundedMCPTransport::finishStream(std::exception_ptr error) {
    // Before connect there is no stream to end.
    if (!stream_) {
        return;
    }
    if (error) {
        stream_->finish(error);
    } else {
        stream_->finish();
    }
}
