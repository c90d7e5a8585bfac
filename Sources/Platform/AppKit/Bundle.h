#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AppKit/PropertyList.h"
#include "Platform/AppKit/URL.h"

namespace appkit {

// A bundle folder and its information dictionary, read once from Contents/Info.plist (XML or
// binary property list), when that is a regular file of at most 2,000,000 bytes. A bundle
// without a readable dictionary has an empty one.
class Bundle {
public:
    // The values of its information dictionary, as the property-list reader makes them.
    using InfoValue = PropertyList::Value;
    using InfoDictionary = PropertyList::Dictionary;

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

    // Reads property-list bytes with PropertyList, which checks them all: none unless they are
    // a list (XML or binary, at most 2,000,000 bytes) whose top level is a dictionary and which
    // keeps within the reader's limits.
    static std::optional<InfoDictionary>
    parseInfoDictionary(std::string_view bytes, const std::vector<std::string>& keys = {});

private:
    Bundle(URL url, InfoDictionary info) : url_(std::move(url)), info_(std::move(info)) {}

    URL url_;
    InfoDictionary info_;
};

} // namespace appkit
