#include "Error.h"

namespace mcp {

namespace {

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

nlohmann::json Error::json() const {
    nlohmann::json object = {{"code", code()}, {"message", message()}};
    if (detail_) {
        object["data"] = {{"detail", *detail_}};
    }
    return object;
}

int Error::code(Kind kind) noexcept {
    switch (kind) {
    case Kind::invalidRequest:
        return -32600;
    case Kind::methodNotFound:
        return -32601;
    case Kind::invalidParams:
        return -32602;
    case Kind::internalError:
        return -32603;
    }
    return -32603;
}

const char* Error::baseText(Kind kind) noexcept {
    switch (kind) {
    case Kind::invalidRequest:
        return "Invalid Request";
    case Kind::methodNotFound:
        return "Method not found";
    case Kind::invalidParams:
        return "Invalid params";
    case Kind::internalError:
        return "Internal error";
    }
    return "Internal error";
}

} // namespace mcp
