/*
 * Drives mcp::Server through an in-memory transport: the test delivers JSON-RPC messages into the
 * transport's InboundStream and reads the replies and log lines back out. Harness registers
 * handlers for tools/list, tools/call and resources/read and starts the server; its destructor
 * releases any blocked tool call, ends the stream and waits for the server. Expected replies come
 * from request, result and error, whose key order matches the server's sorted output.
 */
#include "Platform/MCPServer/Server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A transport held in memory: the test feeds the inbound stream and reads what was sent.
class MemoryTransport : public mcp::Transport {
public:
    // Routes every line the transport's logger writes into lines_, under the same mutex that
    // guards the sent replies.
    MemoryTransport() {
        logger_.setSink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }

    const mcp::Logger& logger() const override { return logger_; }
    // Throws connectError when a test has set one, which Server::start is expected to pass on.
    void connect() override {
        if (connectError) {
            std::rethrow_exception(connectError);
        }
    }
    void disconnect() override {}
    // While refusals remain, each send counts one down and throws instead of recording the bytes;
    // the notify comes before the throw so refuse sees the count reach 0.
    void send(const std::string& bytes) override {
        std::lock_guard lock(mutex_);
        if (refusals > 0) {
            --refusals;
            changed_.notify_all();
            throw std::runtime_error("refused");
        }
        sent_.push_back(bytes);
        changed_.notify_all();
    }
    // Every call hands out the same stream, so the test's offers and finish reach the server.
    std::shared_ptr<mcp::InboundStream> receive() override { return stream; }

    // Offers until the server has room for the message.
    void deliver(const std::string& message) {
        // A dropped offer means the server has not yet taken the previous message, so this retries
        // every millisecond; an ended stream stops the loop at once, since only dropped repeats
        // it.
        while (stream->offer(message) == mcp::InboundStream::Offer::dropped) {
            std::this_thread::sleep_for(1ms);
        }
    }

    // The next message sent, or an empty text when none comes within the wait.
    std::string reply(std::chrono::milliseconds wait = 5s) {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakes; on timeout an empty text is returned, which
        // no real reply is.
        if (!changed_.wait_for(lock, wait, [&] { return !sent_.empty(); })) {
            return "";
        }
        std::string first = sent_.front();
        sent_.pop_front();
        return first;
    }

    // Refuses the next sends, then waits until all of them have been refused.
    void refuse(int count, const std::function<void()>& during) {
        {
            std::lock_guard lock(mutex_);
            // Set before during runs, so the sends it causes are the ones refused.
            refusals = count;
        }
        during();
        std::unique_lock lock(mutex_);
        // Gives up after five seconds rather than hang if fewer sends came.
        changed_.wait_for(lock, 5s, [&] { return refusals == 0; });
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Public so tests can finish the stream, with or without an error, to end the server's loop.
    std::shared_ptr<mcp::InboundStream> stream = std::make_shared<mcp::InboundStream>();
    std::exception_ptr connectError;

private:
    // Guarded by mutex_, like sent_ and lines_.
    int refusals = 0;
    // Its label test.transport is what the expected log lines match.
    mcp::Logger logger_{"test.transport"};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> sent_;
    std::vector<std::string> lines_;
};

// What the ListTools handler yields, as the server writes it with keys in alphabetical order.
const std::string toolsList =
    R"({"tools":[{"description":"d","inputSchema":{"type":"object"},"name":"t"}]})";

// Matches the timestamp that starts each log line: date, time and a signed four-digit zone offset.
const std::string timePattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4})";

std::string request(int id, const std::string& method, const std::string& params = "") {
    std::string text =
        R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","method":")" + method + "\"";
    // Without params the key is left out entirely.
    if (!params.empty()) {
        text += R"(,"params":)" + params;
    }
    return text + "}";
}

std::string notification(const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}";
}

std::string result(int id, const std::string& result) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}

std::string error(int id, int code, const std::string& message, const std::string& detail) {
    // The message repeats the detail after a colon, and the detail also goes into data; error(8,
    // -32602, "Invalid params", "Unknown bounded resource") expects the message "Invalid params:
    // Unknown bounded resource".
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"data":{"detail":")" + detail +
           R"("},"message":")" + message + ": " + detail + R"("},"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0"})";
}

// What a blocking handler waits on; shared with it, since it may outlive the test's harness.
struct Block {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool released = false;
    // Set by the handler when it starts waiting; a promise takes set_value once, so each Harness
    // serves at most one block call.
    std::promise<void> started;
    std::promise<bool> ended; // true when it saw the cancellation

