#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/Error.h"
#include "Platform/AppKit/RunningApplication.h"
#include "Platform/AppKit/URL.h"

namespace appkit {

// Launches application bundles.
class Workspace {
public:
    // How an application is opened. `activates` and `createsNewApplicationInstance` are kept as
    // given; every launch starts a new process.
    struct OpenConfiguration {
        bool activates = true;
        bool createsNewApplicationInstance = false;
        std::vector<std::string> arguments;
    };

    // Called once per launch, on a thread of the workspace (never the main thread): either the
    // running application (pid, bundle URL) or an error with a one-line description. When no
    // thread can be made for the launch, it is called with that error on the caller's thread,
    // before openApplication returns.
    using CompletionHandler =
        std::function<void(std::optional<RunningApplication>, std::optional<Error>)>;

    static Workspace& sharedWorkspace();

    // Starts <application>/Contents/MacOS/<CFBundleExecutable> with the configured arguments,
    // without a shell, in a session of its own, with standard input and output on /dev/null
    // and no other descriptor inherited. Returns at once and never throws a failure of the
    // launch. A program that cannot be executed is reported through the completion and leaves
    // no process behind; a launched process is reaped when it ends.
    void openApplication(const URL& applicationURL, const OpenConfiguration& configuration,
                         CompletionHandler completionHandler);

private:
    Workspace() = default;
};

} // namespace appkit
