/*
 * Tests for timers on the main run loop, which fire only while runUntil drives that loop, so each
 * test schedules timers, runs the loop for a fixed span and then checks counters. The cases cover
 * that the run loop alone keeps a repeating timer alive until it is invalidated, that a one-shot
 * timer fires once, that a throwing block does not escape runUntil, and that runUntil returns at
 * once for a past deadline.
 */
#include "Platform/AppKit/Timer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/AppKit/RunLoop.h"

namespace {

using namespace appkit;
using namespace std::chrono_literals;

// Due timers fire only inside this call, so tests call it after scheduling and check their
// counters once it returns.
void runFor(std::chrono::milliseconds span) {
    RunLoop::main().runUntil(std::chrono::steady_clock::now() + span);
}

TEST(Timer, RepeatingTimerLivesOnTheRunLoopUntilInvalidated) {
    int ticks = 0;
    std::weak_ptr<Timer> weak;
    {
        // The caller keeps no reference: the run loop holds the timer.
        weak = Timer::scheduledTimer(0.01, Timer::Repeats::repeating, [&](Timer& timer) {
            if (++ticks == 3) {
                timer.invalidate();
            }
        });
    }
    // 300 ms gives a 10 ms repeating timer room for far more than three firings, so a count of
    // exactly 3 shows that invalidating from inside the block stops it.
    runFor(300ms);
    EXPECT_EQ(ticks, 3);
    // An expired weak pointer shows that the run loop dropped its reference on invalidation.
    EXPECT_TRUE(weak.expired());
}

TEST(Timer, OneShotFiresOnceAndInvalidatedTimerNever) {
    int once = 0;
    int never = 0;
    auto oneShot = Timer::scheduledTimer(0.01, Timer::Repeats::once, [&](Timer&) { ++once; });
    auto stopped = Timer::scheduledTimer(0.01, Timer::Repeats::repeating, [&](Timer&) { ++never; });
    EXPECT_DOUBLE_EQ(stopped->timeInterval(), 0.01);
    // The timer is invalidated before the loop ever runs, so it must never fire.
    stopped->invalidate();
    runFor(100ms);
    EXPECT_EQ(once, 1);
    EXPECT_FALSE(oneShot->isValid());
    EXPECT_EQ(never, 0);
    EXPECT_FALSE(stopped->isValid());
}

TEST(Timer, BlockThatThrowsIsStoppedAtTheRunLoop) {
    for (Timer::Repeats repeats : {Timer::Repeats::once, Timer::Repeats::repeating}) {
        int ticks = 0;
        auto timer = Timer::scheduledTimer(0.01, repeats, [&](Timer& self) {
            if (++ticks == 3) {
                self.invalidate();
            }
            throw std::runtime_error("thrown by the block");
        });
        // Exceptions from the block are stopped at the run loop.
        EXPECT_NO_THROW(runFor(300ms));
        // A repeating timer goes on firing after a block that threw.
        EXPECT_EQ(ticks, repeats == Timer::Repeats::once ? 1 : 3);
        EXPECT_FALSE(timer->isValid());
    }
}

TEST(RunLoop, RunsUntilTheDateAndReturnsAtOnceForPastDates) {
    auto start = std::chrono::steady_clock::now();
    // The deadline is 1 s in the past, and 50 ms leaves room for scheduling delay.
    RunLoop::main().runUntil(std::chrono::steady_clock::now() - 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    start = std::chrono::steady_clock::now();
    runFor(120ms);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // 115 ms rather than 120 ms allows 5 ms of clock slack.
    EXPECT_GE(elapsed, 115ms);
    EXPECT_LT(elapsed, 1s);
}

} // namespace
