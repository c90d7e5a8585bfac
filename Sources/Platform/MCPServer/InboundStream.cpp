/*
 * Hands messages from a transport's producer thread to the server loop through one slot: offer
 * fills it, next empties it, and finish ends the stream. All state sits under one mutex, and each
 * change wakes the waiters through changed_ after the lock is released.
 */
#include "Platform/MCPServer/InboundStream.h"

namespace mcp {

InboundStream::Offer InboundStream::offer(std::string message) {
    {
        std::lock_guard lock(mutex_);
        // Checked before the slot, so a finished stream reports ended even while a message still
        // waits.
        if (ended_) {
            return Offer::ended;
        }
        if (slot_) {
            return Offer::dropped;
        }
        slot_ = std::move(message);
    }
    changed_.notify_all();
    return Offer::accepted;
}

void InboundStream::finish() {
    finish(nullptr);
}

void InboundStream::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        ended_ = true;
        error_ = std::move(error);
    }
    changed_.notify_all();
}

std::optional<std::string> InboundStream::next(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // A stop request ends the wait early; with nothing buffered and no error, absent is returned.
    changed_.wait(lock, stop, [this] { return slot_.has_value() || ended_; });
    if (slot_) {
        std::optional<std::string> message = std::move(slot_);
        slot_.reset();
        return message;
    }
    if (ended_ && error_) {
        std::rethrow_exception(error_);
    }
    return std::nullopt;
}

bool InboundStream::finished() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

} // namespace mcp
