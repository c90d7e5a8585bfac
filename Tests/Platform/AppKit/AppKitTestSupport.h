#pragma once

// Bundle fixtures for the AppKit stand-in's tests.

#include "Tests/Support/Files.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace support::app_kit {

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
