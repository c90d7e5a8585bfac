/*
 * Checks that calling terminate from a timer callback inside the shared application's run loop
 * ends the process with status zero.
 */
#include "Platform/AppKit/Application.h"

#include <gtest/gtest.h>

#include "Platform/AppKit/Timer.h"

namespace {

using namespace appkit;

TEST(ApplicationDeathTest, TerminateFromTheRunningLoopExitsWithStatusZero) {
    // The std::exit(3) after run is reached only if run returns, so status 3 would show that
    // terminate did not end the process.
    EXPECT_EXIT(
        {
            Application& application = Application::sharedApplication();
            application.setActivationPolicy(Application::ActivationPolicy::accessory);
            Timer::scheduledTimer(0.01, Timer::Repeats::once,
                                  [&](Timer&) { application.terminate(); });
            application.run();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
