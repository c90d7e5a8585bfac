#include "VelmoraMCP/VelmoraMCPMain.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "Platform/Common/StandardStreams.h"
#include "Platform/Common/UUIDText.h"
#include "Platform/MCPServer/Error.h"
#include "Platform/MCPServer/Server.h"
#include "Platform/MCPServer/StandardError.h"
#include "VelmoraMCP/BoundedMCPTransport.h"
#include "VelmoraMCP/OwnerAdapter.h"
#include "VelmoraMCPWire/MCPContract.h"
#include "VelmoraMCPWire/MCPIdentity.h"
#include "VelmoraMCPWire/WireFailure.h"

namespace {

constexpr std::int64_t argumentsLimit = 1'048'576;
constexpr std::string_view jsonType = "application/json";
constexpr std::string_view jobsPrefix = "velmora://jobs/";
constexpr std::string_view reportSuffix = "/report";

// Ends the process at once. Request threads may still be running, so nothing is torn down.
[[noreturn]] void end(int status) {
    std::fflush(nullptr);
    mcp::StandardError::flush();
    std::_Exit(status);
}

[[noreturn]] void refuse() {
    mcp::StandardError::write("Velmora MCP refused bootstrap.\n");
    end(1);
}

nlohmann::json generic(const WireJSON& value) {
    return nlohmann::json::parse(value.data());
}

// The arguments as the bounded parser sees them. The limit counts their text re-encoded with
// every "/" written as "\/"; a "/" occurs only inside strings, where both forms read back as
// the same value, so the plain text is parsed once the escaped length is known to fit.
WireJSON parsedArguments(const std::optional<nlohmann::json>& arguments) {
    const std::string text = arguments ? arguments->dump() : "{}";
    const auto slashes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
    if (text.size() + slashes > static_cast<std::size_t>(argumentsLimit)) {
        throw WireFailure::limit();
    }
    return WireJSON::parse(text, argumentsLimit);
}

std::string upper(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return result;
}

// The job id of a job-report address, upper case, or nothing for any other address.
std::optional<std::string> reportedJob(std::string_view uri) {
    if (!uri.starts_with(jobsPrefix) || !uri.ends_with(reportSuffix)) {
        return std::nullopt;
    }
    std::string_view middle = uri.substr(jobsPrefix.size());
    middle.remove_suffix(std::min(reportSuffix.size(), middle.size()));
    // A UUID text of either case, groups 8-4-4-4-12.
    if (!platform::uuidBytes(middle)) {
        return std::nullopt;
    }
    return upper(middle);
}

} // namespace

void VelmoraMCPMain::main(int argc, char** argv) {
    // Before the first write: a standard error or output whose reader is gone gives EPIPE,
    // never the signal, so a refusal ends with status 1 whatever standard error is.
    std::signal(SIGPIPE, SIG_IGN);
    // A closed standard error is quietly replaced, so no socket of a relay ever becomes it; a
    // closed standard input or output still refuses, once its number is held, and so does a
    // slot that stays closed.
    const platform::ClosedStandardStreams closed = platform::openClosedStandardStreams();
    if (closed.failure != 0 || closed.input || closed.output) {
        refuse();
    }
    bool compatibility = false;
    if (argc == 3 && std::string_view(argv[1]) == "--compatibility" &&
        std::string_view(argv[2]) == MCPContract::compatibility) {
        compatibility = true;
    } else if (argc != 1) {
        refuse();
    }

    std::shared_ptr<OwnerAdapter> adapter;
    try {
        // bundledPair makes the path absolute and resolves it.
        MCPIdentity::Pair pair = MCPIdentity::bundledPair(argv[0]);
        adapter = std::make_shared<OwnerAdapter>(MCPIdentity::endpoint(), pair.owner, pair.helper);
    } catch (...) {
        refuse();
    }

    mcp::Server server("Velmora", "1", {.tools = true, .resources = true},
                       mcp::Server::Initialization::strict);
    server.registerHandler<mcp::ListTools>(
        [](const mcp::EmptyParams&, std::stop_token) { return listTools(); });
    server.registerHandler<mcp::CallTool>(
        [adapter, compatibility](const mcp::CallToolParams& params, std::stop_token stop) {
            return callTool(*adapter, compatibility, params, std::move(stop));
        });
    server.registerHandler<mcp::ListResources>(
        [](const mcp::EmptyParams&, std::stop_token) { return listResources(); });
    server.registerHandler<mcp::ReadResource>(
        [adapter, compatibility](const mcp::ReadResourceParams& params, std::stop_token stop) {
            return readResource(*adapter, compatibility, params, std::move(stop));
        });

    auto transport = std::make_shared<BoundedMCPTransport>(compatibility);
    try {
        server.start(transport);
    } catch (...) {
        transport->disconnect(); // puts back the flags of standard input and output
        refuse();
    }
    server.waitUntilCompleted();
    transport->disconnect();
    end(transport->failed() ? 2 : 0);
}

