#include "Platform/AppKit/RunningApplication.h"

#include <dirent.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <new>

#include "Platform/AppKit/Bundle.h"
#include "Platform/AppKit/FileSystem.h"

namespace appkit {
namespace {

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

bool isProcessNumber(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

// The bundle folder B of an executable at <B>/Contents/MacOS/<file>, else none.
std::optional<std::string> bundleFolderOf(const std::string& executable) {
    static const std::string inner = "/Contents/MacOS";
    size_t slash = executable.rfind('/');
    if (slash == std::string::npos || slash < inner.size() ||
        executable.compare(slash - inner.size(), inner.size(), inner) != 0) {
        return std::nullopt;
    }
    std::string folder = executable.substr(0, slash - inner.size());
    return folder.empty() ? "/" : folder;
}

// Whether the bundle at `folder` declares `bundleIdentifier`. Of its Info.plist only the
// identifier is kept. A failed allocation is no answer: taken as "no bundle", it would let a
// running copy go unseen.
bool declares(const std::string& folder, const std::string& bundleIdentifier) {
    try {
        static const std::vector<std::string> identifierOnly = {"CFBundleIdentifier"};
        std::optional<Bundle> bundle =
            Bundle::bundleWithURL(URL::fileURLWithPath(folder), identifierOnly);
        return bundle && bundle->bundleIdentifier() == bundleIdentifier;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::vector<RunningApplication>
RunningApplication::runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier) {
    return runningApplicationsForTesting(bundleIdentifier, "/proc");
}

std::vector<RunningApplication>
RunningApplication::runningApplicationsForTesting(const std::string& bundleIdentifier,
                                                  const std::string& processes) {
    std::vector<RunningApplication> found;
    std::unique_ptr<DIR, DirectoryClose> proc(::opendir(processes.c_str()));
    if (!proc) {
        return found;
    }
    // Many processes share a bundle; read each Info.plist once per scan and keep only whether
    // it matches.
    std::map<std::string, bool> matches;
    while (dirent* entry = ::readdir(proc.get())) {
        if (!isProcessNumber(entry->d_name)) {
            continue;
        }
        auto executable = readSymbolicLink(processes + "/" + entry->d_name + "/exe");
        if (!executable || executable->empty() || executable->front() != '/') {
            continue;
        }
        auto folder = bundleFolderOf(*executable);
        if (!folder) {
            continue;
        }
        auto cached = matches.find(*folder);
        if (cached == matches.end()) {
            cached = matches.emplace(*folder, declares(*folder, bundleIdentifier)).first;
        }
        if (cached->second) {
            found.emplace_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)),
                               URL::fileURLWithPath(*folder), bundleIdentifier);
        }
    }
    return found;
}

} // namespace appkit
