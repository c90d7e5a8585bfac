#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// UTF-8 by the strict rules: no overlong form, no UTF-16 surrogate, nothing beyond U+10FFFF,
// no sequence cut short. Inline: the JSON reader checks every string with it.

// The length of the well-formed sequence that starts at `p`, of which `left` (at least 1)
// bytes are there; 0 when no well-formed sequence starts there.
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t left) noexcept {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0; // no overlong form
        }
        if (lead == 0xED) {
            high = 0x9F; // no surrogate
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90; // no overlong form
        }
        if (lead == 0xF4) {
            high = 0x8F; // nothing beyond U+10FFFF
        }
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Whether all of `bytes` is well-formed UTF-8.
bool isUTF8(std::string_view bytes) noexcept;

// `bytes` with each byte that starts no well-formed sequence replaced by U+FFFD, one for each
// such byte, as GLib's g_utf8_make_valid repairs a text; U+0000 is kept.
std::string repairedUTF8(std::string_view bytes);

// Appends the UTF-8 form of `code`, a code point up to U+10FFFF; a surrogate is written as
// its three bytes, so the caller keeps them out where they are no text.
inline void appendUTF8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

} // namespace platform
