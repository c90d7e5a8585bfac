#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "WireFailure.h"

// The error of the token decoder: a string or number token that RFC 8259 does not allow.
// It is not a WireFailure; callers treat it like `invalid`.
class WireJSONTokenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The single JSON value of VelmoraMCP: parsed within a byte limit and a depth of 32,
// written as canonical text (compact, keys in byte order, "/" unescaped), compared
// structurally and digested as the SHA-256 of that text.
class WireJSON {
public:
    using Object = std::map<std::string, WireJSON, std::less<>>;
    using Array = std::vector<WireJSON>;
    enum class Kind { object, array, string, number, boolean, null };

    static constexpr int maxDepth = 32;

    WireJSON() noexcept : value_(nullptr) {}
    WireJSON(std::nullptr_t) noexcept : value_(nullptr) {}
    WireJSON(Object object) : value_(std::move(object)) {}
    WireJSON(Array array) : value_(std::move(array)) {}
    WireJSON(std::string text) : value_(std::move(text)) {}
    WireJSON(std::string_view text) : value_(std::string(text)) {}
    WireJSON(const char* text) : value_(std::string(text)) {}
    WireJSON(double number) noexcept : value_(number == 0 ? 0.0 : number) {}
    WireJSON(int number) noexcept : WireJSON(static_cast<double>(number)) {}
    WireJSON(std::int64_t number) noexcept : WireJSON(static_cast<double>(number)) {}
    template <typename T, typename = std::enable_if_t<std::is_same_v<T, bool>>>
    WireJSON(T flag) noexcept : value_(static_cast<bool>(flag)) {}

    // Builds an object from members; a later duplicate key replaces the earlier one.
    static WireJSON object(std::initializer_list<std::pair<const std::string, WireJSON>> members) {
        return WireJSON(Object(members));
    }
    static WireJSON array(std::initializer_list<WireJSON> elements) { return WireJSON(Array(elements)); }

    // The bounded parser. Throws WireFailure (limit, invalid) or WireJSONTokenError.
    static WireJSON parse(std::string_view bytes, std::int64_t limit);

    // Canonical text, UTF-8. Throws WireFailure::invalid for a non-finite number.
    std::string data() const;
    // Lower-case hexadecimal SHA-256 of data().
    std::string digest() const;

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    bool isObject() const noexcept { return kind() == Kind::object; }
    bool isArray() const noexcept { return kind() == Kind::array; }
    bool isString() const noexcept { return kind() == Kind::string; }
    bool isNumber() const noexcept { return kind() == Kind::number; }
    bool isBool() const noexcept { return kind() == Kind::boolean; }
    bool isNull() const noexcept { return kind() == Kind::null; }

    // The member under `key` when this is an object that has it, else null.
    const WireJSON* subscript(std::string_view key) const noexcept;
    const WireJSON* operator[](std::string_view key) const noexcept { return subscript(key); }
    const std::string* text() const noexcept { return std::get_if<std::string>(&value_); }
    const Object* fields() const noexcept { return std::get_if<Object>(&value_); }
    Object* fields() noexcept { return std::get_if<Object>(&value_); }
    std::optional<double> numeric() const noexcept;
    // Branching on the case: the payloads of array and bool.
    const Array* elements() const noexcept { return std::get_if<Array>(&value_); }
    std::optional<bool> flag() const noexcept;

    // The object's map when its keys lie within `allowed` and include `required`.
    const Object& exact(std::initializer_list<std::string_view> allowed,
                        std::initializer_list<std::string_view> required) const;
    // The text when it has 1 to `max` UTF-8 bytes and no scalar below U+0020.
    const std::string& boundedString(std::int64_t max) const;

    // The generic encode and decode: conversions to and from nlohmann::json.
    nlohmann::json toGeneric() const;
    static WireJSON fromGeneric(const nlohmann::json& value);

    friend bool operator==(const WireJSON& a, const WireJSON& b) noexcept;

private:
    std::variant<Object, Array, std::string, double, bool, std::nullptr_t> value_;
};
