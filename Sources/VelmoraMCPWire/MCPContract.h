#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VelmoraMCPWire/WireJSON.h"

// The fixed contract that VelmoraMCP offers its protocol client: tool names, resource
// addresses, the tools' input schemas, the validator for those schemas and the failure
// object that stands in for the owner's answer when a relay fails. Stateless; every
// function may run on any thread.
namespace MCPContract {

// The one compatibility profile, accepted after the compatibility switch.
inline constexpr std::string_view compatibility =
    "legacy-ignore-unsupported-client-experimental-v1";

// The owner-channel interface version that the hello offers and requires.
inline constexpr std::int64_t apiVersion = 1;

// Pins the revision of the protocol server library this program is built with: our own
// Sources/Platform/MCPServer, at the tree commit where its interface was laid down.
// No program reads it: it is kept for the interface.
inline constexpr std::string_view sdkPin = "7c6883a549c78b86082ffe76319c0bc62c9b5afe";

// Tool names in listing order.
inline constexpr std::array<std::string_view, 7> methods = {
    "velmora_capabilities_get", "velmora_assets_list", "velmora_media_inspect",
    "velmora_preset_validate",  "velmora_jobs_start",  "velmora_jobs_get",
    "velmora_jobs_cancel",
};

// The internal, never listed tool that reads a job's report; it takes the arguments of
// "velmora_jobs_get".
inline constexpr std::string_view jobReport = "velmora_job_report";

// Resource addresses in listing order.
inline constexpr std::array<std::string_view, 3> resources = {
    "velmora://capabilities",
    "velmora://schemas/jobs-v1",
    "velmora://schemas/preset-summary-v1",
};

// A job's UUID as its 16 bytes in network order.
using UUID = std::array<std::uint8_t, 16>;

// The input schema of a tool; an unknown name gets the schema that admits only {}.
// Builds a new value on every call.
WireJSON schema(std::string_view name);

// Refuses (WireFailure::Kind::invalid) a name outside the contract, then arguments that
// the tool's schema refuses.
void validate(std::string_view name, const WireJSON& arguments);

// Checks `value` against the schema subset the contract uses. Every refusal is
// WireFailure::Kind::invalid with no detail. The recursion follows the schema only.
void validateValue(const WireJSON& value, const WireJSON& schema);

// The failure object for a failed relay. Never fails.
WireJSON failure(std::string_view code, std::string_view effect,
                 const std::optional<UUID>& job = std::nullopt,
                 const std::optional<std::string>& requestKey = std::nullopt);

} // namespace MCPContract
