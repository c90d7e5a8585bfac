#pragma once

// Drives a BoundedMCPTransport through real pipes with a clock the test sets, ticking by hand.

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "Tests/Support/Descriptor.h"
#include "Tests/Support/StandardError.h"
#include "VelmoraMCP/BoundedMCPTransport.h"

namespace support::velmora_mcp {

inline const std::string parseError =
    R"({"error":{"code":-32700,"message":"Invalid JSON frame"},"id":null,"jsonrpc":"2.0"})"
    "\n";

inline std::string initializeFirst(std::string_view id) {
    return R"({"error":{"code":-32600,"message":"Initialize first"},"id":)" + std::string(id) +
           R"(,"jsonrpc":"2.0"})"
           "\n";
}

// Lines a client sends; ids and params are raw JSON text.
inline std::string request(std::string_view id, std::string_view method,
                           std::string_view params = "{}") {
    return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","method":")" + std::string(method) +
           R"(","params":)" + std::string(params) + "}";
}
inline std::string notification(std::string_view method) {
    return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"("})";
}
inline std::string cancellation(std::string_view requestId) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
           std::string(requestId) + "}}";
}
inline std::string initialize(std::string_view version = "2025-06-18") {
    return request("0", "initialize",
                   R"({"capabilities":{},"protocolVersion":")" + std::string(version) + R"("})");
}
// A response of the protocol server, padded to exactly `size` bytes when size is given.
inline std::string response(std::string_view id, std::size_t size = 0) {
    std::string head = R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{"p":")";
    const std::string tail = "\"}}";
    if (size > head.size() + tail.size()) {
        head.append(size - head.size() - tail.size(), 'x');
    }
    return head + tail;
}
inline std::string initializeResult() {
    return R"({"id":0,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18"}})";
}
// A canonical cancellation of exactly `size` bytes.
inline std::string paddedCancellation(std::size_t size) {
    const std::string head =
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":")";
    const std::string tail = R"(","requestId":1}})";
    return head + std::string(size - head.size() - tail.size(), 'r') + tail;
}

using platform::UniqueFD;
using support::drain;
using support::Pipe;
using support::setNonBlocking;
using support::StderrCapture;

// What a step expects. Client lines: forwarded to the server, answered by the transport with
// `reply`, refused with the parse-error reply, or taken silently. Server responses: queued
// for the client, dropped silently, or rejected (thrown, failing the transport).
enum class Expect { forwarded, replied, refused, silent, queued, dropped, rejected };

struct Step {
    std::string text;
    Expect expect;
    std::string reply = {};
    bool fromServer() const {
        return expect == Expect::queued || expect == Expect::dropped || expect == Expect::rejected;
    }
};

inline std::vector<Step> operational() {
    return {{initialize(), Expect::forwarded},
            {initializeResult(), Expect::queued},
            {notification("notifications/initialized"), Expect::forwarded}};
}

inline std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class TransportHarness {
public:
    explicit TransportHarness(bool compatibility = false, bool connect = true)
        : transport(compatibility, in.read.get(), out.write.get(), [this] {
              ++readings;
              const double t = now.fetch_add(clockStep.load());
              latest = t;
              return t;
          }) {
        setNonBlocking(in.write.get());
        setNonBlocking(out.read.get());
        if (connect) {
            transport.connectForTesting();
            stream = transport.receive();
        }
    }

    std::atomic<double> now{100.0};
    std::atomic<double> clockStep{0.0}; // added to the clock after each reading
    std::atomic<int> readings{0};       // how often the transport has read the clock
    std::atomic<double> latest{0.0};    // the time it read last, stored after the count
    Pipe in, out;
    BoundedMCPTransport transport;
    std::shared_ptr<mcp::InboundStream> stream;

    void tick() { transport.tickForTesting(); }

    // Writes all bytes to the transport's input, ticking while the pipe is full.
    void feed(std::string_view bytes) {
        int idle = 0;
        while (!bytes.empty()) {
            const ssize_t n = ::write(in.write.get(), bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                idle = 0;
            } else if (errno == EAGAIN && ++idle < 100) {
                tick();
            } else {
                throw std::runtime_error("feed");
            }
        }
    }
    void line(std::string_view text) {
        feed(std::string(text) + "\n");
        tick();
    }

    // Everything the transport has written so far.
    std::string output() { return drain(out.read.get()); }

    // Reads and ticks until a tick writes nothing: the output queue is then empty.
    std::string flush() {
        std::string all = output();
        for (int i = 0; i < 100'000; ++i) {
            tick();
            const std::string written = output();
            if (written.empty()) {
                return all;
            }
            all += written;
        }
        ADD_FAILURE() << "the output queue never emptied";
        return all;
    }

    // The message waiting in the inbound stream, without waiting for one.
    std::optional<std::string> take() {
        std::stop_source now;
        now.request_stop();
        try {
            return stream->next(now.get_token());
        } catch (const WireFailure&) {
            return std::nullopt;
        }
    }

    // How the inbound stream ended: absent while open, else the failure kind or none.
    enum class End { open, normally, invalid, closed };
    End end() {
        if (!stream->finished()) {
            return End::open;
        }
        try {
            while (stream->next()) {
            }
            return End::normally;
        } catch (const WireFailure& failure) {
            return failure.kind() == WireFailure::Kind::closed ? End::closed : End::invalid;
        }
    }

    // Runs the steps in order, each line or response followed by one tick.
    void run(const std::vector<Step>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + ": " + step.text.substr(0, 120));
            if (step.fromServer()) {
                bool thrown = false;
                try {
                    transport.send(step.text);
                } catch (const std::exception&) {
                    thrown = true;
                }
                EXPECT_EQ(thrown, step.expect == Expect::rejected);
                tick();
            } else {
                line(step.text);
            }
            const std::string written = output();
            const auto message = take();
            switch (step.expect) {
            case Expect::forwarded:
                EXPECT_TRUE(message.has_value());
                EXPECT_EQ(written, "");
                break;
            case Expect::replied:
                EXPECT_EQ(written, step.reply);
                EXPECT_FALSE(message.has_value());
                break;
            case Expect::refused:
                EXPECT_EQ(written, parseError);
                EXPECT_TRUE(transport.failed());
                EXPECT_EQ(end(), End::invalid);
                return;
            case Expect::queued:
                EXPECT_EQ(written, step.text + "\n");
                break;
            case Expect::silent:
            case Expect::dropped:
                EXPECT_EQ(written, "");
                EXPECT_FALSE(message.has_value());
                break;
            case Expect::rejected:
                EXPECT_EQ(written, "");
                EXPECT_TRUE(transport.failed());
                EXPECT_EQ(end(), End::invalid);
                return;
            }
            EXPECT_FALSE(transport.failed());
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
};

} // namespace support::velmora_mcp
