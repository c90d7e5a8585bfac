/*
 * Makes random version-4 identifiers from OpenSSL's random source, and converts them to and from
 * text through the shared UUID text helpers.
 */
#include "Platform/AppKit/UUID.h"

#include "Platform/AppKit/Error.h"
#include "Platform/Common/UUIDText.h"

#include <openssl/rand.h>

namespace appkit {

UUID::UUID() {
    // RAND_bytes returns 1 only when all 16 bytes were filled; any other result throws rather than
    // keeping the bytes.
    if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1) {
        throw Error("NSPOSIXErrorDomain", 5, "No random bytes are available for a new UUID.");
    }
    // Sets the top nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to binary 10
    // (the variant), as a version-4 UUID requires.
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);
}

std::optional<UUID> UUID::fromString(const std::string& text) {
    if (auto bytes = platform::uuidBytes(text)) {
        return UUID(*bytes);
    }
    return std::nullopt;
}

std::string UUID::uuidString() const {
    return platform::uuidText(bytes_);
}

} // namespace appkit
