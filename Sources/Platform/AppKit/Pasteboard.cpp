#include "Platform/AppKit/Pasteboard.h"

#include <algorithm>
#include <atomic>
#include <iterator>

namespace appkit {

std::shared_ptr<Pasteboard> Pasteboard::pasteboardWithName(const std::string& name) {
    static std::mutex registryMutex;
    // Named pasteboards outlive their users, as the platform's pasteboard server keeps them.
    static auto* registry = new std::map<std::string, std::shared_ptr<Pasteboard>>();
    std::lock_guard lock(registryMutex);
    auto& entry = (*registry)[name];
    if (!entry) {
        entry = std::make_shared<Pasteboard>(name);
    }
    return entry;
}

std::shared_ptr<Pasteboard> Pasteboard::withUniqueName() {
    static std::atomic<unsigned long> counter{0};
    return std::make_shared<Pasteboard>("Velmora.Private." + std::to_string(++counter));
}

long Pasteboard::clearContents() {
    std::lock_guard lock(mutex_);
    urlTexts_.clear();
    propertyLists_.clear();
    return ++changeCount_;
}

bool Pasteboard::writeObjects(const std::vector<URL>& urls) {
    std::lock_guard lock(mutex_);
    for (const URL& url : urls) {
        urlTexts_.push_back(url.absoluteString());
    }
    return true;
}

bool Pasteboard::writeURLTexts(std::vector<std::string> texts) {
    std::lock_guard lock(mutex_);
    urlTexts_.insert(urlTexts_.end(), std::make_move_iterator(texts.begin()),
                     std::make_move_iterator(texts.end()));
    return true;
}

std::vector<std::string> Pasteboard::urlTexts() const {
    std::lock_guard lock(mutex_);
    return urlTexts_;
}

std::size_t Pasteboard::longestURLText() const {
    std::lock_guard lock(mutex_);
    std::size_t longest = 0;
    for (const std::string& text : urlTexts_) {
        longest = std::max(longest, text.size());
    }
    return longest;
}

std::optional<std::vector<URL>> Pasteboard::readURLs(URLItems items) const {
    std::lock_guard lock(mutex_);
    std::optional<std::vector<URL>> result;
    for (const std::string& text : urlTexts_) {
        std::optional<URL> url = URL::fromString(text);
        if (!url) {
            continue;
        }
        if (!result) {
            result.emplace();
        }
        if (items == URLItems::all || url->isFileURL()) {
            result->push_back(std::move(*url));
        }
    }
    return result;
}

bool Pasteboard::setPropertyList(const std::vector<std::string>& list, const std::string& type) {
    std::lock_guard lock(mutex_);
    propertyLists_.insert_or_assign(type, list);
    return true;
}

std::optional<std::vector<std::string>>
Pasteboard::propertyListForType(const std::string& type) const {
    std::lock_guard lock(mutex_);
    auto found = propertyLists_.find(type);
    if (found == propertyLists_.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace appkit
