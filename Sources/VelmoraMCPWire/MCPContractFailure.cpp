/*
 * Builds the fixed failure object that a failed relay returns in place of the owner's answer.
 */
#include "VelmoraMCPWire/MCPContract.h"

#include "Platform/Common/UUIDText.h"

namespace MCPContract {
namespace {

// The "unknown" effect is tested first, so it wins over any code. For example, MCP_MODE_DISABLED
// with effect "unknown" gets the receipt-lookup advice.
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
    // The message repeats the code, and retryable is always false.
    WireJSON::Object members{
        {"schemaVersion", WireJSON(1)}, {"code", WireJSON(code)},
        {"message", WireJSON(code)},    {"retryable", WireJSON(false)},
        {"effect", WireJSON(effect)},   {"nextAction", WireJSON(advice(code, effect))},
    };
    // Both optional members are added to a fresh object that has no such keys yet. An absent job
    // or requestKey simply leaves the member out.
    if (job) {
        members.emplace("jobId", platform::uuidText(*job));
    }
    if (requestKey) {
        members.emplace("requestKey", *requestKey);
    }
    return WireJSON(std::move(members));
}

} // namespace MCPContract
