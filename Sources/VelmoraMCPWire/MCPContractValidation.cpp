/*
 * Checks WireJSON arguments against the schema subset that MCPContract::schema builds, and throws
 * WireFailure::invalid at the first refusal. validateValue tests oneOf first, then enum, then a
 * per-type check. checkObject and checkArray call validateValue again for members and items, so
 * the recursion follows the schema's nesting. Absent bounds fall back to fixed defaults: strings
 * of 1 to 128 bytes, integers from 0 to 100, arrays of up to 100 items. Keywords not read here,
 * such as "additionalProperties", are ignored.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include "VelmoraMCPWire/MCPContract.h"

namespace MCPContract {
namespace {

[[noreturn]] void refuse() {
    throw WireFailure::invalid();
}

// A numeric keyword, or nothing when it is absent or not a number. Bounds stay doubles so
// that a hostile bound can never overflow an integer conversion.
std::optional<double> numericKeyword(const WireJSON& schema, std::string_view keyword) {
    // The subscript yields null both for a missing keyword and for a schema that is not an object.
    const WireJSON* member = schema[keyword];
    return member ? member->numeric() : std::nullopt;
}

// A bound on a length or a count: the keyword without its fraction, else the fallback.
double countBound(const WireJSON& schema, std::string_view keyword, double fallback) {
    // For example, a maxLength of 64.9 bounds the length at 64.
    std::optional<double> number = numericKeyword(schema, keyword);
    return number ? std::trunc(*number) : fallback;
}

// A bound on a value: the keyword as it stands, else the fallback.
double valueBound(const WireJSON& schema, std::string_view keyword, double fallback) {
    return numericKeyword(schema, keyword).value_or(fallback);
}

bool isLowerHex(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f');
}

// The checks run in a fixed order: unknown members first, then required names, then each member's
// own schema. A missing or non-object "properties" leaves the empty map, so every member is
// refused.
void checkObject(const WireJSON& value, const WireJSON& schema) {
    static const WireJSON::Object noProperties;
    const WireJSON* declared = schema["properties"];
    const WireJSON::Object& properties =
        declared && declared->fields() ? *declared->fields() : noProperties;
    const WireJSON::Object* members = value.fields();
    if (!members) {
        refuse();
    }
    for (const auto& member : *members) {
        if (!properties.contains(member.first)) {
            refuse();
        }
    }
    const WireJSON* required = schema["required"];
    if (const WireJSON::Array* names = required ? required->elements() : nullptr) {
        for (const WireJSON& name : *names) {
            // Required entries that are not strings are skipped rather than refused.
            if (const std::string* key = name.text(); key && !members->contains(*key)) {
                refuse();
            }
        }
    }
    for (const auto& member : *members) {
        // find cannot miss here, because the first loop already refused every member absent from
        // properties.
        validateValue(member.second, properties.find(member.first)->second);
    }
}

void checkString(const WireJSON& value, const WireJSON& schema) {
    const std::string* text = value.text();
    if (!text) {
        refuse();
    }
    // Length counts UTF-8 bytes, not characters. For example, "é" has length 2 against the bounds.
    const double length = static_cast<double>(text->size());
    if (length > countBound(schema, "maxLength", 128) ||
        length < countBound(schema, "minLength", 1)) {
        refuse();
    }
    // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so a byte test finds
    // exactly the scalars below U+0020.
    if (std::any_of(text->begin(), text->end(),
                    [](char byte) { return static_cast<unsigned char>(byte) < 0x20; })) {
        refuse();
    }
    // Only the presence of "pattern" counts: it always means 64 lower-case hex digits.
    if (schema["pattern"] &&
        (text->size() != 64 || !std::all_of(text->begin(), text->end(), [](char byte) {
             return isLowerHex(static_cast<unsigned char>(byte));
         }))) {
        refuse();
    }
}

// The value must be integral and lie within the bounds. For example, 3.0 passes and 3.5 fails, and
// without a "maximum" the value 101 fails against the default of 100.
void checkInteger(const WireJSON& value, const WireJSON& schema) {
    std::optional<double> number = value.numeric();
    if (!number || std::trunc(*number) != *number || *number < valueBound(schema, "minimum", 0) ||
        *number > valueBound(schema, "maximum", 100)) {
        refuse();
    }
}

void checkArray(const WireJSON& value, const WireJSON& schema) {
    const WireJSON::Array* elements = value.elements();
    if (!elements || static_cast<double>(elements->size()) > countBound(schema, "maxItems", 100)) {
        refuse();
    }
    const WireJSON* unique = schema["uniqueItems"];
    // Only a boolean true turns the test on. A string "true" or the number 1 leaves it off.
    if (unique && unique->flag() == true) {
        std::unordered_set<std::string> digests;
        for (const WireJSON& element : *elements) {
            // Elements are compared by the SHA-256 of their canonical text. Equal values share one
            // canonical form, so for example [1, 1.0] is refused.
            if (!digests.insert(element.digest()).second) {
                refuse();
            }
        }
    }
    // Without "items" every element passes, so there is nothing to descend into.
    if (const WireJSON* items = schema["items"]) {
        for (const WireJSON& element : *elements) {
            validateValue(element, *items);
        }
    }
}

// Only WireFailure counts as a refusal. Any other exception, such as an allocation failure, leaves
// the oneOf check.
bool accepts(const WireJSON& value, const WireJSON& schema) {
    try {
        validateValue(value, schema);
        return true;
    } catch (const WireFailure&) {
        return false;
    }
}

} // namespace

// The job report tool is not in methods, so it is admitted by name here and checked against the
// jobs_get schema.
void validate(std::string_view name, const WireJSON& arguments) {
    if (name != jobReport && std::find(methods.begin(), methods.end(), name) == methods.end()) {
        refuse();
    }
    validateValue(arguments, schema(name == jobReport ? "velmora_jobs_get" : name));
}

void validateValue(const WireJSON& value, const WireJSON& schema) {
    const WireJSON::Object* keywords = schema.fields();
    // A schema that is not an object, or an empty object, accepts every value.
    if (!keywords || keywords->empty()) {
        return;
    }
    if (const WireJSON* oneOf = schema["oneOf"]; oneOf && oneOf->elements()) {
        int accepted = 0;
        for (const WireJSON& arm : *oneOf->elements()) {
            // Counting stops at the second acceptance. Both zero and two acceptances refuse, and
            // other keywords beside "oneOf" are not checked.
            if (accepts(value, arm) && ++accepted > 1) {
                break;
            }
        }
        if (accepted != 1) {
            refuse();
        }
        return;
    }
    // A value must pass the enum test and then, when "type" is present, the type check as well.
    if (const WireJSON* allowed = schema["enum"]; allowed && allowed->elements()) {
        const WireJSON::Array& members = *allowed->elements();
        if (std::find(members.begin(), members.end(), value) == members.end()) {
            refuse();
        }
    }
    const WireJSON* type = schema["type"];
    const std::string* rule = type ? type->text() : nullptr;
    // Without a text "type", only the enum test applies. An unhandled type such as "boolean" also
    // adds no check.
    if (!rule) {
        return;
    }
    if (*rule == "object") {
        checkObject(value, schema);
    } else if (*rule == "string") {
        checkString(value, schema);
    } else if (*rule == "integer") {
        checkInteger(value, schema);
    } else if (*rule == "array") {
        checkArray(value, schema);
    }
}

} // namespace MCPContract
