#pragma once

#include <functional>
#include <memory>

struct _GSource;

namespace appkit {

// A timer on the main run loop. A scheduled timer stays alive while it is valid (the run loop
// holds it), so the caller may drop its own reference. The block receives the timer; it holds
// whatever it captures, so a caller that must not prolong its target's life captures a weak
// reference. An exception out of the block ends at the run loop. Use it from the main thread
// only.
class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Block = std::function<void(Timer&)>;
    enum class Repeats { once, repeating };

    // Schedules a timer whose first firing comes `interval` seconds from now. A repeating timer
    // fires every `interval` seconds until invalidated; a one-shot timer invalidates itself
    // after firing.
    static std::shared_ptr<Timer> scheduledTimer(double interval, Repeats repeats, Block block);

    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Stops the timer for good; the run loop lets it go. Safe from inside its own block.
    void invalidate();
    bool isValid() const { return source_ != nullptr; }
    double timeInterval() const { return interval_; }

private:
    Timer(double interval, Repeats repeats, Block block);
    static int fire(void* data);

    double interval_;
    Repeats repeats_;
    Block block_;
    ::_GSource* source_ = nullptr;
};

} // namespace appkit
