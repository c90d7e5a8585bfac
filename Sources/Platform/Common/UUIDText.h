#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace platform {

// The 36-character text of a UUID: groups of 8, 4, 4, 4 and 12 upper-case hex digits joined
// by "-".
inline std::string uuidText(const std::array<std::uint8_t, 16>& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes[index] >> 4]);
        text.push_back(digits[bytes[index] & 0xF]);
    }
    return text;
}

} // namespace platform
