#include <cstdio>

#include "VelmoraMCPWire/MCPContract.h"

namespace MCPContract {
namespace {

// Groups of 8, 4, 4, 4 and 12 upper-case hex digits joined by "-".
std::string uuidText(const UUID& uuid) {
    std::string text;
    text.reserve(36);
    char pair[3];
    for (std::size_t index = 0; index < uuid.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text.push_back('-');
        }
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(uuid[index]));
        text.append(pair, 2);
    }
    return text;
}

std::string_view advice(std::string_view code, std::string_view effect) {
    if (effect == "unknown") {
        return "Look up the existing receipt with the same requestKey or jobId; do not submit a "
               "new key";
    }
    if (code == "MCP_MODE_DISABLED") {
        return "Use Velmora local mode controls";
    }
    return "Review in Velmora";
}

} // namespace

WireJSON failure(std::string_view code, std::string_view effect, const std::optional<UUID>& job,
                 const std::optional<std::string>& requestKey) {
    WireJSON::Object members{
        {"schemaVersion", WireJSON(1)}, {"code", WireJSON(code)},
        {"message", WireJSON(code)},    {"retryable", WireJSON(false)},
        {"effect", WireJSON(effect)},   {"nextAction", WireJSON(advice(code, effect))},
    };
    if (job) {
        members.emplace("jobId", uuidText(*job));
    }
    if (requestKey) {
        members.emplace("requestKey", *requestKey);
    }
    return WireJSON(std::move(members));
}

} // namespace MCPContract
