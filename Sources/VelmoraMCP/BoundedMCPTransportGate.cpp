/*
 * Decides, one complete input line at a time, what reaches the protocol server. It parses the
 * line, enforces the rate windows and the initialization handshake, and limits requests in flight
 * and cancellations. Accepted messages are queued in pendingSDK_ for offer() to hand over.
 * consume() runs with mutex_ held, called from splitLines, which fails the transport with the
 * parse-error reply when it throws. Each forwarded request gets a deadline in inflight_, which
 * tickLocked enforces and send() clears. phase_ moves to initializeForwarded here, to
 * initializeAnswered in send(), and to operational in notify().
 */
#include "VelmoraMCP/BoundedMCPTransport.h"

#include <algorithm>
#include <iterator>

#include "Platform/MCPServer/Server.h"

namespace {

constexpr std::string_view cancelledMethod = "notifications/cancelled";
constexpr std::string_view initializedMethod = "notifications/initialized";

// An absent member or a non-string value gives false, so callers need no separate null check.
bool isString(const WireJSON* value, std::string_view expected) {
    return value != nullptr && value->text() != nullptr && *value->text() == expected;
}

// The fields of a member that is an object, or null.
WireJSON::Object* objectMember(WireJSON::Object& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : found->second.fields();
}

} // namespace

// Every refusal throws; the caller fails the transport with the parse-error reply.
void BoundedMCPTransport::consume(std::string_view line) {
    const double now = clock_();
    // The line is counted before the empty-line check, so blank lines still use up the
    // 128-per-second budget.
    countInWindow(frames_, linesPerWindow, now);
    if (line.empty()) {
        return;
    }
    WireJSON message = WireJSON::parse(line, lineLimit);
    if (!message.isObject() || !isString(message["jsonrpc"], "2.0")) {
        throw WireFailure::invalid();
    }
    const WireJSON* methodMember = message["method"];
    // A line with a result or error would be a reply to a server request; the server never sends
    // requests, so such a line is refused.
    if (methodMember == nullptr || methodMember->text() == nullptr ||
        message["result"] != nullptr || message["error"] != nullptr) {
        throw WireFailure::invalid();
    }
    const std::string method = *methodMember->text();
    const auto key = id(message["id"]);
    if (!key) {
        // Lines without an id, cancellations included, also count against the 64-per-second
        // notification window.
        countInWindow(notifications_, idlessPerWindow, now);
    }
    // Cancellation is tested before the id chooses between notification and request, and the
    // message is forwarded once cancel() returns.
    if (method == cancelledMethod) {
        cancel(message);
    } else if (!key) {
        notify(method);
    } else {
        request(message, method, *key, now);
        // request() either forwards the message itself or answers it locally, so it must not fall
        // through to the forward below.
        return;
    }
    forward(message);
}

// A sliding window of one second: a time t still counts while t >= now - 1.0.
void BoundedMCPTransport::countInWindow(std::deque<double>& window, std::size_t limit, double now) {
    // Example with limit 128 at now 5.0: times before 4.0 are dropped; if 128 remain, the line
    // throws and its time is not recorded.
    std::erase_if(window, [now](double t) { return t < now - 1.0; });
    if (window.size() >= limit) {
        throw WireFailure::limit();
    }
    window.push_back(now);
}

void BoundedMCPTransport::cancel(const WireJSON& message) {
    message.exact({"jsonrpc", "method", "params"}, {});
    const WireJSON* params = message["params"];
    // Stands in for an absent params, so the member check runs on an empty value instead of
    // through a null pointer.
    const WireJSON none;
    (params != nullptr ? *params : none).exact({"requestId", "reason"}, {"requestId"});
    const auto rid = id((*params)["requestId"]);
    if (!rid) {
        throw WireFailure::invalid();
    }
    // Only a live request becomes a tombstone; cancelling an unknown or already answered id is
    // forwarded without one. Nothing removes a tombstone, so a run accepts at most 64
    // cancellations of live requests, and those ids can never be used again.
    if (inflight_.erase(*rid) != 0) {
        if (tombstones_.size() >= maxTombstones) {
            throw WireFailure::limit();
        }
        tombstones_.insert(*rid);
    }
}

void BoundedMCPTransport::notify(const std::string& method) {
    if (method == initializedMethod) {
        // A second initialized notification, or one sent before the initialize result is queued,
        // fails the run.
        if (phase_ != Phase::initializeAnswered) {
            throw WireFailure::invalid();
        }
        phase_ = Phase::operational;
    } else if (phase_ != Phase::operational) {
        throw WireFailure::invalid();
    }
}

