// Validates arbitrary JSON values against every tool schema. The validator may only accept or
// refuse with WireFailure::Kind::invalid; anything else aborts.

#include "VelmoraMCPWire/MCPContract.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    WireJSON arguments;
    try {
        arguments = WireJSON::parse(
            std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 1 << 20);
    } catch (...) {
        return 0;
    }
    // The first byte picks the tool; values past the list stand for unknown names.
    std::size_t pick = data[0] % (MCPContract::methods.size() + 2);
    std::string name = pick < MCPContract::methods.size() ? std::string(MCPContract::methods[pick])
                       : pick == MCPContract::methods.size() ? std::string(MCPContract::jobReport)
                                                             : std::string("velmora_unknown");
    try {
        MCPContract::validate(name, arguments);
    } catch (const WireFailure& failure) {
        if (failure.kind() != WireFailure::Kind::invalid)
            std::abort();
    }
    try {
        MCPContract::validateValue(arguments, MCPContract::schema(name));
    } catch (const WireFailure& failure) {
        if (failure.kind() != WireFailure::Kind::invalid)
            std::abort();
    }
    return 0;
}
