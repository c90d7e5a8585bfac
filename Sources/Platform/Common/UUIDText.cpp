/*
 * Parses the 36-character text of a UUID back into its 16 bytes, the inverse of uuidText.
 */
#include "Platform/Common/UUIDText.h"

namespace platform {

std::optional<UUIDBytes> uuidBytes(std::string_view text) {
    if (text.size() != 36) {
        return std::nullopt;
    }
    UUIDBytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            continue;
        }
        // A negative value means the character is not a hex digit, which rejects the whole text.
        int value = hexValue(static_cast<unsigned char>(text[i]));
        if (value < 0) {
            return std::nullopt;
        }
        // Each hex digit shifts into the byte at nibble/2, which starts at zero: "1f" makes byte 0
        // first 0x01, then 0x1F.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | value);
        ++nibble;
    }
    return bytes;
}

} // namespace platform
