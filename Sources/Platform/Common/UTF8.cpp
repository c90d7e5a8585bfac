/*
 * Checks and repairs UTF-8 by walking the bytes one sequence at a time with utf8SequenceLength, so
 * both functions apply the same strict rules.
 */
#include "Platform/Common/UTF8.h"

namespace platform {

bool isUTF8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t at = 0;
    // An empty view passes at once; the first byte that starts no well-formed sequence ends the
    // walk with false.
    while (at < bytes.size()) {
        std::size_t length = utf8SequenceLength(p + at, bytes.size() - at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string repairedUTF8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string result;
    result.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t length = utf8SequenceLength(p + at, bytes.size() - at);
        // A bad byte costs one step and adds the three bytes of U+FFFD, so "A\xC3" (a two-byte
        // lead with nothing after it) becomes "A" then U+FFFD, and the result can outgrow the
        // reserved size.
        if (length == 0) {
            result += "\xEF\xBF\xBD";
            ++at;
        } else {
            result.append(bytes.data() + at, length);
            at += length;
        }
    }
    return result;
}

} // namespace platform
