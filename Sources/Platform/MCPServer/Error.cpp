/*
 * Builds protocol errors: the kinds table maps each Error::Kind to its JSON-RPC code and base
 * text, the constructor composes the what() message from that text and the detail, and json
 * renders the error object of a reply.
 */
#include "Platform/MCPServer/Error.h"

namespace mcp {

namespace {

// Indexed by Error::Kind, in its order.
constexpr struct {
    int code;
    const char* text;
} kinds[] = {
    {-32600, "Invalid Request"},
    {-32601, "Method not found"},
    {-32602, "Invalid params"},
    {-32603, "Internal error"},
};

// With a detail the message is, for example, "Invalid params: x"; without one it is the base text
// alone.
std::string messageOf(Error::Kind kind, const std::optional<std::string>& detail) {
    std::string message = Error::baseText(kind);
    if (detail) {
        message.append(": ").append(*detail);
    }
    return message;
}

} // namespace

Error::Error(Kind kind, std::optional<std::string> detail)
    : std::runtime_error(messageOf(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

int Error::code() const noexcept {
    return code(kind_);
}

// For invalidParams with detail "x" this gives {"code":-32602,"message":"Invalid params:
// x","data":{"detail":"x"}}.
nlohmann::json Error::json() const {
    nlohmann::json object = {{"code", code()}, {"message", message()}};
    if (detail_) {
        object["data"] = {{"detail", *detail_}};
    }
    return object;
}

int Error::code(Kind kind) noexcept {
    return kinds[static_cast<size_t>(kind)].code;
}

const char* Error::baseText(Kind kind) noexcept {
    return kinds[static_cast<size_t>(kind)].text;
}

} // namespace mcp
