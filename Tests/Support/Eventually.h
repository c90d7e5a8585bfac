#pragma once

// Waiting for a condition that another thread or process makes true.

#include <chrono>
#include <functional>

namespace support {

// Waits up to `timeout` for `condition`, checking every 20 ms.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace support
