#include "Platform/AppKit/RunningApplication.h"

#include <dirent.h>

#include <cstdlib>
#include <map>
#include <memory>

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

std::optional<Bundle> bundleAt(const std::string& folder) {
    try {
        return Bundle::bundleWithURL(URL::fileURLWithPath(folder));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

std::vector<RunningApplication>
RunningApplication::runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> found;
    std::unique_ptr<DIR, DirectoryClose> proc(::opendir("/proc"));
    if (!proc) {
        return found;
    }
    // Many processes share a bundle; read each Info.plist once per scan.
    std::map<std::string, std::optional<Bundle>> bundles;
    while (dirent* entry = ::readdir(proc.get())) {
        if (!isProcessNumber(entry->d_name)) {
            continue;
        }
        auto executable = readSymbolicLink(std::string("/proc/") + entry->d_name + "/exe");
        if (!executable || executable->empty() || executable->front() != '/') {
            continue;
        }
        auto folder = bundleFolderOf(*executable);
        if (!folder) {
            continue;
        }
        auto cached = bundles.find(*folder);
        if (cached == bundles.end()) {
            cached = bundles.emplace(*folder, bundleAt(*folder)).first;
        }
        const std::optional<Bundle>& bundle = cached->second;
        if (bundle && bundle->bundleIdentifier() == bundleIdentifier) {
            found.emplace_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)),
                               bundle->bundleURL(), bundleIdentifier);
        }
    }
    return found;
}

} // namespace appkit
