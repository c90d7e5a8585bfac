// The loop: line framing, the unfinished line, end of input, output limits, EPIPE, disconnect.

#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>

#include "Tests/VelmoraMCP/TransportHarness.h"

namespace {

using namespace support::velmora_mcp;

TEST(BoundedMCPTransportLoop, LineLimits) {
    struct Case {
        std::size_t size;
        bool lineFeed;
        bool fails;
    };
    const std::vector<Case> cases = {
        {1'048'576, true, false},
        {1'048'577, true, true},
        {1'048'576, false, false},
        {1'048'577, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.lineFeed ? " with" : " without") + " line feed");
        TransportHarness h;
        const std::string line = paddedCancellation(c.size);
        h.feed(c.lineFeed ? line + "\n" : line);
        h.tick();
        EXPECT_EQ(h.transport.failed(), c.fails);
        EXPECT_EQ(h.output(), ""); // an oversized line gets no reply
        if (c.fails) {
            EXPECT_EQ(h.end(), TransportHarness::End::invalid);
        } else if (c.lineFeed) {
            EXPECT_EQ(h.take(), line);
        }
    }
}

// Bytes arrive at given times; each arrival is followed by one tick.
TEST(BoundedMCPTransportLoop, UnfinishedLineAgesFromItsFirstBytes) {
    struct Arrival {
        double at;
        std::string bytes;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        bool fails;
    };
    const std::string whole = cancellation("1");
    const std::string first = whole.substr(0, 10), rest = whole.substr(10) + "\n";
    const std::vector<Case> cases = {
        {"2.0 s old", {{100, first}, {102.0, ""}}, false},
        {"over 2.0 s old", {{100, first}, {102.0625, ""}}, true},
        {"completed at 2.0 s", {{100, first}, {102.0, rest}}, false},
        {"the rest arriving too late does not save it", {{100, first}, {102.0625, rest}}, true},
        {"the age restarts behind a complete line",
         {{100, first}, {101.5, rest + first}, {103.5, ""}},
         false},
        {"the bytes behind a complete line age too",
         {{100, first}, {101.5, rest + first}, {103.5625, ""}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportHarness h;
        for (const auto& arrival : c.arrivals) {
            h.now = arrival.at;
            h.feed(arrival.bytes);
            h.tick();
            h.take();
        }
        EXPECT_EQ(h.transport.failed(), c.fails);
        EXPECT_EQ(h.output(), "");
    }
}

TEST(BoundedMCPTransportLoop, EndOfInput) {
    struct Case {
        const char* name;
        std::string bytes;
        bool fails;
        std::string reply;
        bool directory = false; // standard input is a directory: every read fails
    };
    const std::vector<Case> cases = {
        {"nothing sent", "", false, ""},
        // The gated line is never offered: offers stop once closing begins.
        {"after a line feed", cancellation("1") + "\n", false, ""},
        {"inside a line", cancellation("1"), true, parseError},
        {"a read error", "", true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportHarness h(false, false);
        if (c.directory) {
            UniqueFD directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_EQ(::dup2(directory.get(), h.in.read.get()), h.in.read.get());
        } else {
            h.feed(c.bytes);
            h.in.write.reset();
        }
        h.transport.connectForTesting();
        h.stream = h.transport.receive();
        h.tick();
        EXPECT_EQ(h.transport.failed(), c.fails);
        EXPECT_EQ(h.output(), c.reply);
        if (c.fails) {
            EXPECT_EQ(h.end(), TransportHarness::End::invalid);
        } else {
            EXPECT_EQ(h.stream->next(), std::nullopt);
        }
        EXPECT_THROW(h.transport.send(response("1")), WireFailure);
    }
}

// Bytes unread in a pipe.
std::size_t unread(int fd) {
    int bytes = 0;
    return ::ioctl(fd, FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
}

// What each tick moves: at most 32 reads of 4,096 bytes in, one write out.
TEST(BoundedMCPTransportLoop, TickBudget) {
    struct Case {
        const char* name;
        std::string input; // waiting on standard input before the first tick
        int responses;     // lines queued for standard output before the first tick
        std::vector<std::size_t> read, written; // per tick
    };
    const std::size_t answer = response("1").size() + 1;
    const std::vector<Case> cases = {
        {"200,000 bytes waiting",
         paddedCancellation(199'999) + "\n",
         0,
         {131'072, 68'928, 0},
         {0, 0, 0}},
        {"three queued lines", "", 3, {0, 0, 0, 0}, {answer, answer, answer, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportHarness h;
        ASSERT_GE(::fcntl(h.in.write.get(), F_SETPIPE_SZ, 262'144), 262'144);
        std::vector<Step> steps = operational();
        for (int i = 1; i <= c.responses; ++i) {
            steps.push_back({request(std::to_string(i), "tools/list"), Expect::forwarded});
        }
        h.run(steps);
        for (int i = 1; i <= c.responses; ++i) {
            h.transport.send(response(std::to_string(i)));
        }
        h.feed(c.input);
        ASSERT_EQ(unread(h.in.read.get()), c.input.size());
        std::vector<std::size_t> read, written;
        for (std::size_t k = 0; k < c.read.size(); ++k) {
            const std::size_t before = unread(h.in.read.get());
            h.tick();
            read.push_back(before - unread(h.in.read.get()));
            written.push_back(h.output().size());
        }
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(written, c.written);
        EXPECT_FALSE(h.transport.failed());
        if (!c.input.empty()) {
            EXPECT_EQ(h.take(), c.input.substr(0, c.input.size() - 1)); // whole once complete
        }
    }
}

TEST(BoundedMCPTransportLoop, OneOfferPerTickAndTheBufferedMessageWaits) {
    TransportHarness h;
    const std::string a = cancellation("\"a\""), b = cancellation("\"b\"");
    h.feed(a + "\n" + b + "\n");
    h.tick(); // both gated, a offered
    h.tick(); // b refused while a waits in the stream
    EXPECT_EQ(h.take(), a);
    EXPECT_EQ(h.take(), std::nullopt);
    h.tick();
    EXPECT_EQ(h.take(), b);
    EXPECT_FALSE(h.transport.failed());
}

// A 65,537-byte line goes out through a pipe that holds 4,096 bytes.
class BoundedMCPTransportSlowReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(::fcntl(h.out.write.get(), F_SETPIPE_SZ, 4096), 4096);
        h.run(operational() + std::vector<Step>{{request("1", "tools/list"), Expect::forwarded}});
        h.transport.send(response("1", 65'536));
        h.tick();
    }
    // Once the reader drains the pipe, the rest of the line goes out and no reply follows it:
    // an output failure is not a parse error.
    void expectTheLineAloneAfterDraining(std::size_t alreadyRead) {
        const std::string rest = h.flush();
        EXPECT_EQ(alreadyRead + rest.size(), 65'537u);
        EXPECT_EQ(rest.find("Invalid JSON frame"), std::string::npos);
    }
    TransportHarness h;
};

TEST_F(BoundedMCPTransportSlowReader, StalledOutputFailsAfterSixTenthsOfASecond) {
    h.tick(); // the pipe is full: no progress since 100
    h.now = 100.6;
    h.tick();
    EXPECT_FALSE(h.transport.failed());
    h.now = 100.6625;
    h.tick();
    EXPECT_TRUE(h.transport.failed());
    EXPECT_EQ(h.end(), TransportHarness::End::invalid);
    const std::size_t read = h.output().size();
    EXPECT_EQ(read, 4096u);
    expectTheLineAloneAfterDraining(read);
}

// Each stall is shorter than 0.6 s, together they are longer: the write between them restarts
// the stall clock.
TEST_F(BoundedMCPTransportSlowReader, ProgressBetweenTwoShortStallsRestartsTheStallClock) {
    h.tick(); // the pipe is full: no progress since 100
    h.now = 100.5;
    h.tick();
    std::size_t read = h.output().size();
    h.tick(); // progress at 100.5 refills the pipe
    h.now = 100.5625;
    h.tick(); // no progress since 100.5625
    h.now = 101.0625;
    h.tick();
    EXPECT_FALSE(h.transport.failed());
    EXPECT_EQ(h.end(), TransportHarness::End::open);
    read += h.output().size();
    EXPECT_EQ(read, 2u * 4096u);
    expectTheLineAloneAfterDraining(read);
    EXPECT_FALSE(h.transport.failed());
}

TEST_F(BoundedMCPTransportSlowReader, LineStillWritingAfterTwoSecondsFails) {
    std::size_t written = 0;
    for (int k = 1; k <= 9; ++k) {
        written += h.output().size();
        h.now = 100.0 + 0.25 * k;
        h.tick();
        EXPECT_EQ(h.transport.failed(), k == 9) << k;
    }
    // The failing tick still wrote.
    written += h.output().size();
    EXPECT_EQ(written, 10u * 4096u);
    expectTheLineAloneAfterDraining(written);
}

// Waits, for up to about 10 s, until the transport has read the clock at `time` or later.
// Gives how often it had read it by then, or nothing.
std::optional<int> awaitReading(const TransportHarness& h, double time) {
    for (int i = 0; i < 10'000; ++i) {
        if (h.latest >= time) {
            return h.readings.load();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}
bool awaitReadings(const TransportHarness& h, int count) {
    for (int i = 0; h.readings < count && i < 10'000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return h.readings >= count;
}

// Input has ended while standard output takes nothing: the loop thread keeps trying for
// 0.6 s and stops at its first tick after that. While closing, a tick reads the clock once.
TEST(BoundedMCPTransportLoop, ClosingDrainEndsSixTenthsOfASecondAfterItBegan) {
    TransportHarness h(false, false);
    ASSERT_GE(::fcntl(h.out.write.get(), F_SETPIPE_SZ, 4096), 4096);
    setNonBlocking(h.out.write.get());
    std::string full;
    const std::string chunk(4096, 'j');
    ssize_t n;
    while ((n = ::write(h.out.write.get(), chunk.data(), chunk.size())) > 0) {
        full.append(chunk, 0, static_cast<std::size_t>(n));
    }
    h.feed(request("1", "ping") + "\n"); // answered with "Initialize first", which cannot go out
    h.in.write.reset();
    h.now = 0.0; // so that 0.6 s later is exactly 0.6
    h.transport.connect();
    h.stream = h.transport.receive();
    for (int i = 0; !h.stream->finished() && i < 10'000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(h.stream->finished()); // closing began at 0

    h.now = 0.6;
    const auto atLimit = awaitReading(h, 0.6);
    ASSERT_TRUE(atLimit && awaitReadings(h, *atLimit + 1)) << "the loop ended at 0.6";
    h.now = 0.625;
    const auto ending = awaitReading(h, 0.625);
    ASSERT_TRUE(ending);
    // A loop that went on would tick about 20 times in this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(h.readings, *ending) << "the loop went on after 0.6";

    // Only the drain of disconnect() writes what is still queued.
    EXPECT_EQ(h.output(), full);
    h.transport.disconnect();
    EXPECT_EQ(h.output(), initializeFirst("1"));
    EXPECT_FALSE(h.transport.failed());
}

TEST(BoundedMCPTransportLoop, ClosedOutputCutsOffWithoutSignalOrFailure) {
    TransportHarness h;
    h.out.read.reset();
    h.line(request("1", "ping")); // the "Initialize first" reply meets EPIPE
    EXPECT_FALSE(h.transport.failed());
    EXPECT_EQ(h.end(), TransportHarness::End::closed);
    EXPECT_THROW(h.transport.send(response("1")), WireFailure);
    h.clockStep = 0.05; // the drain retries the broken write for 0.6 s
    h.transport.disconnect();
    EXPECT_FALSE(h.transport.failed());
}

TEST(BoundedMCPTransportLoop, DisconnectDrainsQueuedLines) {
    TransportHarness h;
    std::vector<Step> steps = operational();
    for (int i = 1; i <= 3; ++i) {
        steps.push_back({request(std::to_string(i), "tools/list"), Expect::forwarded});
    }
    h.run(steps);
    std::string expected;
    for (int i = 1; i <= 3; ++i) {
        h.transport.send(response(std::to_string(i)));
        expected += response(std::to_string(i)) + "\n";
    }
    h.transport.disconnect();
    EXPECT_EQ(h.output(), expected);
    EXPECT_EQ(h.end(), TransportHarness::End::normally);
    EXPECT_FALSE(h.transport.failed());
    EXPECT_THROW(h.transport.send(response("1")), WireFailure);
}

TEST(BoundedMCPTransportLoop, ConnectRefusesDescriptorsThatCannotBeNonBlocking) {
    Pipe open;
    for (auto [input, output] : {std::pair{-1, open.write.get()}, std::pair{open.read.get(), -1}}) {
        BoundedMCPTransport transport(false, input, output);
        try {
            transport.connectForTesting();
            ADD_FAILURE() << "connected";
        } catch (const WireFailure& failure) {
            EXPECT_EQ(failure.kind(), WireFailure::Kind::closed);
        }
        // Input made non-blocking before the output failed is put back as it was.
        EXPECT_EQ(::fcntl(open.read.get(), F_GETFL) & O_NONBLOCK, 0);
    }
}

// Once disconnect has put the flags back, the ending signals' handler is disarmed: the flags
// the descriptions hold after that are no longer the transport's to put back.
TEST(BoundedMCPTransportLoop, SignalAfterDisconnectLeavesTheFlagsAsTheyWereLastSet) {
    Pipe in, out;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            BoundedMCPTransport transport(false, in.read.get(), out.write.get());
            transport.connectForTesting();
            transport.disconnect();
        } catch (...) {
            ::_exit(1);
        }
        setNonBlocking(in.read.get());
        setNonBlocking(out.write.get());
        ::raise(SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_NE(::fcntl(in.read.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(out.write.get(), F_GETFL) & O_NONBLOCK, 0);
}

// The loop thread serves a whole exchange on its own.
TEST(BoundedMCPTransportLoop, LoopThreadRunsTheExchange) {
    TransportHarness h(false, false);
    h.transport.connect();
    h.transport.connect(); // a second connect changes nothing
    auto stream = h.transport.receive();
    EXPECT_EQ(stream, h.transport.receive());
    h.feed(initialize() + "\n");
    EXPECT_EQ(stream->next(), WireJSON::parse(initialize(), 1024).data());
    h.transport.send(initializeResult());
    std::string written;
    pollfd reader{h.out.read.get(), POLLIN, 0};
    while (written.find('\n') == std::string::npos && ::poll(&reader, 1, 5000) == 1) {
        written += h.output();
    }
    EXPECT_EQ(written, initializeResult() + "\n");
    h.in.write.reset();
    EXPECT_EQ(stream->next(), std::nullopt);
    h.transport.disconnect();
    EXPECT_FALSE(h.transport.failed());
}

} // namespace
