// Broken peers and hostile clients against the real VelmoraMCP.

#include "Tests/Support/ProcessMemory.h"
#include "Tests/VelmoraMCP/McpSession.h"
#include "VelmoraMCPWire/MCPContract.h"

#include <csignal>
#include <regex>

namespace {

using namespace support::velmora_mcp;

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
        ASSERT_TRUE(session.process().write(request(100 + i, "tools/list")));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(session.process().waitOrKill(std::chrono::seconds(10)), 2);
    // The stall began while the requests were still coming; 0.6 s to fail, 0.6 s to drain.
    EXPECT_LT(secondsSince(stopped), 2.0);
}

TEST(FaultInjection, ClientThatClosesItsOutputEndsTheRunWithStatusZero) {
    Bundle bundle;
    Session session(bundle);
    session.initialize();
    session.process().closeOutput();
    ASSERT_TRUE(session.process().write(request(2, "tools/list")));
    EXPECT_EQ(session.process().waitOrKill(std::chrono::seconds(10)), 0);
}

const std::vector<std::string> compatibility = {"--compatibility",
                                                std::string(MCPContract::compatibility)};

std::string initializeWithExtensions() {
    return request(1, "initialize",
                   {{"protocolVersion", "2025-06-18"},
                    {"capabilities", {{"experimental", {{"b", json::object()}, {"a", 1}}}}}});
}

// The library logs one error line for each of these; the gate does not look at the reason.
std::string cancellationWithNumericReason(int requestId) {
    return json{{"jsonrpc", "2.0"},
                {"method", "notifications/cancelled"},
                {"params", {{"requestId", requestId}, {"reason", 7}}}}
        .dump();
}

// Initializes with extensions under --compatibility, sends `cancellations` cancellations with a
// numeric reason, and checks that a ping is still answered.
void initializeAndCancel(Session& session, int cancellations) {
    ASSERT_TRUE(session.process().write(initializeWithExtensions()));
    ASSERT_TRUE(session.reply().contains("result"));
    ASSERT_TRUE(
        session.process().write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    for (int i = 0; i < cancellations; ++i) {
        ASSERT_TRUE(session.process().write(cancellationWithNumericReason(1000 + i)));
    }
    EXPECT_EQ(session.call("ping")["result"], json::object());
}

// A client that captures standard error and never reads it: the pipe is full before the
// server starts, through a description of the test's own so the server's stays blocking.
TEST(FaultInjection, StandardErrorThatIsNeverReadStallsNothing) {
    Bundle bundle;
    Pipe unread;
    {
        const std::string own = "/proc/self/fd/" + std::to_string(unread.write.get());
        UniqueFD filler(::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(filler.get(), 0);
        const std::string chunk(4096, 'x');
        while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
    }
    Session session(bundle, compatibility, unread.write.get());
    // Fewer than 64 messages without id in the window; each one's log line is dropped.
    ASSERT_NO_FATAL_FAILURE(initializeAndCancel(session, 48));
    session.process().closeInput();
    EXPECT_EQ(session.process().waitOrKill(), 0);
    // The client's description of the pipe is left as it was.
    EXPECT_EQ(::fcntl(unread.write.get(), F_GETFL) & O_NONBLOCK, 0);
}

// Standard error that is read gets every line, down to the last one before the process ends.
TEST(FaultInjection, StandardErrorThatIsReadGetsEveryLine) {
    Bundle bundle;
    Session session(bundle, compatibility);
    ASSERT_NO_FATAL_FAILURE(initializeAndCancel(session, 3));
    // Input that ends inside a line fails the run; the library's last line is its log of that.
    ASSERT_TRUE(session.process().write(R"({"jsonrpc")"));
    session.process().closeInput();
    EXPECT_EQ(session.process().waitOrKill(), 2);
    const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})";
    const std::string label = R"( error app\.velmora\.mcp\.transport:)";
    const std::string handling = time + label + R"( \[MCP\] Error handling notification\n)";
    const std::regex expected(R"(Ignored optional client extensions: \["a","b"\]\n)" + handling +
                              handling + handling + time + label +
                              R"( error=[^\n]* \[MCP\] Fatal error in message handling loop\n)");
    const std::string text = session.process().errorText();
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// A client may send faster than the server takes messages: the forward queue then refuses
// the flood and the run ends with status 2. Either way memory stays bounded.
TEST(FaultInjection, FloodOfLargestLinesStaysWithinItsMemoryBounds) {
    std::signal(SIGPIPE, SIG_IGN);
    Bundle bundle;
    Session session(bundle);
    session.initialize();
    const std::string head =
        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"pad":")";
    const std::string tail = R"("}})";
    const std::string line = head + std::string(1'048'576 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(line.size(), 1'048'576u);
    const pid_t pid = session.process().pid();
    long peak = support::peakResidentKiB(pid);
    bool accepted = true;
    for (int i = 0; i < 40 && accepted; ++i) {
        accepted = session.process().tryWrite(line);
        if (long now = support::peakResidentKiB(pid); now > 0)
            peak = now;
    }
    if (accepted) {
        json pong = session.call("ping", json::object(), 20);
        if (long now = support::peakResidentKiB(pid); now > 0)
            peak = now;
        if (pong.contains("result")) {
            EXPECT_EQ(pong["result"], json::object()) << pong;
        } else {
            EXPECT_EQ(session.process().waitOrKill(std::chrono::seconds(10)), 2);
        }
    } else {
        EXPECT_EQ(session.process().waitOrKill(std::chrono::seconds(10)), 2);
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
