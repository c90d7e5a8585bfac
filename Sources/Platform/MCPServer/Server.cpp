/*
 * Runs the JSON-RPC side of the server: the loop thread made by start pulls text from the
 * transport's inbound stream, process parses it, and dispatch or notify routes it. Each request
 * with a registered handler becomes a Task in the shared running list and runs on a detached
 * thread that holds a shared_ptr to State, so State outlives the Server while requests are
 * pending. Cancellation requests a Task's stop under the same mutex that finish takes, which
 * decides whether a reply goes out. That mutex also guards the handler map and the started and
 * loopEnded flags that waitUntilCompleted watches.
 */
#include "Platform/MCPServer/Server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include "Platform/Common/UUIDText.h"

namespace mcp {

namespace {

using nlohmann::json;

constexpr const char* jsonrpcVersion = "2.0";

// Ids 7 and 7.0 name the same request; a string id never matches a number.
std::string requestKey(const json& id) {
    // An integral finite float id is keyed as an integer, so 7.0 gives "7" just like the integer
    // 7; a string "7" dumps with its quotes and stays distinct.
    if (id.is_number_float()) {
        double value = id.get<double>();
        if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.3e18) {
            return std::to_string(static_cast<long long>(value));
        }
    }
    return id.dump();
}

// Each draw from the device fills four bytes, lowest byte first; four draws fill all 16.
std::string newUUID() {
    std::random_device device;
    std::array<std::uint8_t, 16> bytes;
    for (size_t index = 0; index < bytes.size(); index += 4) {
        unsigned value = device();
        for (size_t shift = 0; shift < 4; ++shift) {
            bytes[index + shift] = static_cast<std::uint8_t>(value >> (8 * shift));
        }
    }
    // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the layout of a random
    // UUID.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return platform::uuidText(bytes);
}

// Details travel as one line of text.
std::string oneLine(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

json success(const json& id, json result) {
    return {{"id", id}, {"jsonrpc", jsonrpcVersion}, {"result", std::move(result)}};
}

json failure(const json& id, const Error& error) {
    return {{"error", error.json()}, {"id", id}, {"jsonrpc", jsonrpcVersion}};
}

// Null when the key is absent, which lets callers tell a missing member from one that is present
// but null.
const json* member(const json& message, const char* key) {
    auto found = message.find(key);
    return found == message.end() ? nullptr : &*found;
}

} // namespace

// Everything the loop thread and the request threads share; enable_shared_from_this lets dispatch
// give each request thread an owning pointer.
struct Server::State : std::enable_shared_from_this<Server::State> {
    // One request in flight: key is the requestKey of its id, which cancel matches against, and
    // stop supplies the handler's token.
    struct Task {
        std::string key;
        std::stop_source stop;
    };

    Implementation info;
    Capabilities capabilities;
    bool strict;

    std::shared_ptr<Transport> transport;
    // Read without the lock by the loop and set by the initialize handler on a request thread,
    // hence atomic.
    std::atomic<bool> initialized{false};

    std::mutex mutex;
    std::map<std::string, RawHandler> handlers;
    // Tasks between dispatch and finish; only these can be cancelled.
    std::vector<std::shared_ptr<Task>> running;
    bool started = false;
    bool loopEnded = false;
    std::condition_variable loopEndedChanged;

    State(Implementation info, Capabilities capabilities, bool strict)
        : info(std::move(info)), capabilities(capabilities), strict(strict) {}

    const Logger& logger() const { return transport->logger(); }

    void serve(std::stop_token stop, std::shared_ptr<InboundStream> stream) {
        logger().debug("Server started");
        try {
            // The loop ends when next returns absent (normal end, or a stop request from the
            // jthread) or throws the error the stream ended with.
            while (auto message = stream->next(stop)) {
                process(*message);
            }
        } catch (const std::exception& error) {
            logger().error("Fatal error in message handling loop",
                           {{"error", oneLine(error.what())}});
        } catch (...) {
            logger().error("Fatal error in message handling loop", {{"error", "Unknown error"}});
        }
        logger().debug("Server finished");
        {
            std::lock_guard lock(mutex);
            loopEnded = true;
        }
        loopEndedChanged.notify_all();
    }

