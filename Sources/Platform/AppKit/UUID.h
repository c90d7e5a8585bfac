#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace appkit {

// A 128-bit universally unique identifier; new ones are random (version 4).
class UUID {
public:
    // A new random identifier.
    UUID();

    // Parses the 8-4-4-4-12 hexadecimal form, either case; none for any other text.
    static std::optional<UUID> fromString(const std::string& text);

    // The 36-character upper-case hyphenated text.
    std::string uuidString() const;

    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

    bool operator==(const UUID& other) const noexcept = default;

private:
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace appkit
