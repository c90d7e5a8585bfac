/*
 * Strict readers of single JSON values for the record codecs: each takes the value and the key it
 * came from, and throws missingValue or wrongKind naming that key rather than converting loosely.
 * The typed readers check the JSON kind first; data, url and uuid read text and then parse it.
 * base64 and fromBase64 form a canonical pair, and dates travel as floating-point seconds from the
 * 2001 reference date.
 */
#include "FinderService/FinderJSON.h"

#include <cmath>
#include <limits>

namespace FinderConversion::coding {

namespace {

constexpr const char* cocoaDomain = "NSCocoaErrorDomain";
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC.
constexpr double referenceOffset = 978307200.0;

// Maps a base64 character to its 6-bit value, e.g. 'a' to 26 and '/' to 63, and gives -1 for
// anything else, '=' included.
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
    return -1;
}

} // namespace

appkit::Error missingValue(const std::string& key) {
    return appkit::Error(cocoaDomain, 4865,
                         "The data couldn't be read because it is missing. (" + key + ")");
}

appkit::Error wrongKind(const std::string& key) {
    return appkit::Error(cocoaDomain, 4864,
                         "The data couldn't be read because it isn't in the correct format. (" +
                             key + ")");
}

// A key that is present but null counts as missing, and a non-object throws wrongKind from
// optional before any lookup.
const json& required(const json& object, const std::string& key) {
    if (const json* value = optional(object, key)) {
        return *value;
    }
    throw missingValue(key);
}

const json* optional(const json& object, const std::string& key) {
    if (!object.is_object()) {
        throw wrongKind(key);
    }
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

// Accepts all three of the library's number kinds. A float passes only when it is whole and its
// size is below 2^63: 2.0 gives 2, while 3.5 and 9.3e18 throw wrongKind.
std::int64_t integer(const json& value, const std::string& key) {
    if (value.is_number_float()) {
        // 1.0 and 1e0 are the integer 1 written another way; the bounds are -2^63 and 2^63.
        double number = value.get<double>();
        if (number != std::trunc(number) || number < -9223372036854775808.0 ||
            number >= 9223372036854775808.0) {
            throw wrongKind(key);
        }
        return static_cast<std::int64_t>(number);
    }
    // An unsigned value above INT64_MAX, e.g. 2^63, throws instead of wrapping to a negative
    // number.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw wrongKind(key);
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    throw wrongKind(key);
}

bool boolean(const json& value, const std::string& key) {
    if (!value.is_boolean()) {
        throw wrongKind(key);
    }
    return value.get<bool>();
}

std::string text(const json& value, const std::string& key) {
    if (!value.is_string()) {
        throw wrongKind(key);
    }
    return value.get<std::string>();
}

Data data(const json& value, const std::string& key) {
    if (auto bytes = fromBase64(text(value, key))) {
        return *bytes;
    }
    throw wrongKind(key);
}

appkit::URL url(const json& value, const std::string& key) {
    if (auto parsed = appkit::URL::fromString(text(value, key))) {
        return *parsed;
    }
    throw wrongKind(key);
}

appkit::UUID uuid(const json& value, const std::string& key) {
    if (auto parsed = appkit::UUID::fromString(text(value, key))) {
        return *parsed;
    }
    throw wrongKind(key);
}

// Each item must be text, and a failing item is reported under the map's key, not its own name.
std::map<std::string, std::string> textMap(const json& value, const std::string& key) {
    if (!value.is_object()) {
        throw wrongKind(key);
    }
    std::map<std::string, std::string> map;
    for (const auto& [name, item] : value.items()) {
        map.emplace(name, text(item, key));
    }
    return map;
}

const json::array_t& array(const json& value, const std::string& key) {
    if (!value.is_array()) {
        throw wrongKind(key);
    }
    return value.get_ref<const json::array_t&>();
}

// Encodes three bytes into four characters and pads a short last group with '='. The two bytes
// 0x4D 0x61 form the group 0x4D6100, which gives "TWE=".
std::string base64(const Data& bytes) {
    std::string out;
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
        out += left > 1 ? alphabet[group >> 6 & 63] : '=';
        out += left > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

// Returns none for a length that is not a multiple of 4, a character outside the alphabet, an '='
// anywhere but the end of the last group, or nonzero padding bits. An empty text gives empty data.
std::optional<Data> fromBase64(const std::string& text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Data out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int padding = 0;
        // Padding is counted only in the last group and only from its end, so a lone '=' in the
        // third place is read as a character and fails.
        if (last && text[i + 3] == '=') {
            padding = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t group = 0;
        for (int j = 0; j < 4; ++j) {
            int value = j >= 4 - padding ? 0 : sextet(text[i + j]);
            if (value < 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // Bits below the last whole byte must be zero in the canonical form.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
            return std::nullopt;
        }
        // Two '=' leave one byte and one '=' leaves two: "TQ==" gives the single byte 0x4D.
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) {
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<std::uint8_t>(group));
        }
    }
    return out;
}

// The Unix time 978307200 gives 0, and one day later gives 86400.
double referenceSeconds(Date date) {
    return date.time_since_epoch().count() - referenceOffset;
}

Date dateFromReferenceSeconds(double seconds) {
    return Date(std::chrono::duration<double>(seconds + referenceOffset));
}

// Integers and floats are both accepted, so 0 and 0.0 both decode as the reference date.
Date date(const json& value, const std::string& key) {
    if (!value.is_number()) {
        throw wrongKind(key);
    }
    // A literal beyond the double range reads as infinity, which no date is.
    double seconds = value.get<double>();
    if (!std::isfinite(seconds)) {
        throw wrongKind(key);
    }
    return dateFromReferenceSeconds(seconds);
}

} // namespace FinderConversion::coding
