/*
 * Declares the records exchanged by the server's built-in methods, and the conversion functions
 * that nlohmann::json finds for them by argument-dependent lookup. Each method descriptor ties a
 * wire method name to its Params and Result records. A handler registered through a descriptor
 * therefore gets decoded parameters and returns a record that the matching to_json turns into the
 * reply. Result records convert only to JSON, and parameter records only from it.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mcp {

// The records of the methods the server knows, with their JSON forms. Results write only the
// members below; parameters are decoded strictly and a failure throws std::invalid_argument
// with a one-line description.

struct Capabilities {
    // Each flag set true is announced as an empty object member of the capabilities; a false flag
    // is omitted.
    bool tools = false;
    bool resources = false;
};

struct Implementation {
    std::string name;
    std::string version;
};

// Parameters that carry nothing the server reads: absent, null or any object.
struct EmptyParams {};
struct EmptyResult {};

struct InitializeParams {
    std::string protocolVersion;
};

struct InitializeResult {
    std::string protocolVersion;
    Capabilities capabilities;
    Implementation serverInfo;
};

struct Tool {
    std::string name;
    std::string description;
    // Defaults to an empty object, so a tool declared without a schema still sends an object
    // rather than JSON null.
    nlohmann::json inputSchema = nlohmann::json::object();
};

struct ListToolsResult {
    std::vector<Tool> tools;
};

struct TextContent {
    std::string text;
};

struct CallToolParams {
    std::string name;
    // Absent when the request has no arguments or null ones.
    std::optional<nlohmann::json> arguments;
};

struct CallToolResult {
    std::vector<TextContent> content;
    // Written on every result; false unless the tool sets it.
    bool isError = false;
};

struct Resource {
    std::string name;
    std::string uri;
    std::string mimeType;
};

struct ListResourcesResult {
    std::vector<Resource> resources;
};

struct ReadResourceParams {
    std::string uri;
};

struct TextResourceContents {
    std::string uri;
    std::string mimeType;
    std::string text;
};

struct ReadResourceResult {
    std::vector<TextResourceContents> contents;
};

// Method descriptors for Server::registerHandler.
struct Initialize {
    // The method string as it appears on the wire; the transport's gate also compares incoming
    // methods with the Initialize and CallTool names.
    static constexpr const char* name = "initialize";
    using Params = InitializeParams;
    using Result = InitializeResult;
};
// Takes and returns nothing: EmptyParams accepts absent, null or any object, and EmptyResult
// encodes as {}.
struct Ping {
    static constexpr const char* name = "ping";
    using Params = EmptyParams;
    using Result = EmptyResult;
};
struct ListTools {
    static constexpr const char* name = "tools/list";
    using Params = EmptyParams;
    using Result = ListToolsResult;
};
struct CallTool {
    // This name also selects the longer tools/call deadline in the transport's gate.
    static constexpr const char* name = "tools/call";
    using Params = CallToolParams;
    using Result = CallToolResult;
};
struct ListResources {
    static constexpr const char* name = "resources/list";
    using Params = EmptyParams;
    using Result = ListResourcesResult;
};
struct ReadResource {
    static constexpr const char* name = "resources/read";
    using Params = ReadResourceParams;
    using Result = ReadResourceResult;
};

void to_json(nlohmann::json& json, const Capabilities& value);
void to_json(nlohmann::json& json, const Implementation& value);
void to_json(nlohmann::json& json, const EmptyResult& value);
void to_json(nlohmann::json& json, const InitializeResult& value);
void to_json(nlohmann::json& json, const Tool& value);
void to_json(nlohmann::json& json, const ListToolsResult& value);
void to_json(nlohmann::json& json, const TextContent& value);
void to_json(nlohmann::json& json, const CallToolResult& value);
void to_json(nlohmann::json& json, const Resource& value);
void to_json(nlohmann::json& json, const ListResourcesResult& value);
void to_json(nlohmann::json& json, const TextResourceContents& value);
void to_json(nlohmann::json& json, const ReadResourceResult& value);

// Each from_json throws std::invalid_argument on a non-object input or on a missing or mistyped
// required member.
void from_json(const nlohmann::json& json, EmptyParams& value);
void from_json(const nlohmann::json& json, InitializeParams& value);
void from_json(const nlohmann::json& json, CallToolParams& value);
void from_json(const nlohmann::json& json, ReadResourceParams& value);

} // namespace mcp