// Deadlines count from the line's arrival, the one clock reading of this gate pass.
void BoundedMCPTransport::request(WireJSON& message, const std::string& method,
                                  const std::string& key, double now) {
    // A duplicate id, a cancelled id, or a ninth concurrent request fails the run.
    if (inflight_.contains(key) || tombstones_.contains(key) || inflight_.size() >= maxInflight) {
        throw WireFailure::limit();
    }
    if (method == mcp::Initialize::name) {
        initialize(message, key, now);
        return;
    }
    // Before operational, every request except initialize gets a -32600 answer from the transport
    // itself; if the output queue is full, enqueue throws and the run fails.
    if (phase_ != Phase::operational) {
        // The server never sees it, so the id stays free for later.
        enqueue(WireJSON::object({{"error", WireJSON::object({{"code", -32600},
                                                              {"message", "Initialize first"}})},
                                  {"id", *message["id"]},
                                  {"jsonrpc", "2.0"}})
                    .data());
        return;
    }
    // Example: a tools/call arriving at 100.0 must be answered by 135.0, and any other request by
    // 108.0.
    inflight_[key] = now + (method == mcp::CallTool::name ? toolCallDeadline : requestDeadline);
    forward(message);
}

void BoundedMCPTransport::initialize(WireJSON& message, const std::string& key, double now) {
    // Only one initialize is allowed per run; a repeat is invalid, even after an error answer left
    // the phase at initializeForwarded.
    if (phase_ != Phase::awaitingInitialize) {
        throw WireFailure::invalid();
    }
    const WireJSON* params = message["params"];
    const WireJSON* version = params != nullptr ? (*params)["protocolVersion"] : nullptr;
    const auto& versions = mcp::Server::supportedVersions;
    // The version must be a string equal to one of the server's supported versions; a missing
    // params or protocolVersion fails the same way.
    if (std::none_of(std::begin(versions), std::end(versions),
                     [version](const char* supported) { return isString(version, supported); })) {
        throw WireFailure::invalid();
    }
    if (compatibility_) {
        // Without compatibility mode, experimental capabilities reach the server as sent.
        stripExtensions(message);
    }
    phase_ = Phase::initializeForwarded;
    inflight_[key] = now + requestDeadline;
    forward(message);
}

// Removes params.capabilities.experimental and names what was ignored on standard error.
void BoundedMCPTransport::stripExtensions(WireJSON& message) {
    WireJSON::Object* params = objectMember(*message.fields(), "params");
    WireJSON::Object* capabilities = params ? objectMember(*params, "capabilities") : nullptr;
    // A missing or non-object params or capabilities leaves the message unchanged.
    if (capabilities == nullptr) {
        return;
    }
    auto experimental = capabilities->find("experimental");
    if (experimental == capabilities->end()) {
        return;
    }
    const WireJSON::Object* names = experimental->second.fields();
    // experimental must be an object of at most 32 names, each at most 128 bytes; 33 names, or a
    // single 129-byte name, fails the line.
    if (names == nullptr || names->size() > maxExtensions ||
        std::any_of(names->begin(), names->end(),
                    [](const auto& member) { return member.first.size() > maxExtensionName; })) {
        throw WireFailure::invalid();
    }
    // The map keeps its keys in byte order, which is the order of their Unicode scalars.
    WireJSON::Array ignored;
    for (const auto& member : *names) {
        ignored.emplace_back(member.first);
    }
    // The member is erased from the message itself, so forward() serializes it without
    // experimental.
    capabilities->erase(experimental);
    // initialize passes at most once per run, so at most one such notice is ever set.
    try {
        // Written once the tick has let go of the mutex (report()), and never waited for.
        notice_ =
            "Ignored optional client extensions: " + WireJSON(std::move(ignored)).data() + "\n";
    } catch (...) {
        // The gate's answer does not depend on this line.
    }
}

void BoundedMCPTransport::forward(const WireJSON& message) {
    // Forwarding re-serializes the parsed message, so the server receives the transport's
    // encoding, after any stripping, rather than the client's bytes.
    std::string data = message.data();
    const auto length = static_cast<std::int64_t>(data.size());
    // Example: with 3,145,000 bytes pending, a 1,000-byte message would reach 3,146,000, over
    // 3,145,728, and fails the run; offer() releases each message's bytes once the server takes
    // it.
    if (length > lineLimit || pendingSDKBytes_ + length > forwardQueueBytes ||
        pendingSDK_.size() >= forwardQueueMessages) {
        throw WireFailure::limit();
    }
    pendingSDKBytes_ += length;
    pendingSDK_.push_back(std::move(data));
}
