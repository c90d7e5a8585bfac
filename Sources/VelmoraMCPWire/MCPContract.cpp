/*
 * Builds the JSON Schema objects that describe each tool's arguments, as fresh WireJSON values on
 * every call. texts turns name lists into string arrays, objectSchema wraps a property map into a
 * closed object schema, and operationSchema builds the oneOf that describes a job's output. schema
 * picks the properties and required names by tool name. A name it does not know keeps an empty
 * property map and an empty required array, and MCPContract::validateValue then refuses any member
 * of an object checked against it. So only {} passes.
 */
#include "VelmoraMCPWire/MCPContract.h"

#include <initializer_list>

namespace MCPContract {
namespace {

using Names = std::initializer_list<std::string_view>;

// The elements keep the order of the list as written.
WireJSON texts(Names names) {
    WireJSON::Array list;
    for (std::string_view name : names) {
        list.emplace_back(name);
    }
    return WireJSON(std::move(list));
}

// The validator never reads "additionalProperties". checkObject refuses every member missing from
// "properties" whatever this keyword says, so the keyword only documents the rule for clients.
WireJSON objectSchema(WireJSON::Object properties, WireJSON required) {
    return WireJSON::object({
        {"type", "object"},
        {"properties", WireJSON(std::move(properties))},
        {"required", std::move(required)},
        {"additionalProperties", false},
    });
}

// The schema of the `operation` argument of "velmora_jobs_start": one arm per output form.
WireJSON operationSchema() {
    // Each arm is a closed object whose required list names every property of that arm.
    auto arm = [](WireJSON::Object properties, Names required) {
        return objectSchema(std::move(properties), texts(required));
    };
    // A one-value enum pins "kind" or "format". The four convert arms have disjoint format sets
    // and the processing arm has another kind, so at most one arm can accept a value. This matters
    // because oneOf refuses a value that two arms accept.
    auto choice = [](Names list) { return WireJSON::object({{"enum", texts(list)}}); };
    // These schemas have no "type", so validateValue checks only enum membership, which compares
    // by WireJSON equality.
    auto numbers = [](std::initializer_list<std::int64_t> list) {
        WireJSON::Array members;
        for (std::int64_t number : list) {
            members.emplace_back(number);
        }
        return WireJSON::object({{"enum", WireJSON(std::move(members))}});
    };
    // In the processing arm "maxLength" of expectedSHA256 is absent. checkString then falls back
    // to 1 to 128 bytes, but its "pattern" test still demands exactly 64 lower-case hex digits.
    return WireJSON::object(
        {{"oneOf",
          WireJSON::array({
              arm({{"kind", choice({"convert"})},
                   {"format", choice({"wav"})},
                   {"rate", numbers({44100, 48000, 96000})},
                   {"depth", numbers({16, 24})}},
                  {"kind", "format", "rate", "depth"}),
              arm({{"kind", choice({"convert"})},
                   {"format", choice({"mp3"})},
                   {"bitrate", numbers({192, 256, 320})}},
                  {"kind", "format", "bitrate"}),
              arm({{"kind", choice({"convert"})},
                   {"format", choice({"ogg"})},
                   {"quality", numbers({3, 6, 9})}},
                  {"kind", "format", "quality"}),
              arm({{"kind", choice({"convert"})},
                   {"format", choice({"aiff", "aac", "alac", "flac"})}},
                  {"kind", "format"}),
              arm({{"kind", choice({"processing"})},
                   {"presetRef", WireJSON::object({{"type", "string"}, {"maxLength", 128}})},
                   {"expectedSHA256",
                    WireJSON::object({{"type", "string"}, {"pattern", "^[a-f0-9]{64}$"}})}},
                  {"kind", "presetRef", "expectedSHA256"}),
          })}});
}

} // namespace

// Every string property built by str must hold 1 to maxLength bytes. checkString also refuses
// control bytes in any string.
WireJSON schema(std::string_view name) {
    auto str = [](std::int64_t maxLength) {
        return WireJSON::object({{"type", "string"}, {"minLength", 1}, {"maxLength", maxLength}});
    };
    WireJSON::Object properties;
    // assets_list and unknown names keep this empty array, so none of their members is required.
    WireJSON required = WireJSON::array({});
    if (name == "velmora_assets_list") {
        properties = {
            {"kind", WireJSON::object({{"enum", texts({"input", "preset", "output"})}})},
            {"cursor", str(128)},
            {"limit", WireJSON::object({{"type", "integer"}, {"minimum", 1}, {"maximum", 100}})},
        };
    } else if (name == "velmora_media_inspect") {
        // "maxItems" allows 6, but with "uniqueItems" and only five enum names an accepted list
        // holds at most five entries.
        properties = {
            {"assetRef", str(128)},
            {"expectedRevision", str(128)},
            {"fields",
             WireJSON::object({
                 {"type", "array"},
                 {"maxItems", 6},
                 {"uniqueItems", true},
                 {"items", WireJSON::object({{"enum", texts({"duration", "sampleRate", "channels",
                                                             "codec", "bytes"})}})},
             })},
        };
        required = texts({"assetRef", "expectedRevision", "fields"});
    } else if (name == "velmora_preset_validate") {
        properties = {{"presetRef", str(128)}, {"expectedSHA256", str(64)}};
        required = texts({"presetRef", "expectedSHA256"});
    } else if (name == "velmora_jobs_get" || name == "velmora_jobs_cancel") {
        // The same schema serves jobs_get, jobs_cancel and, through validate, the job report tool.
        // 36 bytes is the length of a hyphenated UUID text.
        properties = {{"jobId", str(36)}};
        required = texts({"jobId"});
    } else if (name == "velmora_jobs_start") {
        properties = {
            {"requestKey", str(128)},         {"operation", operationSchema()},
            {"sourceRef", str(128)},          {"expectedRevision", str(128)},
            {"outputDirectoryRef", str(128)},
        };
        // The one required list in key order: the map already holds the keys sorted.
        WireJSON::Array names;
        // Every one of the five properties becomes required.
        for (const auto& member : properties) {
            names.emplace_back(member.first);
        }
        required = WireJSON(std::move(names));
    }
    // Each branch leaves properties and required filled, so all names share the same closed-object
    // wrapper.
    return objectSchema(std::move(properties), std::move(required));
}

} // namespace MCPContract