    // The flag changes under the mutex and the notify follows, so a waiting handler cannot miss
    // it.
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// A server with handlers for the four methods on a memory transport. A tools/call of "block"
// waits until released or cancelled.
struct Harness {
    // All members exist before the constructor body registers handlers and starts the server.
    std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>();
    mcp::Server server;
    std::shared_ptr<Block> block = std::make_shared<Block>();

    // Strict by default: only initialize and ping are served until initialization ends.
    explicit Harness(bool strict = true)
        : server("Velmora", "1", {.tools = true, .resources = true},
                 strict ? mcp::Server::Initialization::strict
                        : mcp::Server::Initialization::lenient) {
        server.registerHandler<mcp::ListTools>([](const mcp::EmptyParams&, std::stop_token) {
            return mcp::ListToolsResult{{{"t", "d", {{"type", "object"}}}}};
        });
        server.registerHandler<mcp::CallTool>(
            [block = block](const mcp::CallToolParams& params, std::stop_token stop) {
                if (params.name == "block") {
                    block->started.set_value();
                    {
                        std::unique_lock lock(block->mutex);
                        // Ends on release, on a stop request or after ten seconds; the reply is
                        // unblocked in every case, and ended records whether a stop was asked for.
                        block->changed.wait_for(lock, stop, 10s, [&] { return block->released; });
                    }
                    block->ended.set_value(stop.stop_requested());
                    return mcp::CallToolResult{{{"unblocked"}}, false};
                }
                if (params.name == "throw") {
                    // The newline reaches the reply as a space, as the request with id 9 expects.
                    throw std::runtime_error("handler broke\nbadly");
                }
                // raw returns text ending in byte 0xFF, which the reply carries as U+FFFD; other
                // names echo the name and the arguments' JSON, or absent when arguments are
                // missing or null.
                std::string text = params.name == "raw" ? "a/b\xff" : params.name + " ";
                if (params.name != "raw") {
                    text += params.arguments ? params.arguments->dump() : "absent";
                }
                // Only the name flagged sets isError.
                return mcp::CallToolResult{{{text}}, params.name == "flagged"};
            });
        server.registerHandler<mcp::ReadResource>(
            [](const mcp::ReadResourceParams& params, std::stop_token) -> mcp::ReadResourceResult {
                if (params.uri != "velmora://known") {
                    // Thrown as invalid params, which the reply shows as code -32602.
                    throw mcp::Error::invalidParams("Unknown bounded resource");
                }
                return {{{params.uri, "application/json", "{}"}}};
            });
        server.start(transport);
    }

    ~Harness() {
        // Release first so a blocked tool call returns, then end the stream so the server's loop
        // stops, then wait for it.
        block->release();
        transport->stream->finish();
        server.waitUntilCompleted();
    }

    std::string ask(const std::string& message) {
        transport->deliver(message);
        return transport->reply();
    }

    void initialize(const std::string& version = "2025-06-18") {
        // Uses id 0, which no test reuses; this reply must come, and the initialized notification
        // that follows gets none, so nothing is left to read.
        ASSERT_NE(ask(request(0, "initialize", R"({"protocolVersion":")" + version + "\"}")), "");
        transport->deliver(notification("notifications/initialized", "{}"));
    }
};

TEST(Server, InitializeEchoesASupportedVersion) {
    struct Case {
        const char* asked;
        const char* answered;
    };
    const std::vector<Case> cases = {
        {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"}, {"2024-11-05", "2025-11-25"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        Harness harness;
        // The capabilities enabled in the constructor come back as empty objects, keys sorted.
        EXPECT_EQ(harness.ask(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{)"
                              R"("capabilities":{},"clientInfo":{"name":"c","version":"0"},)"
                              R"("protocolVersion":")" +
                              std::string(c.asked) + R"("}})"),
                  R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},)"
                  R"("protocolVersion":")" +
                      std::string(c.answered) +
                      R"(","serverInfo":{"name":"Velmora","version":"1"}}})");
    }
}

