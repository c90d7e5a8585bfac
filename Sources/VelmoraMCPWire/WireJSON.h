#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VelmoraMCPWire/WireFailure.h"

// The error of the token decoder: a string or number token that RFC 8259 does not allow.
// It is not a WireFailure; callers treat it like `invalid`.
class WireJSONTokenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WireJSON;

// The members of a JSON object: unique keys kept in ascending byte order in one flat array,
// so an object costs one allocation and its canonical text needs no sort. The interface is the
// subset of std::map that callers use.
class WireJSONObject {
public:
    using value_type = std::pair<std::string, WireJSON>;
    using Storage = std::vector<value_type>;
    using iterator = Storage::iterator;
    using const_iterator = Storage::const_iterator;

    WireJSONObject() = default;
    // Like std::map: of two equal keys, the first one stays.
    WireJSONObject(std::initializer_list<value_type> members);

    iterator begin() noexcept;
    iterator end() noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    std::size_t size() const noexcept;
    bool empty() const noexcept;

    iterator find(std::string_view key) noexcept;
    const_iterator find(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept;
    std::size_t count(std::string_view key) const noexcept;
    WireJSON& at(std::string_view key);
    const WireJSON& at(std::string_view key) const;
    // The member under `key`, inserted as null when missing.
    WireJSON& operator[](std::string_view key);
    // Inserts when the key is missing; an existing member stays.
    std::pair<iterator, bool> emplace(std::string key, WireJSON value);
    std::pair<iterator, bool> insert_or_assign(std::string key, WireJSON value);
    std::size_t erase(std::string_view key);
    iterator erase(const_iterator position);

    friend bool operator==(const WireJSONObject& a, const WireJSONObject& b) noexcept;

    // Takes members whose keys are already unique, in any order, and sorts them.
    static WireJSONObject fromUnique(Storage members);

private:
    iterator lowerBound(std::string_view key) noexcept;
    Storage members_;
};

// The single JSON value of VelmoraMCP: parsed within a byte limit and a depth of 32,
// written as canonical text (compact, keys in byte order, "/" unescaped), compared
// structurally and digested as the SHA-256 of that text.
class WireJSON {
public:
    using Object = WireJSONObject;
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

    // Builds an object from members; of two equal keys the first one stays.
    static WireJSON object(std::initializer_list<std::pair<std::string, WireJSON>> members) {
        return WireJSON(Object(members));
    }
    static WireJSON array(std::initializer_list<WireJSON> elements) {
        return WireJSON(Array(elements));
    }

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

    // The generic decode, from nlohmann::json. The generic encode is the canonical text:
    // nlohmann::json::parse(value.data()).
    // No program calls it: it is kept for the interface, and tests build values with it.
    static WireJSON fromGeneric(const nlohmann::json& value);

    friend bool operator==(const WireJSON& a, const WireJSON& b) noexcept;

private:
    std::variant<Object, Array, std::string, double, bool, std::nullptr_t> value_;
};

// Out of line: these need WireJSON complete.
inline WireJSONObject::iterator WireJSONObject::begin() noexcept {
    return members_.begin();
}
inline WireJSONObject::iterator WireJSONObject::end() noexcept {
    return members_.end();
}
inline WireJSONObject::const_iterator WireJSONObject::begin() const noexcept {
    return members_.begin();
}
inline WireJSONObject::const_iterator WireJSONObject::end() const noexcept {
    return members_.end();
}
inline std::size_t WireJSONObject::size() const noexcept {
    return members_.size();
}
inline bool WireJSONObject::empty() const noexcept {
    return members_.empty();
}
inline bool WireJSONObject::contains(std::string_view key) const noexcept {
    return find(key) != end();
}
inline std::size_t WireJSONObject::count(std::string_view key) const noexcept {
    return contains(key) ? 1 : 0;
}
inline WireJSONObject::iterator WireJSONObject::erase(const_iterator position) {
    return members_.erase(position);
}
inline WireJSONObject::WireJSONObject(std::initializer_list<value_type> members) {
    members_.reserve(members.size());
    for (const auto& member : members)
        emplace(member.first, member.second);
}

// Byte order of keys; the first byte decides most comparisons without a call to memcmp.
inline bool wireKeyLess(std::string_view a, std::string_view b) noexcept {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
}

inline WireJSONObject::iterator WireJSONObject::lowerBound(std::string_view key) noexcept {
    return std::lower_bound(
        members_.begin(), members_.end(), key,
        [](const value_type& member, std::string_view k) { return wireKeyLess(member.first, k); });
}

inline WireJSONObject::iterator WireJSONObject::find(std::string_view key) noexcept {
    auto found = lowerBound(key);
    return found != members_.end() && found->first == key ? found : members_.end();
}

inline WireJSONObject::const_iterator WireJSONObject::find(std::string_view key) const noexcept {
    return const_cast<WireJSONObject*>(this)->find(key);
}

inline WireJSON& WireJSONObject::at(std::string_view key) {
    auto found = find(key);
    if (found == end())
        throw std::out_of_range("no member under the key");
    return found->second;
}

inline const WireJSON& WireJSONObject::at(std::string_view key) const {
    return const_cast<WireJSONObject*>(this)->at(key);
}

inline WireJSON& WireJSONObject::operator[](std::string_view key) {
    auto found = lowerBound(key);
    if (found == members_.end() || found->first != key) {
        found = members_.emplace(found, std::string(key), WireJSON());
    }
    return found->second;
}

inline std::pair<WireJSONObject::iterator, bool> WireJSONObject::emplace(std::string key,
                                                                         WireJSON value) {
    auto found = lowerBound(key);
    if (found != members_.end() && found->first == key)
        return {found, false};
    return {members_.emplace(found, std::move(key), std::move(value)), true};
}

inline std::pair<WireJSONObject::iterator, bool> WireJSONObject::insert_or_assign(std::string key,
                                                                                  WireJSON value) {
    auto found = lowerBound(key);
    if (found != members_.end() && found->first == key) {
        found->second = std::move(value);
        return {found, false};
    }
    return {members_.emplace(found, std::move(key), std::move(value)), true};
}

inline std::size_t WireJSONObject::erase(std::string_view key) {
    auto found = find(key);
    if (found == members_.end())
        return 0;
    members_.erase(found);
    return 1;
}

inline bool operator==(const WireJSONObject& a, const WireJSONObject& b) noexcept {
    return a.members_ == b.members_;
}

inline WireJSONObject WireJSONObject::fromUnique(Storage members) {
    auto less = [](const value_type& a, const value_type& b) {
        return wireKeyLess(a.first, b.first);
    };
    if (!std::is_sorted(members.begin(), members.end(), less))
        std::sort(members.begin(), members.end(), less);
    WireJSONObject result;
    result.members_ = std::move(members);
    return result;
}
