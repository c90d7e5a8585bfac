/*
 * Starts a test's program with posix_spawn and puts each standard stream where its Stream says. It
 * merges the given environment over this process's own and resets every signal in the child. It
 * then lets the test write lines to the child's input pipe, read lines from its output pipe
 * against a deadline, and collect its exit status. The constructor keeps only this process's end
 * of each pipe it made. reap is the one place that records the status, wait status and peak memory
 * and sets pid_ to -1, so the waits and the destructor never wait for a reaped child again.
 */
#include "Tests/Support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace support {
namespace {

// Waits up to `milliseconds` for bytes on `fd` and appends them; false at its end or when none
// came.
bool fill(int fd, std::string& into, int milliseconds) {
    // A negative descriptor reads as nothing rather than being polled.
    if (fd < 0) {
        return false;
    }
    pollfd entry{fd, POLLIN, 0};
    // A timeout gives 0 and an error or interruption gives -1; both count as no bytes. At the
    // pipe's end poll reports 1 and the read below gives 0.
    if (::poll(&entry, 1, milliseconds) != 1) {
        return false;
    }
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
        return false;
    }
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// A zero timeout makes each poll only a check, so this returns what the pipe holds now; a running
// child may still add more.
std::string drainNow(int fd) {
    std::string text;
    while (fill(fd, text, 0)) {
    }
    return text;
}

// The pointers point into `texts`, which must outlive the result and not be resized; the final
// null ends the vector as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Sets up standard descriptor `target` of the child from `stream`; a pipe's ends are made in
// `made`.
void attach(posix_spawn_file_actions_t& actions, int target, const Stream& stream,
            std::optional<Pipe>& made) {
    switch (stream.kind) {
    case Stream::Kind::pipe:
        made.emplace();
        // The child gets the pipe's read end as its input and the write end as its output or
        // error.
        posix_spawn_file_actions_adddup2(
            &actions, target == STDIN_FILENO ? made->read.get() : made->write.get(), target);
        break;
    case Stream::Kind::null:
        // /dev/null is opened read-only for input and write-only for the output streams.
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                         target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        break;
    case Stream::Kind::descriptor:
        // The descriptor stays open in this process as well.
        posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
        break;
    case Stream::Kind::file:
        posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
    }
}

} // namespace

int exitStatus(int waitStatus) {
    // Example: exit(3) gives 3, and death by SIGKILL (9) gives 137, as a shell reports it.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

std::string preloadingSanitizerOptions() {
    // A sanitized program wants its runtime first among its libraries; a preloaded one comes
    // ahead of it.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // Example: ASAN_OPTIONS "detect_leaks=0" gives "detect_leaks=0:verify_asan_link_order=0".
    return std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0";
}

std::vector<std::string> descriptorLimit(const std::filesystem::path& library, int limit) {
    return {"LD_PRELOAD=" + library.string(), "VELMORA_DESCRIPTOR_LIMIT=" + std::to_string(limit),
            "ASAN_OPTIONS=" + preloadingSanitizerOptions()};
}

ChildProcess::ChildProcess(const Launch& launch) : ending_(launch.ending) {
    std::optional<Pipe> in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    attach(actions, STDIN_FILENO, launch.input, in);
    attach(actions, STDOUT_FILENO, launch.output, out);
    attach(actions, STDERR_FILENO, launch.error, err);
    // File actions run in order, so a listed descriptor is closed even when a stream was attached
    // to it above.
    for (int fd : launch.closed) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    if (launch.folder) {
        // The chdir runs after the opens above, so a relative Stream::file path is taken from this
        // process's folder, not from launch.folder.
        posix_spawn_file_actions_addchdir_np(&actions, launch.folder->c_str());
    }

    std::vector<std::string> env = launch.environment;
    if (launch.home) {
        env.push_back("HOME=" + launch.home->string());
    }
    // Only the given entries are checked, so an inherited entry is dropped when a given one has
    // its name, and inherited entries follow the given ones.
    const std::size_t given = env.size();
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Example: "PATH=/usr/bin" gives "PATH=". The trailing '=' keeps a given "PATHS=x" from
        // replacing it.
        const std::string name = std::string(entry.substr(0, entry.find('='))) + "=";
        if (std::none_of(env.begin(), env.begin() + static_cast<std::ptrdiff_t>(given),
                         [&](const std::string& own) { return own.starts_with(name); })) {
            env.emplace_back(entry);
        }
    }
    // A copy, since pointers needs mutable strings and `launch` is const.
    std::vector<std::string> arguments = launch.arguments;
    auto argv = pointers(arguments);
    auto envp = pointers(env);
    // posix_spawn does no PATH search, so this must be a path. With an empty `program` and empty
    // arguments, at(0) throws.
    const std::string file =
        launch.program.empty() ? launch.arguments.at(0) : launch.program.string();
    // The program starts as from a shell: every signal at its default and none blocked, not
    // with what this process ignores (GLib's sockets ignore SIGPIPE here).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal goes back to its default in the child, including those this process ignores.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (launch.ownGroup) {
        // Group 0 makes the child's own pid its group id.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    // posix_spawn returns its error number instead of setting errno.
    int rc = ::posix_spawn(&pid_, file.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + file + ": " + std::strerror(rc));
    }
    // The child's ends go with `in`, `out` and `err` when the constructor returns. Reading the
    // output pipe then sees its end once the child closes it.
    if (in) {
        input_ = std::move(in->write);
    }
    if (out) {
        output_ = std::move(out->read);
    }
    if (err) {
        error_ = std::move(err->read);
    }
}

