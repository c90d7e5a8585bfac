// The loop: line framing, the unfinished line, end of input, output limits, EPIPE, disconnect.

#include <poll.h>

#include "TransportHarness.h"

using namespace transport_test;

namespace {

// A canonical cancellation of exactly `size` bytes.
std::string paddedCancellation(std::size_t size) {
    const std::string head =
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":")";
    const std::string tail = R"(","requestId":1}})";
    return head + std::string(size - head.size() - tail.size(), 'r') + tail;
}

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
    };
    const std::vector<Case> cases = {
        {"nothing sent", "", false},
        // The gated line is never offered: offers stop once closing begins.
        {"after a line feed", cancellation("1") + "\n", false},
        {"inside a line", cancellation("1"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportHarness h;
        h.feed(c.bytes);
        h.in.write.reset();
        h.tick();
        EXPECT_EQ(h.transport.failed(), c.fails);
        EXPECT_EQ(h.output(), c.fails ? parseError : "");
        if (c.fails) {
            EXPECT_EQ(h.end(), TransportHarness::End::invalid);
        } else {
            EXPECT_EQ(h.stream->next(), std::nullopt);
        }
        EXPECT_THROW(h.transport.send(response("1")), WireFailure);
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
    EXPECT_EQ(h.output().size(), 4096u); // no parse-error reply behind it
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
    EXPECT_EQ(written + h.output().size(), 10u * 4096u);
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
            transport.connect(false);
            ADD_FAILURE() << "connected";
        } catch (const WireFailure& failure) {
            EXPECT_EQ(failure.kind(), WireFailure::Kind::closed);
        }
    }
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
