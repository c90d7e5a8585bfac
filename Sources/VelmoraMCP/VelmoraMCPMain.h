#pragma once

#include <memory>
#include <stop_token>

#include "Platform/MCPServer/Types.h"
#include "VelmoraMCPWire/WireJSON.h"

class OwnerAdapter;

// Start-up and exit of VelmoraMCP, and the four method handlers through which tool calls and
// resource reads of a protocol client enter the program. The handlers capture only the one
// adapter and the compatibility flag, both fixed at start-up.
class VelmoraMCPMain final {
public:
    // Checks the command line and the bundle layout, serves the protocol on standard input and
    // output until the input ends, and ends the process: 0 after a clean run, 1 for a refused
    // start-up, 2 when the transport failed.
    [[noreturn]] static void main(int argc, char** argv);

private:
    static mcp::ListToolsResult listTools();
    static mcp::CallToolResult callTool(OwnerAdapter& adapter, bool compatibility,
                                        const mcp::CallToolParams& params, std::stop_token stop);
    static mcp::ListResourcesResult listResources();
    static mcp::ReadResourceResult readResource(OwnerAdapter& adapter, bool compatibility,
                                                const mcp::ReadResourceParams& params,
                                                std::stop_token stop);

    // The owner's capabilities descriptor with the profile and protocol versions of this run.
    static WireJSON activeDescriptor(const WireJSON& value, bool compatibility);
};
