#include "Platform/AppKit/Pasteboard.h"

#include <atomic>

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
    urls_.clear();
    propertyLists_.clear();
    return ++changeCount_;
}

bool Pasteboard::writeObjects(const std::vector<URL>& urls) {
    std::lock_guard lock(mutex_);
    urls_.insert(urls_.end(), urls.begin(), urls.end());
    return true;
}

std::optional<std::vector<URL>> Pasteboard::readURLs(URLItems items) const {
    std::lock_guard lock(mutex_);
    if (urls_.empty()) {
        return std::nullopt;
    }
    std::vector<URL> result;
    for (const URL& url : urls_) {
        if (items == URLItems::all || url.isFileURL()) {
            result.push_back(url);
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
