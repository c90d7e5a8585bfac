// Holds a lock the way a provider process does, until told to stop by the end of its input.
//   FinderLifetimeHolder provider <root> <executable> [--never-retire]
//     takes a provider lifetime, beats every 0.2 s and exits 0 once it should retire
//   FinderLifetimeHolder beats <root> <executable> <count>
//     takes a provider lifetime, writes `count` heartbeats back to back and exits 0
//   FinderLifetimeHolder lifecycle <root>
//     holds lifecycle.lock
// Prints "ready" once the lock is held; a refusal goes to standard error with status 1.
#include "FinderService/FinderProviderLifetime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Waits up to `milliseconds` for input; true once standard input has ended.
bool inputEnded(int milliseconds) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, milliseconds) <= 0) {
        return false;
    }
    char byte;
    return ::read(STDIN_FILENO, &byte, 1) <= 0;
}

void announce() {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

int runProvider(const std::string& root, const std::string& executable, bool neverRetire) {
    FinderProviderLifetime lifetime(appkit::URL::fileURLWithPath(root),
                                    appkit::URL::fileURLWithPath(executable), "test-payload");
    announce();
    auto lastBeat = std::chrono::steady_clock::now();
    while (!inputEnded(50)) {
        if (std::chrono::steady_clock::now() - lastBeat >= std::chrono::milliseconds(200)) {
            lifetime.heartbeat();
            lastBeat = std::chrono::steady_clock::now();
        }
        if (!neverRetire && lifetime.shouldRetire()) {
            return 0;
        }
    }
    return 3;
}

int runBeats(const std::string& root, const std::string& executable, long count) {
    FinderProviderLifetime lifetime(appkit::URL::fileURLWithPath(root),
                                    appkit::URL::fileURLWithPath(executable), "test-payload");
    announce();
    for (long beat = 0; beat < count; ++beat) {
        lifetime.heartbeat();
    }
    return 0;
}

int runLifecycle(const std::string& root) {
    return FinderConversion::withLock(appkit::URL::fileURLWithPath(root), [] {
        announce();
        while (!inputEnded(1000)) {
        }
        return 0;
    });
}

} // namespace

int main(int argc, char** argv) {
    try {
        std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "provider" && argc >= 4) {
            return runProvider(argv[2], argv[3],
                               argc > 4 && std::strcmp(argv[4], "--never-retire") == 0);
        }
        if (mode == "beats" && argc >= 5) {
            return runBeats(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
        }
        if (mode == "lifecycle" && argc >= 3) {
            return runLifecycle(argv[2]);
        }
        std::fputs("usage: FinderLifetimeHolder provider|beats|lifecycle <root> ...\n", stderr);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
