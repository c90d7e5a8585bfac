#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Base64 of the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") with "=" padding, as
// the JSON coder writes data and property lists hold it.

// The padded text of `bytes`, with no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// The strict form: groups of four characters of the alphabet, the last one padded with one or
// two "=", and the bits that the padding leaves over zero. Nothing else is allowed, not even a
// line break; any other text gives none.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

// The form that writers wrap and indent: every byte outside the alphabet and "=" is passed
// over, "=" holds a place in its group of four, and an unfinished last group gives nothing.
// Any text decodes.
std::vector<std::uint8_t> base64DecodeSkipping(std::string_view text);

} // namespace platform
