#pragma once

#include "Platform/AppKit/Error.h"
#include "Platform/AppKit/URL.h"
#include "Platform/AppKit/UUID.h"
#include "Platform/Common/ReferenceDate.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The JSON encoder and decoder with default settings: the JSON text of values, the forms of
// data, dates, URLs and UUIDs, and the decoder's errors. A caller states which keys of which
// kinds its records hold; the values' forms and the errors are the coder's.
namespace appkit::JSONCoding {

using JSON = nlohmann::json;
// Keeps keys in insertion order, where nlohmann::json would sort them.
using EncodedJSON = nlohmann::ordered_json;
using Data = std::vector<std::uint8_t>;
using platform::Date;

// Compact JSON text of a value; fails when the value cannot be encoded (text outside UTF-8).
std::string encodedText(const EncodedJSON& value);
// Parses JSON text; fails with the decoder's error when it is no JSON.
JSON parsedJSON(const Data& bytes);

// The decoder's errors for the value of `key`.
Error missingValue(const std::string& key);
Error wrongKind(const std::string& key);

// The value of a required key: the object must hold it, not null.
const JSON& required(const JSON& object, const std::string& key);
// The value of an optional key, or null when it is missing or null.
const JSON* optional(const JSON& object, const std::string& key);

// Each value read as its kind, failing with wrongKind(key) when it is another.
std::int64_t integer(const JSON& value, const std::string& key);
bool boolean(const JSON& value, const std::string& key);
std::string text(const JSON& value, const std::string& key);
// Strict Base64.
Data data(const JSON& value, const std::string& key);
URL url(const JSON& value, const std::string& key);
UUID uuid(const JSON& value, const std::string& key);
std::map<std::string, std::string> textMap(const JSON& value, const std::string& key);
const JSON::array_t& array(const JSON& value, const std::string& key);
// Seconds since 2001-01-01 00:00:00 UTC, a fraction allowed.
Date date(const JSON& value, const std::string& key);

// The written forms of data (padded Base64) and dates (seconds since the reference date).
std::string encodedData(const Data& bytes);
double encodedDate(Date date);

} // namespace appkit::JSONCoding
