#pragma once

#include <chrono>

namespace appkit {

// An instant on the monotonic clock, as the run loop and timers count time: a step of the wall
// clock never stretches or cuts a run.
using Date = std::chrono::steady_clock::time_point;

// The main thread's run loop: GLib's default main context. Timers and incoming Services calls
// are sources on that context, so they are dispatched whenever the loop runs, nested runs
// included. Use it from the main thread only.
class RunLoop {
public:
    // The run loop of the calling thread; there is only the main one.
    static RunLoop& current();
    static RunLoop& main();

    // Dispatches timers and Services calls until `date` has passed, then returns. May be called
    // from inside a timer or a Services call; the inner run then holds the outer one until it
    // returns. A date in the past returns at once.
    void runUntil(Date date);

private:
    RunLoop() = default;
};

} // namespace appkit
