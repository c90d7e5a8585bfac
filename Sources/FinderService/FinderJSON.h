#pragma once

#include "FinderService/FinderRecords.h"

#include <nlohmann/json.hpp>

#include <chrono>

// Strict readers and writers of single JSON values, shared by the record codecs.
namespace FinderConversion::coding {

using nlohmann::json;

// The platform decoder's errors.
appkit::Error missingValue(const std::string& key);
appkit::Error wrongKind(const std::string& key);

// The value of a required key: the object must hold it, not null.
const json& required(const json& object, const std::string& key);
// The value of an optional key, or null when it is missing or null.
const json* optional(const json& object, const std::string& key);

std::int64_t integer(const json& value, const std::string& key);
bool boolean(const json& value, const std::string& key);
std::string text(const json& value, const std::string& key);
Data data(const json& value, const std::string& key);
appkit::URL url(const json& value, const std::string& key);
appkit::UUID uuid(const json& value, const std::string& key);
std::map<std::string, std::string> textMap(const json& value, const std::string& key);
const json::array_t& array(const json& value, const std::string& key);

std::string base64(const Data& bytes);
// Standard alphabet with padding and no other characters; none for any other text.
std::optional<Data> fromBase64(const std::string& text);

// Dates as seconds since 2001-01-01 00:00:00 UTC. Seconds in floating point, so that every
// finite JSON number is a date and differences of dates never overflow.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;
double referenceSeconds(Date date);
Date dateFromReferenceSeconds(double seconds);
Date date(const json& value, const std::string& key);

} // namespace FinderConversion::coding