    // Every error here is logged and the message gets no reply; the loop goes on with the next
    // one.
    void process(const std::string& text) {
        try {
            json message = json::parse(text);
            if (!message.is_object()) {
                throw std::invalid_argument("Message is not an object");
            }
            const json* method = member(message, "method");
            if (!method) {
                if (member(message, "result") || member(message, "error")) {
                    logger().warning("Received response for unknown request");
                    return;
                }
                throw std::invalid_argument("Message is neither a request nor a notification");
            }
            if (!method->is_string()) {
                throw std::invalid_argument("Message method is not a string");
            }
            const json* params = member(message, "params");
            json noParams;
            // A present id, even null, makes a request; no id makes a notification. Absent params
            // are passed on as JSON null.
            if (const json* id = member(message, "id")) {
                dispatch(*id, method->get<std::string>(), params ? *params : noParams);
            } else {
                notify(method->get<std::string>(), params ? *params : noParams);
            }
        } catch (const std::exception& error) {
            logger().error("Error processing message", {{"error", oneLine(error.what())}});
        }
    }

    void dispatch(const json& id, const std::string& method, const json& params) {
        // Strict mode drops these early requests with no reply at all, not even an error.
        if (strict && !initialized && method != Initialize::name && method != Ping::name) {
            logger().debug("Dropped request before initialization", {{"method", method}});
            return;
        }
        RawHandler handler;
        auto task = std::make_shared<Task>();
        task->key = requestKey(id);
        {
            std::lock_guard lock(mutex);
            auto found = handlers.find(method);
            // The task joins running under the lock, before its thread starts, so a later
            // cancellation finds it even before the handler runs.
            if (found != handlers.end()) {
                handler = found->second;
                running.push_back(task);
            }
        }
        if (!handler) {
            // The client sees code -32601 with the message "Method not found: Unknown method:
            // <method>".
            send(failure(id, Error::methodNotFound("Unknown method: " + method)));
            return;
        }
        try {
            // The thread owns the State pointer and copies of id and params, so it needs nothing
            // from the loop once detached.
            std::thread(&State::run, shared_from_this(), task, std::move(handler), id, params)
                .detach();
        } catch (...) {
            // When the thread cannot be made, the task leaves running and the exception goes up to
            // process, which logs it.
            finish(task);
            throw;
        }
    }

    void run(std::shared_ptr<Task> task, RawHandler handler, json id, json params) {
        json reply;
        try {
            // The handler's return value becomes the result member; an mcp::Error keeps its kind,
            // and any other exception becomes an internal error carrying its one-line text.
            reply = success(id, handler(params, task->stop.get_token()));
        } catch (const Error& error) {
            reply = failure(id, error);
        } catch (const std::exception& error) {
            reply = failure(id, Error::internalError(oneLine(error.what())));
        } catch (...) {
            reply = failure(id, Error::internalError("Unknown error"));
        }
        // The decision is made only after the handler returns, so a cancelled handler that ignores
        // its token still runs to the end; its reply is discarded.
        if (finish(task)) {
            logger().debug("Cancelled request finished", {{"id", task->key}});
            return;
        }
        send(reply);
    }

    // Takes the task out of the running set; true when it was cancelled. Under the lock, so
    // a cancellation either stops the task before this or finds nothing to cancel.
    bool finish(const std::shared_ptr<Task>& task) {
        std::lock_guard lock(mutex);
        std::erase(running, task);
        return task->stop.stop_requested();
    }

    void notify(const std::string& method, const json& params) {
        // Accepted in either mode and does nothing; the initialize request itself marks the server
        // as initialized.
        if (method == "notifications/initialized") {
            return;
        }
        if (strict && !initialized) {
            Error error = Error::invalidRequest("Server is not initialized");
            logger().error("Error processing message", {{"error", error.message()}});
            // A notification has no id to answer, so the error reply carries a freshly made UUID
            // as its id.
            send(failure(newUUID(), error));
            return;
        }
        if (method != "notifications/cancelled") {
            logger().debug("Ignored notification", {{"method", method}});
            return;
        }
        try {
            cancel(params);
        } catch (const std::exception&) {
            logger().error("Error handling notification");
        }
    }

