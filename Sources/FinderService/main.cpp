// VelmoraFinderService: the executable of the Finder Services add-on.
//
//   VelmoraFinderService                                         normal use
//   VelmoraFinderService --verify-provider <root> <format> <file>...  self-test
//   VelmoraFinderService --verify-live-provider <root> <service name>  live test
//
// Any other command line runs normal use. Exit statuses: 0 (retired, or the self-test saw its
// marker), 1 (the provider could not start, or the self-test call failed), 2 (the self-test's
// marker did not appear within 70 s).
#include "FinderService/Provider.h"
#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/FileManager.h"
#include "Platform/AppKit/Pasteboard.h"
#include "Platform/AppKit/RunLoop.h"
#include "Platform/AppKit/Timer.h"
#include "Platform/AppKit/UUID.h"
#include "Platform/Common/StandardStreams.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr std::chrono::duration<double> selfTestWait{70.0};
constexpr double selfTestInterval = 0.1;

// Ends at once, like the application's terminate: a launch completion may still be running.
[[noreturn]] void end(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// Every byte of the text goes out, a U+0000 inside it included.
[[noreturn]] void fail(const std::string& text, int status) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    end(status);
}

// A relative path counts from the current folder; the empty one names that folder.
appkit::URL fileURL(const std::string& path) {
    return appkit::URL::fileURLWithPath(path.empty() ? "." : path);
}

// Feeds the files through the provider once, then waits for the main application's marker.
void startSelfTest(Provider& provider, const std::vector<std::string>& args) {
    auto pasteboard = appkit::Pasteboard::pasteboardWithName("Velmora.FinderVerification." +
                                                             appkit::UUID().uuidString());
    pasteboard->clearContents();
    std::vector<appkit::URL> files;
    for (std::size_t index = 4; index < args.size(); ++index) {
        // An empty argument names the current folder, as any relative path counts from it.
        files.push_back(fileURL(args[index]));
    }
    pasteboard->writeObjects(files);
    std::optional<std::string> error;
    provider.convert(*pasteboard, args[3], &error);
    pasteboard->clearContents();
    if (error) {
        fail(*error, 1);
    }
    appkit::Date deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<appkit::Date::duration>(selfTestWait);
    std::string marker = provider.root().appendingPathComponent("packaged-inbox.json").path();
    appkit::Timer::scheduledTimer(
        selfTestInterval, appkit::Timer::Repeats::repeating, [marker, deadline](appkit::Timer&) {
            if (appkit::FileManager::defaultManager().fileExistsAtPath(marker)) {
                end(0);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                fail("Packaged provider timed out.", 2);
            }
        });
}

} // namespace

int main(int argc, char** argv) {
    // A refusal written to a standard error nobody reads fails with EPIPE instead of ending the
    // process; the main application is launched with every signal at its default.
    std::signal(SIGPIPE, SIG_IGN);
    // Before anything is opened: otherwise provider.lock could become standard error, and a
    // refusal would be written into it. A slot left closed ends the program for that reason.
    if (int failure = platform::openClosedStandardStreams().failure; failure != 0) {
        fail("The file \"/dev/null\" cannot be opened: " + std::string(std::strerror(failure)), 1);
    }
    appkit::Application& application = appkit::Application::sharedApplication();
    application.setActivationPolicy(appkit::Application::ActivationPolicy::accessory);
    std::vector<std::string> args(argv, argv + argc);
    bool verification = args.size() >= 5 && args[1] == "--verify-provider";
    bool liveVerification = args.size() >= 4 && args[1] == "--verify-live-provider";

    // Held here rather than in a static, so that exit() never destroys it while a launch
    // completion may still use it.
    std::shared_ptr<Provider> provider;
    try {
        provider = verification       ? Provider::create(fileURL(args[2]), Provider::Mode::selfTest)
                   : liveVerification ? Provider::create(fileURL(args[2]), Provider::Mode::liveTest)
                                      : Provider::create(FinderConversion::stateRoot());
    } catch (const std::exception& error) {
        fail(error.what(), 1);
    }
    try {
        application.setServicesProvider(provider);
        if (liveVerification) {
            appkit::registerServicesProvider(provider, args[3]);
        }
    } catch (const std::exception& error) {
        // Without the bus no Services call can ever arrive; the self-test's own delivery is an
        // in-process call and needs none.
        if (!verification) {
            fail(error.what(), 1);
        }
    }
    if (verification) {
        try {
            startSelfTest(*provider, args);
        } catch (const std::exception& error) {
            fail(error.what(), 1);
        }
    }
    application.run();
    return 0;
}
