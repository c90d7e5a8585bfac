#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/URL.h"

namespace appkit {

// A process that runs the executable of an application bundle: its pid, its bundle folder and
// that bundle's identifier.
class RunningApplication {
public:
    RunningApplication(pid_t pid, std::optional<URL> bundleURL,
                       std::optional<std::string> bundleIdentifier)
        : pid_(pid), bundleURL_(std::move(bundleURL)),
          bundleIdentifier_(std::move(bundleIdentifier)) {}

    // Every process whose running image lies at <B>/Contents/MacOS/<file>, where bundle B
    // declares `bundleIdentifier` as its CFBundleIdentifier; found by scanning /proc/*/exe.
    // Processes that the current user may not examine are not seen, nor are those of a bundle
    // without a readable Info.plist; a failed allocation while one is read is thrown
    // (std::bad_alloc).
    static std::vector<RunningApplication>
    runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier);
    // For tests: the same over the entries of `processes`, a folder that lists processes as
    // /proc does (entries named by their pid, each holding `exe`), so that a test sees only the
    // processes it started.
    static std::vector<RunningApplication>
    runningApplicationsForTesting(const std::string& bundleIdentifier,
                                  const std::string& processes);

    pid_t processIdentifier() const { return pid_; }
    const std::optional<URL>& bundleURL() const { return bundleURL_; }
    const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }

private:
    pid_t pid_;
    std::optional<URL> bundleURL_;
    std::optional<std::string> bundleIdentifier_;
};

} // namespace appkit
