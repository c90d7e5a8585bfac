/*
 * Converts between bytes and JSON trees and pulls typed values out of them. Each failure throws
 * appkit::Error in the Cocoa domain, carrying the key of the value that failed. parsedJSON scans
 * nesting depth before parsing. required and optional look up a key in an object, and the typed
 * readers then check the found value's kind.
 */
#include "Platform/AppKit/JSONCoding.h"

#include "Platform/Common/Base64.h"

#include <cmath>
#include <limits>

namespace appkit::JSONCoding {

namespace {

constexpr const char* cocoaDomain = "NSCocoaErrorDomain";

// No record nests more than a few levels; a deeper text is refused before a tree is built, since
// a file of brackets within the size limit would otherwise cost some hundred megabytes.
constexpr std::size_t maximumDepth = 64;

Error unreadableJSON() {
    return Error(cocoaDomain, 3840,
                 "The data couldn't be read because it isn't in the correct format.");
}

// Counts open arrays and objects outside strings; whether the brackets match is the parser's
// concern.
bool nestedTooDeeply(const Data& bytes) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    // Brackets inside strings are ignored, and a backslash escapes the next byte, so "\"" does not
    // end a string. A closer at depth 0 is skipped, which leaves mismatches for the parser.
    for (std::uint8_t byte : bytes) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (byte == '\\') {
                escaped = true;
            } else if (byte == '"') {
                inString = false;
            }
        } else if (byte == '"') {
            inString = true;
        } else if (byte == '[' || byte == '{') {
            // The 65th open bracket is refused, so a text of 65 nested arrays fails while one of
            // 64 is accepted.
            if (++depth > maximumDepth) {
                return true;
            }
        } else if ((byte == ']' || byte == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

} // namespace

std::string encodedText(const EncodedJSON& value) {
    try {
        // -1 gives compact output. The strict handler throws on a string that is not valid UTF-8,
        // and that is reported as a write error.
        return value.dump(-1, ' ', false, JSON::error_handler_t::strict);
    } catch (const JSON::exception&) {
        throw Error(cocoaDomain, 4866,
                    "The data couldn't be written because it isn't in the correct format.");
    }
}

JSON parsedJSON(const Data& bytes) {
    if (nestedTooDeeply(bytes)) {
        throw unreadableJSON();
    }
    // With exceptions turned off, the parser returns a discarded value for bad input, which is
    // checked next.
    JSON value = JSON::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) {
        throw unreadableJSON();
    }
    return value;
}

Error missingValue(const std::string& key) {
    return Error(cocoaDomain, 4865,
                 "The data couldn't be read because it is missing. (" + key + ")");
}

Error wrongKind(const std::string& key) {
    return Error(cocoaDomain, 4864,
                 "The data couldn't be read because it isn't in the correct format. (" + key + ")");
}

// optional already fails for a non-object, so the only failure added here is a missing value.
const JSON& required(const JSON& object, const std::string& key) {
    if (const JSON* value = optional(object, key)) {
        return *value;
    }
    throw missingValue(key);
}

const JSON* optional(const JSON& object, const std::string& key) {
    if (!object.is_object()) {
        throw wrongKind(key);
    }
    auto found = object.find(key);
    // An explicit null counts the same as an absent key.
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

std::int64_t integer(const JSON& value, const std::string& key) {
    if (value.is_number_float()) {
        // 1.0 and 1e0 are the integer 1 written another way; the bounds are -2^63 and 2^63.
        double number = value.get<double>();
        // NaN never equals its own truncation, so it fails here too. The upper bound is exclusive
        // because 2^63 does not fit in int64, while -2^63 does. So 3.0 gives 3, and 2.5 fails.
        if (number != std::trunc(number) || number < -9223372036854775808.0 ||
            number >= 9223372036854775808.0) {
            throw wrongKind(key);
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // An unsigned value above INT64_MAX, such as 9223372036854775808, cannot be returned as
        // int64 and is refused.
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

bool boolean(const JSON& value, const std::string& key) {
    if (!value.is_boolean()) {
        throw wrongKind(key);
    }
    return value.get<bool>();
}

std::string text(const JSON& value, const std::string& key) {
    if (!value.is_string()) {
        throw wrongKind(key);
    }
    return value.get<std::string>();
}

Data data(const JSON& value, const std::string& key) {
    if (auto bytes = platform::base64Decode(text(value, key))) {
        return *bytes;
    }
    throw wrongKind(key);
}

URL url(const JSON& value, const std::string& key) {
    if (auto parsed = URL::fromString(text(value, key))) {
        return *parsed;
    }
    throw wrongKind(key);
}

UUID uuid(const JSON& value, const std::string& key) {
    if (auto parsed = UUID::fromString(text(value, key))) {
        return *parsed;
    }
    throw wrongKind(key);
}

std::map<std::string, std::string> textMap(const JSON& value, const std::string& key) {
    if (!value.is_object()) {
        throw wrongKind(key);
    }
    std::map<std::string, std::string> map;
    for (const auto& [name, item] : value.items()) {
        // Every member must be a string; a failure names the map's key, not the member's name.
        map.emplace(name, text(item, key));
    }
    return map;
}

const JSON::array_t& array(const JSON& value, const std::string& key) {
    if (!value.is_array()) {
        throw wrongKind(key);
    }
    return value.get_ref<const JSON::array_t&>();
}

Date date(const JSON& value, const std::string& key) {
    // Integers and floating-point numbers are both accepted and read as seconds.
    if (!value.is_number()) {
        throw wrongKind(key);
    }
    // A literal beyond the double range reads as infinity, which no date is.
    double seconds = value.get<double>();
    if (!std::isfinite(seconds)) {
        throw wrongKind(key);
    }
    return platform::dateFromSecondsSinceReferenceDate(seconds);
}

std::string encodedData(const Data& bytes) {
    return platform::base64Encode(bytes);
}

double encodedDate(Date date) {
    return platform::secondsSinceReferenceDate(date);
}

} // namespace appkit::JSONCoding
