/*
 * Polls a condition until it holds or a deadline passes.
 */
#include "Tests/Support/Eventually.h"

#include <thread>

namespace support {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is checked at least once, so a zero timeout still succeeds when it already
    // holds.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace support
