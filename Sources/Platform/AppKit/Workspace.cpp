#include "Platform/AppKit/Workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "Platform/AppKit/Bundle.h"
#include "Platform/Common/UniqueFD.h"

namespace appkit {
namespace {

// Launch errors are shown to users as one line, whatever the path holds.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

Error launchError(long code, const std::string& description) {
    return Error("NSCocoaErrorDomain", code, oneLine(description));
}

pid_t waitFor(pid_t pid) {
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(const char* path, char* const* argv, int statusPipe,
                            int descriptorLimit) {
    int error = 0;
    if (::setsid() < 0) {
        error = errno;
    }
    int null = error == 0 ? ::open("/dev/null", O_RDWR) : -1;
    if (error == 0 && null < 0) {
        error = errno;
    }
    for (int fd = 0; error == 0 && fd <= 2; ++fd) {
        if (::dup2(null, fd) < 0) {
            error = errno;
        }
    }
    if (error == 0) {
        if (null > 2) {
            ::close(null);
        }
        // Nothing of ours (lock files, sockets) may live on in the launched program; the
        // status pipe is already close-on-exec.
#ifdef CLOSE_RANGE_CLOEXEC
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
        {
            for (int fd = 3; fd < descriptorLimit; ++fd) {
                int flags = ::fcntl(fd, F_GETFD);
                if (flags >= 0) {
                    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
                }
            }
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) {
            ::sigaction(signal, &defaults, nullptr);
        }
        ::execv(path, argv);
        error = errno;
    }
    ssize_t ignored = ::write(statusPipe, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

// Forks and execs; the pid of the running program, or the error of the failed exec (then the
// child is already reaped).
pid_t spawn(const std::string& path, const std::vector<std::string>& arguments, int& error) {
    std::vector<std::string> texts;
    texts.push_back(path);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    rlimit limit{};
    int descriptorLimit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        descriptorLimit = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    platform::UniqueFD readEnd(ends[0]);
    platform::UniqueFD writeEnd(ends[1]);
    pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        return -1;
    }
    if (pid == 0) {
        execChild(path.c_str(), argv.data(), writeEnd.get(), descriptorLimit);
    }
    writeEnd.reset();
    // The pipe closes without data when exec succeeds; otherwise it carries the errno.
    int childError = 0;
    ssize_t count;
    do {
        count = ::read(readEnd.get(), &childError, sizeof childError);
    } while (count < 0 && errno == EINTR);
    if (count == static_cast<ssize_t>(sizeof childError)) {
        waitFor(pid);
        error = childError;
        return -1;
    }
    return pid;
}

// A launch that the system refused, in the POSIX domain.
Error cannotLaunch(const URL& applicationURL, int error) {
    Error failure =
        Error::posix(error, "The application " + applicationURL.path() + " cannot be launched");
    return Error(failure.domain(), failure.code(), oneLine(failure.description()));
}

using Report = std::function<void(std::optional<RunningApplication>, std::optional<Error>)>;

void launch(const URL& applicationURL, const Workspace::OpenConfiguration& configuration,
            const Report& completion) {
    std::optional<Bundle> bundle = Bundle::bundleWithURL(applicationURL);
    if (!bundle) {
        completion(std::nullopt, launchError(4, "The application " + applicationURL.path() +
                                                    " cannot be found."));
        return;
    }
    std::optional<URL> executable = bundle->executableURL();
    if (!executable) {
        completion(std::nullopt, launchError(259, "The application " + applicationURL.path() +
                                                      " names no executable."));
        return;
    }
    int error = 0;
    pid_t pid = spawn(executable->path(), configuration.arguments, error);
    if (pid < 0) {
        completion(std::nullopt, cannotLaunch(applicationURL, error));
        return;
    }
    completion(RunningApplication(pid, applicationURL, bundle->bundleIdentifier()), std::nullopt);
    waitFor(pid);
}

} // namespace

Workspace& Workspace::sharedWorkspace() {
    static Workspace workspace;
    return workspace;
}

void Workspace::openApplication(const URL& applicationURL, const OpenConfiguration& configuration,
                                CompletionHandler completionHandler) {
    // The completion runs exactly once; one that throws has nowhere to report to. It is
    // released once it has run, so what it holds does not wait for the program to exit. It is
    // shared with the launch's thread, so that it survives a thread that cannot be made.
    auto pending = std::make_shared<CompletionHandler>(std::move(completionHandler));
    Report completion = [pending](std::optional<RunningApplication> application,
                                  std::optional<Error> error) {
        CompletionHandler once = std::move(*pending);
        *pending = nullptr;
        if (!once) {
            return;
        }
        try {
            once(std::move(application), std::move(error));
        } catch (...) {
        }
    };
    try {
        std::thread([applicationURL, configuration, completion] {
            try {
                launch(applicationURL, configuration, completion);
            } catch (const std::exception& failure) {
                completion(std::nullopt, launchError(0, failure.what()));
            }
        }).detach();
    } catch (const std::system_error& failure) {
        // The program is started only on the launch's thread, which also reaps it, so nothing
        // runs yet. Without a thread the failure is reported here, as a refused fork is.
        completion(std::nullopt, cannotLaunch(applicationURL, failure.code().value()));
    }
}

} // namespace appkit
