#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Common/Hex.h"

namespace platform {

using UUIDBytes = std::array<std::uint8_t, 16>;

// The 36-character text of a UUID: groups of 8, 4, 4, 4 and 12 upper-case hex digits joined
// by "-".
inline std::string uuidText(const UUIDBytes& bytes) {
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text.push_back('-');
        }
        text.push_back(upperHexDigits[bytes[index] >> 4]);
        text.push_back(upperHexDigits[bytes[index] & 0xF]);
    }
    return text;
}

// The bytes of a UUID text of that form with hex digits of either case; none for any other
// text.
std::optional<UUIDBytes> uuidBytes(std::string_view text);

} // namespace platform
