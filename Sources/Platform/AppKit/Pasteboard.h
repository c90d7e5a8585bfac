#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/AppKit/URL.h"

namespace appkit {

// The legacy pasteboard type whose property list is a list of path texts.
inline constexpr const char* filenamesPboardType = "NSFilenamesPboardType";

// An in-process pasteboard: an ordered list of URL items plus property lists by type. URL items
// are held as their texts and parsed when they are read. Named pasteboards live in a
// process-wide registry; a Services call gets a private one. Safe to use from any thread.
class Pasteboard {
public:
    // Which URL items a read gives.
    enum class URLItems { fileURLsOnly, all };

    // The pasteboard of that name, made on first use; the same name gives the same pasteboard
    // for the life of the process.
    static std::shared_ptr<Pasteboard> pasteboardWithName(const std::string& name);

    // A new pasteboard that is in no registry.
    static std::shared_ptr<Pasteboard> withUniqueName();

    const std::string& name() const { return name_; }

    // Removes every item and property list; returns the new change count.
    long clearContents();

    // Appends one URL item per URL, all in one write.
    bool writeObjects(const std::vector<URL>& urls);

    // Appends one URL item per text, all in one write, unparsed; a text that is no URL counts
    // as no item when the items are read.
    bool writeURLTexts(const std::vector<std::string_view>& texts);

    // Calls `visit` with the text of each URL item in order, as written and in place, until it
    // returns false. The pasteboard is locked meanwhile: `visit` must not use it.
    void forEachURLText(const std::function<bool(std::string_view)>& visit) const;

    // The URL items in order, only the file URLs with URLItems::fileURLsOnly. None when the
    // pasteboard holds no URL item at all; an empty list when every item was skipped. The read
    // ends once the list holds `most` URLs, so that a caller that wants no more parses no more.
    std::optional<std::vector<URL>> readURLs(URLItems items, std::size_t most = SIZE_MAX) const;

    // A list of texts under a type, replacing what that type held. A read shares the list
    // rather than copying it; none when the type holds none.
    using PropertyList = std::shared_ptr<const std::vector<std::string>>;
    bool setPropertyList(std::vector<std::string> list, const std::string& type);
    PropertyList propertyListForType(const std::string& type) const;

    explicit Pasteboard(std::string name) : name_(std::move(name)) {}

private:
    const std::string name_;
    mutable std::mutex mutex_;
    long changeCount_ = 0;
    // The URL item texts back to back, and where each ends: one block however many there are.
    std::string urlTexts_;
    std::vector<std::size_t> urlTextEnds_;
    std::map<std::string, PropertyList> propertyLists_;
};

} // namespace appkit
