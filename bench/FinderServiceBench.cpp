// Figures of the real VelmoraFinderService, on the add-on fixture of its tests: the wall time
// of one self-test delivery with a stand-in that acknowledges at once, and the CPU use of an
// idle provider over 5 s. Prints the figures; asserts nothing about them.

#include "FinderService/AddonFixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace finder::testing {
namespace {

using FinderServiceBench = AddonFixture;

// Nanoseconds on the CPU of the process's live threads, from the scheduler.
double cpuSeconds(pid_t pid) {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream stat(task.path() / "schedstat");
        long long nanoseconds = 0;
        if (stat >> nanoseconds)
            total += static_cast<double>(nanoseconds) / 1e9;
    }
    return total;
}

TEST_F(FinderServiceBench, SelfTestDelivery) {
    std::vector<double> seconds;
    for (int run = 0; run < 10; ++run) {
        auto start = std::chrono::steady_clock::now();
        Outcome outcome = selfTest({music[0]});
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_EQ(outcome.status, 0) << outcome.standardError;
        // Each run launches the application afresh: the lingering stand-in goes first.
        for (const json& start : inboxEvents("start")) {
            pid_t pid = start["pid"].get<pid_t>();
            ::kill(pid, SIGTERM);
            eventually([pid] { return ::kill(pid, 0) != 0; });
        }
        fs::remove(state + "/packaged-inbox.json");
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("self-test delivery, whole process: median %.1f ms, best %.1f ms, worst %.1f ms "
                "(%zu runs)\n",
                seconds[seconds.size() / 2] * 1000, seconds.front() * 1000, seconds.back() * 1000,
                seconds.size());
}

TEST_F(FinderServiceBench, IdleProvider) {
    auto provider = startLive("Velmora Idle Provider");
    std::this_thread::sleep_for(1s);
    double before = cpuSeconds(provider->pid());
    std::this_thread::sleep_for(5s);
    double used = cpuSeconds(provider->pid()) - before;
    std::printf("idle provider: %.3f CPU seconds in 5 s, %.2f%% of one core (%ld cores)\n", used,
                used / 5 * 100, ::sysconf(_SC_NPROCESSORS_ONLN));
}

} // namespace
} // namespace finder::testing