ChildProcess::~ChildProcess() {
    // No child was started, or it was already reaped.
    if (pid_ <= 0) {
        return;
    }
    switch (ending_) {
    case Ending::terminate:
        ::kill(pid_, SIGTERM);
        break;
    case Ending::kill:
        ::kill(pid_, SIGKILL);
        break;
    case Ending::closeInput:
        // This ending relies on the child exiting once its input ends; reap(0) below blocks until
        // it does.
        input_.reset();
        break;
    }
    reap(0);
}

bool ChildProcess::write(const std::string& line) {
    // A partial write or an interrupted one counts as failure.
    std::string bytes = line + "\n";
    return ::write(input_.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool ChildProcess::tryWrite(const std::string& line) {
    std::string bytes = line + "\n";
    std::size_t done = 0;
    // Loops past partial writes and interruptions; a zero or failing write ends it.
    while (done < bytes.size()) {
        ssize_t n = ::write(input_.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    // The deadline is set once, so the timeout covers the whole line across several fills.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A line already buffered returns without touching the pipe.
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The pipe's end also returns none. Bytes after the last line feed stay in buffer_ for
        // outputText.
        if (left.count() <= 0 || !fill(output_.get(), buffer_, static_cast<int>(left.count()))) {
            return std::nullopt;
        }
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        if (std::optional<int> status = reap(WNOHANG)) {
            return status;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An already reaped child returns its stored status at once; one never started gives none.
    return status_;
}

int ChildProcess::waitOrKill(std::chrono::milliseconds timeout) {
    if (std::optional<int> status = wait(timeout)) {
        return *status;
    }
    ::kill(pid_, SIGKILL);
    return waitForExit();
}

int ChildProcess::waitForExit() {
    if (pid_ > 0) {
        reap(0);
    }
    // -1 when there was no child to reap or wait4 failed.
    return status_.value_or(-1);
}

std::string ChildProcess::errorText() {
    return drainNow(error_.get());
}

std::string ChildProcess::outputText() {
    // buffer_ comes first: bytes readLine read but has not yet returned precede the rest.
    return buffer_ + drainNow(output_.get());
}

std::optional<int> ChildProcess::reap(int options) {
    int status = 0;
    rusage usage{};
    // wait4 returns the pid once it reaps, 0 under WNOHANG while the child runs, and -1 on error;
    // only the first changes any state.
    if (::wait4(pid_, &status, options, &usage) != pid_) {
        return std::nullopt;
    }
    // Clearing pid_ keeps later waits and the destructor from signalling or waiting on a pid that
    // may be reused.
    pid_ = -1;
    waitStatus_ = status;
    peakResidentKiB_ = usage.ru_maxrss;
    status_ = exitStatus(status);
    return status_;
}

} // namespace support
