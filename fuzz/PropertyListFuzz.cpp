// Reads arbitrary bytes as a property list. Whatever reads must keep the reader's promises:
// no deeper nesting than allowed and no more values than the budget; the fuzzer's own time-out
// and memory limit catch a stall or a balloon.

#include "Platform/AppKit/PropertyList.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

using appkit::PropertyList;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto info =
        PropertyList::readDictionary(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!info) {
        return 0;
    }
    PropertyList::Value top(std::move(*info));
    std::vector<std::pair<const PropertyList::Value*, std::size_t>> pending{{&top, 1}};
    std::size_t values = 0;
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        ++values;
        if (const auto* items = value->get<PropertyList::Value::Array>()) {
            for (const auto& item : *items) {
                pending.emplace_back(&item, depth + 1);
            }
        } else if (const auto* entries = value->get<PropertyList::Value::Dictionary>()) {
            for (const auto& entry : *entries) {
                pending.emplace_back(&entry.second, depth + 1);
            }
        } else {
            continue;
        }
        if (depth > PropertyList::maximumDepth) {
            std::abort();
        }
    }
    if (values > PropertyList::valueBudget) {
        std::abort();
    }
    return 0;
}
