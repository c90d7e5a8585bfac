// Parses arbitrary bytes under a limit taken from the input. Whatever parses must write
// canonical text that parses back to an equal value with the same text.

#include "VelmoraMCPWire/WireJSON.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // The first two bytes pick the limit, around the document's own length.
    std::int64_t limit =
        static_cast<std::int64_t>(size - 2) + (static_cast<std::int8_t>(data[0]) % 4) - 1;
    if (data[1] == 0xFF)
        limit = -1;
    std::string_view document(reinterpret_cast<const char*>(data + 2), size - 2);
    WireJSON value;
    try {
        value = WireJSON::parse(document, limit);
    } catch (const WireFailure&) {
        return 0;
    } catch (const WireJSONTokenError&) {
        return 0;
    }
    std::string text = value.data();
    WireJSON again = WireJSON::parse(text, static_cast<std::int64_t>(text.size()));
    if (!(again == value) || again.data() != text)
        std::abort();
    (void)value.digest();
    return 0;
}
