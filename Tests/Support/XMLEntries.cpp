/*
 * Concatenates one key element and one string element per map entry; an empty map gives empty
 * text.
 */
#include "Tests/Support/XMLEntries.h"

namespace support {

std::string xmlEntries(const std::map<std::string, std::string>& entries) {
    std::string text;
    for (const auto& [key, value] : entries) {
        text += "<key>" + key + "</key><string>" + value + "</string>";
    }
    return text;
}

} // namespace support
