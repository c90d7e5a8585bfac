#pragma once

#include "FinderService/FinderRecords.h"
#include "Platform/AppKit/JSONCoding.h"

#include <nlohmann/json.hpp>

// JSON forms of the records and of single values.
namespace FinderConversion {

// Encoding keeps each record's keys in the order of its fields. Decoding throws appkit::Error on
// a missing or null required key, a wrong kind, bad Base64, or a text that is no URL or no UUID.
template <class T> struct Codec;

using appkit::JSONCoding::EncodedJSON;

#define FINDER_CONVERSION_CODEC(T)                                                                 \
    template <> struct Codec<T> {                                                                  \
        static EncodedJSON encode(const T& value);                                                 \
        static T decode(const nlohmann::json& json);                                               \
    }
FINDER_CONVERSION_CODEC(Receipt);
FINDER_CONVERSION_CODEC(Input);
FINDER_CONVERSION_CODEC(Request);
FINDER_CONVERSION_CODEC(Acknowledgement);
FINDER_CONVERSION_CODEC(std::string);
FINDER_CONVERSION_CODEC(appkit::UUID);
#undef FINDER_CONVERSION_CODEC

} // namespace FinderConversion
