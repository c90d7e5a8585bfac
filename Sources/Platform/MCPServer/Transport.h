#pragma once

#include <memory>
#include <string>

#include "Platform/MCPServer/InboundStream.h"
#include "Platform/MCPServer/Logger.h"

namespace mcp {

// What the protocol server requires of a transport: five slots.
class Transport {
public:
    virtual ~Transport() = default;

    // The logger the server logs through.
    virtual const Logger& logger() const = 0;
    // Called once by Server::start; what it throws, start throws.
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    // The bytes of one outbound JSON-RPC message, without a line feed.
    virtual void send(const std::string& bytes) = 0;
    // The inbound stream, the same one on every call; only after connect().
    virtual std::shared_ptr<InboundStream> receive() = 0;
};

} // namespace mcp