TEST(Server, RepliesAfterInitialization) {
    struct Case {
        std::string message;
        std::string reply;
    };
    // Malformed parameters, in the requests with ids 12 to 16, come back as internal errors
    // (-32603), not invalid params.
    const std::vector<Case> cases = {
        {request(1, "ping"), result(1, "{}")},
        {request(2, "initialize", R"({"protocolVersion":"2025-06-18"})"),
         error(2, -32600, "Invalid Request", "Server is already initialized")},
        {request(3, "tools/list", R"({"cursor":"x"})"), result(3, toolsList)},
        {request(4, "tools/call", R"({"name":"echo","arguments":{"path":"a/b"}})"),
         result(
             4,
             R"({"content":[{"text":"echo {\"path\":\"a/b\"}","type":"text"}],"isError":false})")},
        {request(5, "tools/call", R"({"name":"flagged","arguments":null})"),
         result(5, R"({"content":[{"text":"flagged absent","type":"text"}],"isError":true})")},
        {request(6, "tools/call", R"({"name":"raw"})"),
         result(
             6,
             "{\"content\":[{\"text\":\"a/b\xEF\xBF\xBD\",\"type\":\"text\"}],\"isError\":false}")},
        {request(7, "resources/read", R"({"uri":"velmora://known"})"),
         result(
             7,
             R"({"contents":[{"mimeType":"application/json","text":"{}","uri":"velmora://known"}]})")},
        {request(8, "resources/read", R"({"uri":"velmora://other"})"),
         error(8, -32602, "Invalid params", "Unknown bounded resource")},
        {request(9, "tools/call", R"({"name":"throw"})"),
         error(9, -32603, "Internal error", "handler broke badly")},
        {request(10, "resources/list"),
         error(10, -32601, "Method not found", "Unknown method: resources/list")},
        {request(11, "prompts/list"),
         error(11, -32601, "Method not found", "Unknown method: prompts/list")},
        {request(12, "tools/call", R"({"arguments":{}})"),
         error(12, -32603, "Internal error", R"(Parameter \"name\" is missing)")},
        {request(13, "tools/call", R"({"name":7})"),
         error(13, -32603, "Internal error", R"(Parameter \"name\" must be a string, not number)")},
        {request(14, "tools/call", R"({"name":"x","arguments":[1]})"),
         error(14, -32603, "Internal error",
               R"(Parameter \"arguments\" must be an object, not array)")},
        {request(15, "tools/call"),
         error(15, -32603, "Internal error", "Parameters must be an object, not null")},
        {request(16, "resources/read", R"({"uri":null})"),
         error(16, -32603, "Internal error", R"(Parameter \"uri\" must be a string, not null)")},
        {R"({"id":"s-1","jsonrpc":"2.0","method":"ping"})",
         R"({"id":"s-1","jsonrpc":"2.0","result":{}})"},
    };
    // All rows run in order on one initialized server, each awaiting its reply before the next is
    // delivered.
    Harness harness;
    harness.initialize();
    for (const Case& c : cases) {
        EXPECT_EQ(harness.ask(c.message), c.reply) << c.message;
    }
    // Errors answered to the client leave no log line.
    EXPECT_TRUE(harness.transport->lines().empty());
}

TEST(Server, LaterRegistrationReplacesTheEarlier) {
    Harness harness;
    harness.initialize();
    harness.server.registerHandler<mcp::ListTools>(
        [](const mcp::EmptyParams&, std::stop_token) { return mcp::ListToolsResult{}; });
    // The empty list shows the second handler is the one called.
    EXPECT_EQ(harness.ask(request(1, "tools/list")), result(1, R"({"tools":[]})"));
}

TEST(Server, StrictInitializationServesOnlyInitializeAndPing) {
    Harness harness;
    harness.transport->deliver(request(1, "tools/list"));
    // The tools/list sent before initialization gets no reply, so the first reply read is the
    // ping's.
    EXPECT_EQ(harness.ask(request(2, "ping")), result(2, "{}"));

    // A notification before initialization is answered with an error whose id is a fresh version 4
    // UUID in upper case, since the notification has no id to echo.
    std::string reply = harness.ask(notification("notifications/cancelled", R"({"requestId":1})"));
    EXPECT_TRUE(std::regex_match(
        reply, std::regex(R"(\{"error":\{"code":-32600,"data":\{"detail":"Server is not )"
                          R"(initialized"\},"message":"Invalid Request: Server is not )"
                          R"(initialized"\},"id":"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB])"
                          R"([0-9A-F]{3}-[0-9A-F]{12}","jsonrpc":"2\.0"\})")))
        << reply;
    auto lines = harness.transport->lines();
    // The same error is also logged once, through the transport's logger.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(timePattern + R"( error test\.transport: error=Invalid Request: )"
                                           R"(Server is not initialized \[MCP\] Error processing )"
                                           R"(message\n)")))
        << lines[0];

    // "notifications/initialized" needs no reply, and a request after initialize is served.
    harness.initialize();
    EXPECT_EQ(harness.ask(request(3, "tools/list")), result(3, toolsList));
    // Initializing and serving tools/list add no log line.
    EXPECT_EQ(harness.transport->lines().size(), 1u);
}

