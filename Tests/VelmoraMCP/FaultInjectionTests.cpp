// Broken peers and hostile clients against the real VelmoraMCP.

#include "McpSession.h"

#include <csignal>
#include <fstream>

namespace {

using namespace mcp_test;

// Peak resident memory of a live process, in KiB.
long peakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(FaultInjection, OwnerKilledInTheMiddleOfAnAnswer) {
    Bundle bundle;
    Owner owner(bundle, {"--die-mid-answer"});
    Session session(bundle);
    session.initialize();
    auto start = std::chrono::steady_clock::now();
    auto outcome = session.tool("velmora_capabilities_get", json::object(), 10);
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_TRUE(outcome.isError);
    EXPECT_EQ(outcome.value["code"], "APP_NOT_RUNNING");
}

TEST(FaultInjection, ClientThatStopsReadingEndsTheRunWithStatusTwo) {
    Bundle bundle;
    Session session(bundle);
    session.initialize();
    // Tool lists of a few KiB each fill the pipe long before the requests stop.
    for (int i = 0; i < 60; ++i) {
        session.process().write(request(100 + i, "tools/list"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(session.process().wait(10), 2);
    // The stall began while the requests were still coming; 0.6 s to fail, 0.6 s to drain.
    EXPECT_LT(secondsSince(stopped), 2.0);
}

TEST(FaultInjection, ClientThatClosesItsOutputEndsTheRunWithStatusZero) {
    Bundle bundle;
    Session session(bundle);
    session.initialize();
    session.process().closeOutput();
    session.process().write(request(2, "tools/list"));
    EXPECT_EQ(session.process().wait(10), 0);
}

// A client may send faster than the server takes messages: the forward queue then refuses
// the flood and the run ends with status 2. Either way memory stays bounded.
TEST(FaultInjection, FloodOfLargestLinesStaysWithinItsMemoryBounds) {
    std::signal(SIGPIPE, SIG_IGN);
    Bundle bundle;
    Session session(bundle);
    session.initialize();
    const std::string head = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"pad":")";
    const std::string tail = R"("}})";
    const std::string line = head + std::string(1'048'576 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(line.size(), 1'048'576u);
    const pid_t pid = session.process().pid();
    long peak = peakKiB(pid);
    bool accepted = true;
    for (int i = 0; i < 40 && accepted; ++i) {
        accepted = session.process().tryWrite(line);
        if (long now = peakKiB(pid); now > 0) peak = now;
    }
    if (accepted) {
        json pong = session.call("ping", json::object(), 20);
        if (long now = peakKiB(pid); now > 0) peak = now;
        if (pong.contains("result")) {
            EXPECT_EQ(pong["result"], json::object()) << pong;
        } else {
            EXPECT_EQ(session.process().wait(10), 2);
        }
    } else {
        EXPECT_EQ(session.process().wait(10), 2);
    }
    std::printf("peak resident memory during 40 lines of 1 MiB: %ld KiB\n", peak);
    // The input, the forward queue, and one message in the gate and in the library: a few MiB
    // each. Under a sanitizer the figure measures the sanitizer's own shadow and quarantine.
    EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak, 64 * 1024);
#endif
}

} // namespace
