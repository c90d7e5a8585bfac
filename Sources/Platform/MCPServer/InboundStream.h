#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace mcp {

// The inbound message stream of a transport: a channel that buffers one message and keeps the
// oldest. The producer offers messages and finishes the stream, normally or with an error;
// the protocol server consumes them in order.
class InboundStream {
public:
    enum class Offer { accepted, dropped, ended };

    // Accepted into the empty buffer, dropped while a message waits there, ended once finished.
    Offer offer(std::string message);
    // Ends the stream; a message still buffered is delivered first. Later calls do nothing.
    void finish();
    void finish(std::exception_ptr error);

    // Waits for the next message. Absent once the stream has ended normally; rethrows the
    // error once it has ended with one. A stop request also ends the wait with absent.
    std::optional<std::string> next(std::stop_token stop = {});

    bool finished() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::string> slot_;
    bool ended_ = false;
    std::exception_ptr error_;
};

} // namespace mcp
