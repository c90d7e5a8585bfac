#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/AppKit/URL.h"

namespace appkit {

// A bundle folder and its information dictionary, read once from Contents/Info.plist (XML or
// binary property list), when that is a regular file of at most 2,000,000 bytes. A bundle
// without a readable dictionary has an empty one.
class Bundle {
public:
    // One value of a property list.
    class InfoValue {
    public:
        using Array = std::vector<InfoValue>;
        using Dictionary = std::map<std::string, InfoValue>;
        // Seconds since 2001-01-01 00:00:00 UTC.
        struct Date {
            double seconds = 0;
            bool operator==(const Date&) const = default;
        };
        using Data = std::vector<std::uint8_t>;
        using Storage =
            std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Dictionary>;

        InfoValue(Storage value) : value_(std::move(value)) {}

        // The value when it is of the asked kind, else null.
        template <typename T> const T* get() const { return std::get_if<T>(&value_); }
        const std::string* string() const { return get<std::string>(); }

        bool operator==(const InfoValue& other) const { return value_ == other.value_; }

    private:
        Storage value_;
    };
    using InfoDictionary = InfoValue::Dictionary;

    // The bundle at a folder; none when the URL names no existing folder. When `keys` is not
    // empty, its dictionary holds only those keys: the rest is read and checked, not kept.
    static std::optional<Bundle> bundleWithURL(const URL& url,
                                               const std::vector<std::string>& keys = {});

    // The bundle of the running program, found from /proc/self/exe: <B>/Contents/MacOS/<exe>
    // gives B, any other place the executable's folder. Read once.
    static const Bundle& mainBundle();

    const URL& bundleURL() const { return url_; }
    const InfoDictionary& infoDictionary() const { return info_; }
    const InfoValue* objectForInfoDictionaryKey(const std::string& key) const;

    // CFBundleIdentifier, when it is a text.
    std::optional<std::string> bundleIdentifier() const;

    // Contents/MacOS/<CFBundleExecutable>; none when that key is no plain file name.
    std::optional<URL> executableURL() const;

    // Reads property-list bytes (XML or binary, at most 2,000,000) with PropertyList; none
    // unless the top level is a dictionary and the list keeps within the reader's limits.
    static std::optional<InfoDictionary>
    parseInfoDictionary(std::string_view bytes, const std::vector<std::string>& keys = {});

private:
    Bundle(URL url, InfoDictionary info) : url_(std::move(url)), info_(std::move(info)) {}

    URL url_;
    InfoDictionary info_;
};

} // namespace appkit
