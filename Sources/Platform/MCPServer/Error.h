#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace mcp {

// A protocol error as the client sees it in a JSON-RPC error reply. A handler throws it to
// choose the reply; the server turns every other exception into an internal error.
class Error : public std::runtime_error {
public:
    enum class Kind { invalidRequest, methodNotFound, invalidParams, internalError };

    explicit Error(Kind kind, std::optional<std::string> detail = std::nullopt);

    static Error invalidRequest(std::string detail) { return Error(Kind::invalidRequest, detail); }
    static Error methodNotFound(std::string detail) { return Error(Kind::methodNotFound, detail); }
    static Error invalidParams(std::string detail) { return Error(Kind::invalidParams, detail); }
    static Error internalError(std::string detail) { return Error(Kind::internalError, detail); }

    Kind kind() const noexcept { return kind_; }
    int code() const noexcept;
    const std::optional<std::string>& detail() const noexcept { return detail_; }
    // The base text of the kind, then ": " and the detail when there is one (also what()).
    std::string message() const { return what(); }

    // The error member of a reply: code, message, and data.detail when there is a detail.
    nlohmann::json json() const;

    static int code(Kind kind) noexcept;
    static const char* baseText(Kind kind) noexcept;

private:
    Kind kind_;
    std::optional<std::string> detail_;
};

} // namespace mcp
