/*
 * Converts between bytes and Base64 text of the standard alphabet. Encoding packs each three bytes
 * into a 24-bit group and writes it as four six-bit characters, padding a short last group with
 * "=". The strict decoder rebuilds each group from four characters and rejects a bad length, a
 * stray character or non-zero leftover bits. The skipping decoder passes over foreign bytes and
 * lets "=" hold a place. Both decoders read characters through sextet.
 */
#include "Platform/Common/Base64.h"

namespace platform {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int notInAlphabet = -1;
constexpr int padding = -2;

// The six bits a character stands for, or padding, or notInAlphabet.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    // "=" is reported apart from other bytes, so the strict decoder can reject it outside the
    // padding and the skipping decoder can keep its place in a group.
    return c == '=' ? padding : notInAlphabet;
}

} // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Four characters per started group of three, so 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        std::size_t left = bytes.size() - i;
        if (left > 1) {
            group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        }
        if (left > 2) {
            group |= bytes[i + 2];
        }
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        // One byte 65 gives a group of 65<<16, whose two sextets are 16 and 16, so the text is
        // "QQ==".
        out += left > 1 ? alphabet[group >> 6 & 63] : '=';
        out += left > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    // Empty text passes this check and decodes to no bytes.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int padded = 0;
        // Padding is looked for only in the last group. An "=" anywhere else maps to padding,
        // which is negative, and fails the check below.
        if (last && text[i + 3] == '=') {
            padded = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t group = 0;
        for (int j = 0; j < 4; ++j) {
            int value = j >= 4 - padded ? 0 : sextet(text[i + j]);
            if (value < 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // Bits below the last whole byte must be zero in the canonical form.
        if ((padded == 1 && (group & 0xFF) != 0) || (padded == 2 && (group & 0xFFFF) != 0)) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padded < 2) {
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        }
        if (padded < 1) {
            out.push_back(static_cast<std::uint8_t>(group));
        }
    }
    return out;
}

std::vector<std::uint8_t> base64DecodeSkipping(std::string_view text) {
    std::vector<std::uint8_t> out;
    int group[4];
    int filled = 0;
    for (char c : text) {
        int value = sextet(c);
        if (value == notInAlphabet) {
            continue;
        }
        // Padding is stored as its negative value, so every byte that needs it is left out below.
        group[filled++] = value;
        if (filled < 4) {
            continue;
        }
        filled = 0;
        // Each byte needs both of its neighbouring sextets, so "QQ==" yields one byte and "Q==="
        // yields none.
        if (group[0] >= 0 && group[1] >= 0) {
            out.push_back(static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4));
        }
        if (group[1] >= 0 && group[2] >= 0) {
            out.push_back(static_cast<std::uint8_t>((group[1] << 4 | group[2] >> 2) & 0xFF));
        }
        if (group[2] >= 0 && group[3] >= 0) {
            out.push_back(static_cast<std::uint8_t>((group[2] << 6 | group[3]) & 0xFF));
        }
    }
    return out;
}

} // namespace platform
