/*
 * Turns the server's result records into the JSON objects sent to the client, and decodes request
 * parameters into parameter records. Decoding goes through two helpers: objectParams refuses
 * anything but a JSON object, and requiredText then demands a string member. Every parameter
 * failure therefore surfaces as std::invalid_argument naming the key or the JSON type. Encoders
 * write a fixed set of members and nest through one another, so InitializeResult reuses the
 * Capabilities and Implementation encoders.
 */
#include "Platform/MCPServer/Types.h"

#include <stdexcept>

namespace mcp {

namespace {

using nlohmann::json;

// Returns the same reference it was given, so callers can search the checked value directly; an
// array, string, number or null throws with its type name, e.g. "Parameters must be an object, not
// array".
const json& objectParams(const json& params) {
    if (!params.is_object()) {
        throw std::invalid_argument(std::string("Parameters must be an object, not ") +
                                    params.type_name());
    }
    return params;
}

std::string requiredText(const json& params, const char* key) {
    auto member = objectParams(params).find(key);
    // Comparing with params.end() is valid because objectParams returned params itself, so the
    // iterator belongs to it.
    if (member == params.end()) {
        throw std::invalid_argument(std::string("Parameter \"") + key + "\" is missing");
    }
    if (!member->is_string()) {
        throw std::invalid_argument(std::string("Parameter \"") + key +
                                    "\" must be a string, not " + member->type_name());
    }
    return member->get<std::string>();
}

} // namespace

// Each set flag becomes an empty object member and a cleared one is left out, so tools=true,
// resources=false encodes as {"tools":{}}.
void to_json(json& out, const Capabilities& value) {
    out = json::object();
    if (value.resources) {
        out["resources"] = json::object();
    }
    if (value.tools) {
        out["tools"] = json::object();
    }
}

void to_json(json& out, const Implementation& value) {
    out = {{"name", value.name}, {"version", value.version}};
}

void to_json(json& out, const EmptyResult&) {
    out = json::object();
}

void to_json(json& out, const InitializeResult& value) {
    out = {{"capabilities", value.capabilities},
           {"protocolVersion", value.protocolVersion},
           {"serverInfo", value.serverInfo}};
}

void to_json(json& out, const Tool& value) {
    out = {{"description", value.description},
           {"inputSchema", value.inputSchema},
           {"name", value.name}};
}

void to_json(json& out, const ListToolsResult& value) {
    out = {{"tools", value.tools}};
}

// The type member is always "text", the only content kind CallToolResult carries.
void to_json(json& out, const TextContent& value) {
    out = {{"text", value.text}, {"type", "text"}};
}

// isError is written even when false.
void to_json(json& out, const CallToolResult& value) {
    out = {{"content", value.content}, {"isError", value.isError}};
}

void to_json(json& out, const Resource& value) {
    out = {{"mimeType", value.mimeType}, {"name", value.name}, {"uri", value.uri}};
}

void to_json(json& out, const ListResourcesResult& value) {
    out = {{"resources", value.resources}};
}

void to_json(json& out, const TextResourceContents& value) {
    out = {{"mimeType", value.mimeType}, {"text", value.text}, {"uri", value.uri}};
}

void to_json(json& out, const ReadResourceResult& value) {
    out = {{"contents", value.contents}};
}

// Null passes untouched and any object passes without its members being read; every other type
// throws through objectParams.
void from_json(const json& params, EmptyParams&) {
    if (!params.is_null()) {
        objectParams(params);
    }
}

void from_json(const json& params, InitializeParams& value) {
    value.protocolVersion = requiredText(params, "protocolVersion");
}

void from_json(const json& params, CallToolParams& value) {
    value.name = requiredText(params, "name");
    // Cleared first, so a record decoded twice keeps no arguments from an earlier request.
    value.arguments.reset();
    // Searching params directly is valid here: requiredText has already thrown unless it is an
    // object.
    auto arguments = params.find("arguments");
    if (arguments == params.end() || arguments->is_null()) {
        return;
    }
    if (!arguments->is_object()) {
        throw std::invalid_argument(std::string("Parameter \"arguments\" must be an object, not ") +
                                    arguments->type_name());
    }
    value.arguments = *arguments;
}

void from_json(const json& params, ReadResourceParams& value) {
    value.uri = requiredText(params, "uri");
}

} // namespace mcp