TEST(Server, LenientServerServesBeforeInitialize) {
    Harness harness(/*strict*/ false);
    EXPECT_EQ(harness.ask(request(1, "tools/list")), result(1, toolsList));
}

TEST(Server, RepliesGoOutInCompletionOrder) {
    Harness harness;
    harness.initialize();
    harness.transport->deliver(request(1, "tools/call", R"({"name":"block"})"));
    // Waiting for started makes sure the call is running before the ping is sent.
    harness.block->started.get_future().wait();
    EXPECT_EQ(harness.ask(request(2, "ping")), result(2, "{}"));
    harness.block->release();
    // The blocked call's reply comes after the ping's, though its request came first.
    EXPECT_EQ(harness.transport->reply(),
              result(1, R"({"content":[{"text":"unblocked","type":"text"}],"isError":false})"));
}

TEST(Server, CancelledRequestGetsNoReply) {
    Harness harness;
    harness.initialize();
    harness.transport->deliver(request(7, "tools/call", R"({"name":"block"})"));
    harness.block->started.get_future().wait();

    // A reason that is not text fails the notification and cancels nothing.
    harness.transport->deliver(
        notification("notifications/cancelled", R"({"requestId":7,"reason":5})"));
    // This second notification, with a text reason, stops the handler's wait.
    harness.transport->deliver(
        notification("notifications/cancelled", R"({"requestId":7,"reason":"user"})"));
    // true means the handler saw the stop request.
    EXPECT_TRUE(harness.block->ended.get_future().get());
    // A cancelled request gets no reply within 200 ms, and the server still answers the next
    // request.
    EXPECT_EQ(harness.transport->reply(200ms), "");
    EXPECT_EQ(harness.ask(request(8, "ping")), result(8, "{}"));

    auto lines = harness.transport->lines();
    // Only the failed notification is logged; the cancellation itself logs nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(timePattern +
                                                      R"( error test\.transport: \[MCP\] Error )"
                                                      R"(handling notification\n)")))
        << lines[0];
}

TEST(Server, RefusedReplyIsDroppedQuietly) {
    Harness harness;
    harness.initialize();
    // refuse returns once both ping replies have been refused, so the next reply read is the one
    // for id 4.
    harness.transport->refuse(2, [&] {
        harness.transport->deliver(request(1, "ping"));
        harness.transport->deliver(request(2, "ping"));
    });
    EXPECT_EQ(harness.ask(request(4, "ping")), result(4, "{}"));
    // A failed send writes no log line.
    EXPECT_TRUE(harness.transport->lines().empty());
}

TEST(Server, EndOfStreamEndsTheLoop) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::vector<std::string> patterns;
    };
    // A normal end logs nothing; an end with an error logs it once as a fatal error of the loop.
    const std::vector<Case> cases = {
        {"normal end", nullptr, {}},
        {"end with error",
         std::make_exception_ptr(std::runtime_error("input broke")),
         {timePattern + R"( error test\.transport: error=input broke \[MCP\] Fatal error in )"
                        R"(message handling loop\n)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        harness.initialize();
        // A request still running does not hold the end back.
        harness.transport->deliver(request(1, "tools/call", R"({"name":"block"})"));
        harness.block->started.get_future().wait();
        harness.transport->stream->finish(c.error);
        // Returns with the block call started and not yet released.
        harness.server.waitUntilCompleted();
        auto lines = harness.transport->lines();
        ASSERT_EQ(lines.size(), c.patterns.size());
        for (size_t index = 0; index < lines.size(); ++index) {
            EXPECT_TRUE(std::regex_match(lines[index], std::regex(c.patterns[index])))
                << lines[index];
        }
    }
}

TEST(Server, StartThrowsWhatConnectThrows) {
    auto transport = std::make_shared<MemoryTransport>();
    transport->connectError = std::make_exception_ptr(std::runtime_error("no stdin"));
    // Built with no capabilities; start throws the runtime_error that connect threw.
    mcp::Server server("Velmora", "1", {}, mcp::Server::Initialization::strict);
    EXPECT_THROW(server.start(transport), std::runtime_error);
    // waitUntilCompleted still returns after a failed start.
    server.waitUntilCompleted();
}

} // namespace