mcp::ListToolsResult VelmoraMCPMain::listTools() {
    mcp::ListToolsResult result;
    for (std::string_view name : MCPContract::methods) {
        result.tools.push_back(mcp::Tool{
            .name = std::string(name),
            .description = "Velmora owner operation: " + std::string(name) +
                           ". Requires local mode, profile and selected grants; never enables "
                           "access.",
            .inputSchema = generic(MCPContract::schema(name)),
        });
    }
    return result;
}

mcp::CallToolResult VelmoraMCPMain::callTool(OwnerAdapter& adapter, bool compatibility,
                                             const mcp::CallToolParams& params,
                                             std::stop_token stop) {
    // The library's value is re-encoded and parsed again so the bounded parser sees it first.
    WireJSON arguments = parsedArguments(params.arguments);

    const auto& methods = MCPContract::methods;
    if (std::find(methods.begin(), methods.end(), params.name) == methods.end()) {
        throw mcp::Error::invalidParams("Unsupported tool or arguments");
    }
    try {
        MCPContract::validate(params.name, arguments);
    } catch (...) {
        throw mcp::Error::invalidParams("Unsupported tool or arguments");
    }

    WireJSON value = adapter.call(params.name, arguments, std::move(stop));
    if (params.name == "velmora_capabilities_get") {
        value = activeDescriptor(value, compatibility);
    }
    return mcp::CallToolResult{
        .content = {mcp::TextContent{.text = value.data()}},
        .isError = value["code"] != nullptr,
    };
}

mcp::ListResourcesResult VelmoraMCPMain::listResources() {
    mcp::ListResourcesResult result;
    for (std::string_view uri : MCPContract::resources) {
        result.resources.push_back(mcp::Resource{
            .name = std::string(uri), .uri = std::string(uri), .mimeType = std::string(jsonType)});
    }
    return result;
}

mcp::ReadResourceResult VelmoraMCPMain::readResource(OwnerAdapter& adapter, bool compatibility,
                                                     const mcp::ReadResourceParams& params,
                                                     std::stop_token stop) {
    const std::string& uri = params.uri;
    WireJSON value;
    if (uri == "velmora://capabilities") {
        value = activeDescriptor(
            adapter.call("velmora_capabilities_get", WireJSON(WireJSON::Object{}), std::move(stop)),
            compatibility);
    } else if (uri == "velmora://schemas/jobs-v1") {
        value = MCPContract::schema("velmora_jobs_start");
    } else if (uri == "velmora://schemas/preset-summary-v1") {
        value = MCPContract::schema("velmora_preset_validate");
    } else if (auto job = reportedJob(uri)) {
        value = adapter.call(MCPContract::jobReport, WireJSON::object({{"jobId", WireJSON(*job)}}),
                             std::move(stop));
    } else {
        throw mcp::Error::invalidParams("Unknown bounded resource");
    }
    return mcp::ReadResourceResult{.contents = {mcp::TextResourceContents{
                                       .uri = uri,
                                       .mimeType = std::string(jsonType),
                                       .text = value.data(),
                                   }}};
}

WireJSON VelmoraMCPMain::activeDescriptor(const WireJSON& value, bool compatibility) {
    const WireJSON::Object* fields = value.fields();
    if (fields == nullptr || fields->empty() || !fields->contains("ownerEpoch")) {
        return value;
    }
    WireJSON::Object active = *fields;
    active.insert_or_assign("activeCompatibilityProfile",
                            WireJSON(compatibility ? MCPContract::compatibility : "none"));
    const auto& versions = mcp::Server::supportedVersions;
    active.insert_or_assign("adapterProtocolVersions",
                            WireJSON(WireJSON::Array(std::begin(versions), std::end(versions))));
    return WireJSON(std::move(active));
}