    void cancel(const json& params) {
        if (!params.is_object()) {
            throw std::invalid_argument("Cancellation parameters are not an object");
        }
        const json* reason = member(params, "reason");
        // A reason must be absent, null or a string; beyond this check it is not used.
        if (reason && !reason->is_null() && !reason->is_string()) {
            throw std::invalid_argument("Cancellation reason is not a string");
        }
        const json* requestId = member(params, "requestId");
        if (!requestId || requestId->is_null()) {
            logger().warning("Received cancellation notification with no requestId (violates "
                             "spec MUST)");
            return;
        }
        if (!requestId->is_string() && !requestId->is_number()) {
            throw std::invalid_argument("Cancellation requestId is neither a string nor a number");
        }
        std::string key = requestKey(*requestId);
        std::lock_guard lock(mutex);
        // Each running task with a matching key is stopped; an unknown or already finished id
        // matches nothing and is ignored without a reply.
        for (const auto& task : running) {
            if (task->key == key) {
                task->stop.request_stop();
            }
        }
    }

    void send(const json& message) {
        try {
            // Dumps compactly, and invalid UTF-8 inside strings becomes U+FFFD instead of
            // throwing; a failure in the transport is only logged at debug level.
            transport->send(message.dump(-1, ' ', false, json::error_handler_t::replace));
        } catch (const std::exception& error) {
            logger().debug("Reply not sent", {{"error", oneLine(error.what())}});
        } catch (...) {
            logger().debug("Reply not sent");
        }
    }

    InitializeResult initialize(const InitializeParams& params) {
        // The atomic exchange lets only the first initialize succeed, even when two arrive at
        // once; any later one gets invalidRequest.
        if (initialized.exchange(true)) {
            throw Error::invalidRequest("Server is already initialized");
        }
        const auto& versions = supportedVersions;
        auto supported = std::find_if(std::begin(versions), std::end(versions),
                                      [&](const char* v) { return params.protocolVersion == v; });
        // A requested version found in supportedVersions is echoed back; any other version gets
        // the last, newest entry of the list.
        std::string version = supported != std::end(versions) ? *supported : std::end(versions)[-1];
        return {version, capabilities, info};
    }
};

Server::Server(std::string name, std::string version, Capabilities capabilities,
               Initialization initialization)
    : state_(std::make_shared<State>(Implementation{std::move(name), std::move(version)},
                                     capabilities, initialization == Initialization::strict)) {}

Server::~Server() = default;

// Takes the lock so handlers can be added or replaced while the loop is already dispatching.
void Server::registerMethod(std::string method, RawHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handlers[std::move(method)] = std::move(handler);
}

void Server::start(std::shared_ptr<Transport> transport) {
    {
        std::lock_guard lock(state_->mutex);
        // started is claimed under the lock first, so a second call throws even while the first is
        // still connecting.
        if (state_->started) {
            throw std::logic_error("Server already started");
        }
        state_->started = true;
    }
    // The handlers live in the state, so they point at it without owning it.
    State* state = state_.get();
    // Registered after any handler of the caller, so these replace one of the same name. A request
    // thread holds a shared_ptr to State while its handler runs, so the raw pointer stays valid.
    registerHandler<Initialize>([state](const InitializeParams& params, std::stop_token) {
        return state->initialize(params);
    });
    registerHandler<Ping>([](const EmptyParams&, std::stop_token) { return EmptyResult{}; });

    state_->transport = transport;
    std::shared_ptr<InboundStream> stream;
    try {
        transport->connect();
        stream = transport->receive();
    } catch (...) {
        // After a failed connect or receive, started returns to false, so start may be called
        // again and a later waitUntilCompleted returns at once; the handlers stay registered.
        std::lock_guard lock(state_->mutex);
        state_->started = false;
        throw;
    }
    // The loop thread shares ownership of State and the stream; destroying the jthread requests
    // stop, which ends the wait in next.
    loop_ = std::jthread([state = state_, stream = std::move(stream)](std::stop_token stop) {
        state->serve(std::move(stop), stream);
    });
}

void Server::waitUntilCompleted() {
    std::unique_lock lock(state_->mutex);
    // Returns at once when start never succeeded; otherwise it waits for serve to set loopEnded.
    state_->loopEndedChanged.wait(lock, [&] { return !state_->started || state_->loopEnded; });
}

} // namespace mcp
