/*
 * Implements the pasteboard: a registry of named pasteboards guarded by its own static mutex, and
 * per-pasteboard state guarded by mutex_. URL items are appended as texts to one string, with a
 * vector of end offsets. forEachURLText slices the items back out of that string, and readURLs
 * parses each slice only when it is read. Property lists are held by shared pointer, so a read
 * hands out the stored list.
 */
#include "Platform/AppKit/Pasteboard.h"

#include <algorithm>
#include <atomic>
#include <numeric>

namespace appkit {
namespace {

// A file URL's text begins with its scheme, in any case; no other text parses as one.
bool mayBeFileURL(std::string_view text) {
    constexpr std::string_view scheme = "file:";
    return text.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), text.begin(), [](char expected, char actual) {
               return expected == (actual >= 'A' && actual <= 'Z' ? actual - 'A' + 'a' : actual);
           });
}

} // namespace

std::shared_ptr<Pasteboard> Pasteboard::pasteboardWithName(const std::string& name) {
    static std::mutex registryMutex;
    // Named pasteboards outlive their users, as the platform's pasteboard server keeps them.
    static auto* registry = new std::map<std::string, std::shared_ptr<Pasteboard>>();
    std::lock_guard lock(registryMutex);
    // operator[] inserts an empty pointer the first time a name is seen, and the check below fills
    // it, so each name maps to one pasteboard.
    auto& entry = (*registry)[name];
    if (!entry) {
        entry = std::make_shared<Pasteboard>(name);
    }
    return entry;
}

std::shared_ptr<Pasteboard> Pasteboard::withUniqueName() {
    static std::atomic<unsigned long> counter{0};
    // The counter is atomic, so concurrent callers get distinct numbers; the pre-increment makes
    // the first one 1.
    return std::make_shared<Pasteboard>("Velmora.Private." + std::to_string(++counter));
}

long Pasteboard::clearContents() {
    std::lock_guard lock(mutex_);
    urlTexts_.clear();
    urlTextEnds_.clear();
    propertyLists_.clear();
    // The change count rises only here, so the first clear returns 1.
    return ++changeCount_;
}

bool Pasteboard::writeObjects(const std::vector<URL>& urls) {
    std::lock_guard lock(mutex_);
    for (const URL& url : urls) {
        urlTexts_ += url.absoluteString();
        // Records where the item just appended ends: writing "a" then "bc" leaves the text "abc"
        // and the ends [1, 3].
        urlTextEnds_.push_back(urlTexts_.size());
    }
    return true;
}

bool Pasteboard::writeURLTexts(const std::vector<std::string_view>& texts) {
    std::lock_guard lock(mutex_);
    // Reserves the total length once, starting from the current size, so the appends below never
    // regrow the block.
    urlTexts_.reserve(std::accumulate(
        texts.begin(), texts.end(), urlTexts_.size(),
        [](std::size_t size, std::string_view text) { return size + text.size(); }));
    urlTextEnds_.reserve(urlTextEnds_.size() + texts.size());
    for (std::string_view text : texts) {
        urlTexts_ += text;
        urlTextEnds_.push_back(urlTexts_.size());
    }
    return true;
}

void Pasteboard::forEachURLText(const std::function<bool(std::string_view)>& visit) const {
    std::lock_guard lock(mutex_);
    std::size_t start = 0;
    for (std::size_t end : urlTextEnds_) {
        // Each item runs from the previous end to its own: with ends [1, 3] the items are "a" and
        // "bc". The views point into urlTexts_ and hold only while the lock is held.
        if (!visit(std::string_view(urlTexts_).substr(start, end - start))) {
            return;
        }
        start = end;
    }
}

std::optional<std::vector<URL>> Pasteboard::readURLs(URLItems items, std::size_t most) const {
    std::optional<std::vector<URL>> result;
    forEachURLText([&](std::string_view text) {
        // Once there is a list, a text that cannot be a file URL changes nothing, so it is not
        // parsed.
        if (result && items == URLItems::fileURLsOnly && !mayBeFileURL(text)) {
            return true;
        }
        std::optional<URL> url = URL::fromString(std::string(text));
        // Text that does not parse counts as no item; if every item fails, the result stays none.
        if (!url) {
            return true;
        }
        if (!result) {
            // The first parsable item creates the list even when it is then skipped as a non-file
            // URL, which is how "every item skipped" gives an empty list rather than none.
            result.emplace();
        }
        if (items == URLItems::all || url->isFileURL()) {
            result->push_back(std::move(*url));
        }
        // With most = 1 the walk stops after the first kept URL. With most = 0 it stops at the
        // first parsable item, leaving an empty list.
        return result->size() < most;
    });
    return result;
}

bool Pasteboard::setPropertyList(std::vector<std::string> list, const std::string& type) {
    std::lock_guard lock(mutex_);
    // Replacing the pointer leaves any list a reader already holds untouched.
    propertyLists_.insert_or_assign(
        type, std::make_shared<const std::vector<std::string>>(std::move(list)));
    return true;
}

Pasteboard::PropertyList Pasteboard::propertyListForType(const std::string& type) const {
    std::lock_guard lock(mutex_);
    auto found = propertyLists_.find(type);
    return found == propertyLists_.end() ? nullptr : found->second;
}

} // namespace appkit
