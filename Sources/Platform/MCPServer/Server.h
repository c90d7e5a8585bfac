#pragma once

// The protocol server: JSON-RPC dispatch, initialize, ping and cancellation over a Transport.
//
//   mcp::Server server("Velmora", "1", {.tools = true, .resources = true},
//                      mcp::Server::Initialization::strict);
//   server.registerHandler<mcp::ListTools>(
//       [](const mcp::EmptyParams&, std::stop_token) { return mcp::ListToolsResult{...}; });
//   server.registerHandler<mcp::CallTool>(
//       [&](const mcp::CallToolParams& params, std::stop_token stop) { ... });
//   server.start(transport);      // connects; throws what transport->connect() throws
//   server.waitUntilCompleted();  // returns once the inbound stream has ended
//
// Every request runs on a detached thread of its own that shares ownership of the server's
// state and the transport, so requests still running when the loop ends stay safe. A handler
// observes the client's cancellation through its std::stop_token; a cancelled request gets no
// reply. A handler throws mcp::Error to choose its error reply; any other exception becomes an
// internal error with its description.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/MCPServer/Error.h"
#include "Platform/MCPServer/Transport.h"
#include "Platform/MCPServer/Types.h"

namespace mcp {

class Server {
public:
    // The protocol versions served, oldest first; an unknown request gets the newest. A
    // transport that gates versions, or a client-facing list of them, reads this one list.
    static constexpr const char* supportedVersions[] = {"2025-06-18", "2025-11-25"};

    // Strict: until initialize has been handled, only initialize and ping are served.
    // Lenient: every method is served from the start.
    enum class Initialization { strict, lenient };

    Server(std::string name, std::string version, Capabilities capabilities,
           Initialization initialization);
    // Stops a message loop that is still running and waits for it; running requests go on.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Handlers for the same method replace each other; the last one registered serves.
    // The request's parameters are decoded into M::Params before the handler runs.
    template <class M>
    void registerHandler(
        std::function<typename M::Result(const typename M::Params&, std::stop_token)> handler) {
        registerMethod(M::name, [handler = std::move(handler)](const nlohmann::json& params,
                                                               std::stop_token stop) {
            typename M::Params decoded;
            from_json(params, decoded);
            return nlohmann::json(handler(decoded, std::move(stop)));
        });
    }

    // Registers initialize, ping and the cancellation handling, connects the transport and
    // runs the message loop on a thread of its own. Throws what connect() or receive()
    // throws, and std::logic_error when the server has already started.
    void start(std::shared_ptr<Transport> transport);

    // Returns once the message loop has ended (at once when the server never started). Does
    // not wait for requests that are still running.
    void waitUntilCompleted();

private:
    struct State;

    // Takes the parameters (null when the request has none) and returns the result member.
    using RawHandler = std::function<nlohmann::json(const nlohmann::json&, std::stop_token)>;
    void registerMethod(std::string method, RawHandler handler);

    std::shared_ptr<State> state_;
    std::jthread loop_;
};

} // namespace mcp
