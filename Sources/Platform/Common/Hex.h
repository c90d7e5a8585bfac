#pragma once

namespace platform {

// Hexadecimal digits, read and written. Inline: the JSON reader and writer use them on every
// escape.

inline constexpr char lowerHexDigits[] = "0123456789abcdef";
inline constexpr char upperHexDigits[] = "0123456789ABCDEF";

// The value of a hex digit of either case, or -1 for any other byte.
constexpr int hexValue(unsigned char byte) noexcept {
    if (byte >= '0' && byte <= '9') {
        return byte - '0';
    }
    if (byte >= 'a' && byte <= 'f') {
        return byte - 'a' + 10;
    }
    if (byte >= 'A' && byte <= 'F') {
        return byte - 'A' + 10;
    }
    return -1;
}

constexpr bool isHexDigit(char c) noexcept {
    return hexValue(static_cast<unsigned char>(c)) >= 0;
}

} // namespace platform
