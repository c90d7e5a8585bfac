#pragma once

// Bundle fixtures for the AppKit stand-in's tests.

#include "Platform/AppKit/PropertyList.h"
#include "Tests/Support/Files.h"

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace appkit {

// Names the rule in a failing expectation; gtest finds a printer in the namespace of its type.
inline void PrintTo(PropertyList::Refusal refusal, std::ostream* out) {
    static constexpr const char* names[] = {"none",   "tooLarge",    "notAList",  "encoding",
                                            "markup", "number",      "date",      "trailer",
                                            "object", "reference",   "cycle",     "keyNotText",
                                            "depth",  "valueBudget", "byteBudget"};
    *out << names[static_cast<std::size_t>(refusal)];
}

} // namespace appkit

namespace support::app_kit {

using appkit::PropertyList;

// What the reader makes of a list, as its tests see it: the value of one key, or the rule that
// refused the list.
using ListRead = std::variant<PropertyList::Value, PropertyList::Refusal>;

// The value of `key` in the list (the text "(no key)" when its dictionary lacks it), or the
// rule that refused the list.
inline ListRead readKey(std::string_view list, const std::string& key = "a") {
    auto outcome = PropertyList::read(list);
    if (!outcome.dictionary) {
        return outcome.refusal;
    }
    auto found = outcome.dictionary->find(key);
    return found == outcome.dictionary->end() ? PropertyList::Value(std::string("(no key)"))
                                              : found->second;
}

// The bytes that operator new has given the calling thread so far; the test binary replaces
// operator new (WorkspaceTests.cpp).
std::size_t bytesAllocatedByThisThread();

// <folder>/<name> with Contents/Info.plist naming `identifier` and `executable`, and, when
// `program` is given, a copy of that program as Contents/MacOS/<executable>.
inline std::string makeBundle(const std::string& folder, const std::string& name,
                              const std::string& identifier, const std::string& executable,
                              const std::string& program = "") {
    std::string bundle = folder + "/" + name;
    support::writeFile(
        bundle + "/Contents/Info.plist",
        support::propertyList(
            {{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", executable}}, false));
    if (!program.empty()) {
        std::filesystem::create_directories(bundle + "/Contents/MacOS");
        std::filesystem::copy_file(program, bundle + "/Contents/MacOS/" + executable);
    }
    return bundle;
}

} // namespace support::app_kit
