#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "Platform/MCPServer/Transport.h"
#include "VelmoraMCPWire/WireJSON.h"

// The transport of VelmoraMCP between the protocol server and standard input and output.
// Every byte that crosses it is bounded in size, rate and time; any breach ends the run.
//
// It is an actor: every operation holds `mutex_` for its whole run, and the loop thread
// ticks under it and sleeps outside it. The transport owns all buffers and the inbound
// stream; the descriptors belong to the caller.
class BoundedMCPTransport final : public mcp::Transport {
public:
    using Clock = std::function<double()>;

    static constexpr std::int64_t outboundLimit = 65'536;
    static constexpr std::int64_t outputQueueLimit = 262'144;
    static constexpr std::int64_t lineLimit = 1'048'576;
    static constexpr std::int64_t forwardQueueBytes = 3'145'728;
    static constexpr std::size_t forwardQueueMessages = 4'096;
    static constexpr std::size_t linesPerWindow = 128;
    static constexpr std::size_t idlessPerWindow = 64;
    static constexpr std::size_t maxInflight = 8;
    static constexpr std::size_t maxTombstones = 64;
    static constexpr std::size_t maxExtensions = 32;
    static constexpr std::size_t maxExtensionName = 128;
    static constexpr std::size_t maxStringId = 128;
    static constexpr double toolCallDeadline = 35.0;
    static constexpr double requestDeadline = 8.0;
    static constexpr double unfinishedLineAge = 2.0;
    static constexpr double lineWriteTime = 2.0;
    static constexpr double stallTime = 0.6;
    static constexpr double drainTime = 0.6;
    static constexpr int readsPerTick = 32;
    static constexpr std::size_t readSize = 4'096;

    // Seconds on the monotonic uptime clock.
    static double uptime();

    explicit BoundedMCPTransport(bool compatibility, int input = STDIN_FILENO,
                                 int output = STDOUT_FILENO, Clock clock = &uptime);
    ~BoundedMCPTransport() override;

    BoundedMCPTransport(const BoundedMCPTransport&) = delete;
    BoundedMCPTransport& operator=(const BoundedMCPTransport&) = delete;

    const mcp::Logger& logger() const override { return logger_; }
    // Makes both descriptors non-blocking, and each tick makes them so again should another
    // holder of their descriptions clear the flag; starts the loop thread that ticks until the
    // transport closes. Until the flags are put back, SIGINT, SIGTERM, SIGHUP and SIGQUIT put
    // them back before they end the process as they would have.
    void connect() override;
    // For tests: connects as connect() does but starts no loop, so nothing ticks unless the
    // test calls tickForTesting().
    void connectForTesting();
    // Drains what is queued for a short time and puts back the descriptors' flags.
    void disconnect() override;
    void send(const std::string& bytes) override;
    std::shared_ptr<mcp::InboundStream> receive() override;

    // For tests: one step of the loop, as the loop thread and disconnect() run it: deadlines,
    // reading and gating, one offer, one write, closing.
    void tickForTesting();
    bool failed() const;

    // The request key of an id member: "n:" and the integral number, or "s:" and the string.
    // Absent member: no key. Throws WireFailure (limit, invalid).
    static std::optional<std::string> id(const WireJSON* value);

private:
    using Lock = std::lock_guard<std::mutex>;

    // Initialisation phases; the values are those of the transport's fields.
    enum class Phase : std::int64_t {
        awaitingInitialize = 0,  // waiting for the client's initialize request
        initializeForwarded = 1, // an initialize request passed the gate
        initializeAnswered = 2,  // the server's initialize result is queued for the client
        operational = 3,         // the client sent "notifications/initialized"
    };

    // Outbound path and failure (BoundedMCPTransport.cpp).
    void enqueue(std::string_view bytes);
    void fail();
    // Queues the parse-error reply (when it fits), then fails.
    void failWithParseError();
    void finishStream(std::exception_ptr error = nullptr);

    // The inbound gate (BoundedMCPTransportGate.cpp).
    void consume(std::string_view line);
    void countInWindow(std::deque<double>& window, std::size_t limit, double now);
    void cancel(const WireJSON& message);
    void notify(const std::string& method);
    void request(WireJSON& message, const std::string& method, const std::string& key, double now);
    void initialize(WireJSON& message, const std::string& key, double now);
    void stripExtensions(WireJSON& message);
    void forward(const WireJSON& message);

    // The loop (BoundedMCPTransportLoop.cpp).
    bool connectLocked();
    void restoreFlags();
    // One step of the loop, run by the loop thread and by disconnect() with the mutex held.
    void tickLocked();
    void readInput(double now);
    void splitLines(std::size_t scanFrom, double now);
    void offer();
    void writeOutput(double now);
    // Ends the run: not connected, the loop stops at its next test, and the inbound stream ends,
    // with `error` when one is given.
    void endRun(std::exception_ptr error = nullptr);
    void run(std::stop_token stop);

    const mcp::Logger logger_{"app.velmora.mcp.transport"};
    const bool compatibility_;
    const int inputFd_;
    const int outputFd_;
    const Clock clock_;

    mutable std::mutex mutex_;
    std::shared_ptr<mcp::InboundStream> stream_;
    std::deque<std::string> pendingSDK_;
    std::int64_t pendingSDKBytes_ = 0;
    std::string input_;
    std::deque<std::string> outputs_;
    std::int64_t outputOffset_ = 0;
    std::int64_t outputBytes_ = 0;
    std::optional<double> frameOutputSince_;
    std::optional<double> partialSince_;
    std::optional<double> blockedSince_;
    std::optional<double> closingSince_;
    std::map<std::string, double, std::less<>> inflight_;
    std::set<std::string, std::less<>> tombstones_;
    std::deque<double> frames_;
    std::deque<double> notifications_;
    Phase phase_ = Phase::awaitingInitialize;
    std::string notice_; // the gate's standard-error line, written after the tick
    // The descriptors' status flags as connect found them, until they are put back.
    std::optional<int> inputFlags_;
    std::optional<int> outputFlags_;
    // The most one write hands to standard output (see writeLimit).
    std::size_t writeLimit_ = PIPE_BUF;
    bool connected_ = false;
    bool failed_ = false;

    // Last, so that it stops before the state it ticks on goes away.
    std::jthread loop_;
};
