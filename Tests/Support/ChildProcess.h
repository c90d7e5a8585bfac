#pragma once

// A program that a test starts as a child process, with its standard streams where the test
// wants them and every signal at its default, reaped on every path.

#include "Tests/Support/Descriptor.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

// Where one standard stream of the child goes.
struct Stream {
    enum class Kind { pipe, null, descriptor, file };
    static Stream pipe() { return {Kind::pipe}; }
    // /dev/null.
    static Stream null() { return {Kind::null}; }
    // A descriptor of this process, duplicated into the child.
    static Stream descriptor(int fd) { return {Kind::descriptor, fd}; }
    // A file created or truncated for writing, of mode 0600.
    static Stream file(std::filesystem::path path) { return {Kind::file, -1, std::move(path)}; }

    Kind kind = Kind::pipe;
    int fd = -1;
    std::filesystem::path path = {};
};

// What a still running child is met with when its ChildProcess goes (SIGTERM, SIGKILL, or the
// end of its input pipe); it is reaped after, however long it takes.
enum class Ending { terminate, kill, closeInput };

struct Launch {
    // The argument vector; its first entry is the path the program sees as its own.
    std::vector<std::string> arguments;
    // What is executed; the first argument when empty.
    std::filesystem::path program = {};
    // HOME in the child's environment; else the environment is this process's own.
    std::optional<std::filesystem::path> home = {};
    // More "NAME=value" entries of the child's environment, in place of any of the same name.
    std::vector<std::string> environment = {};
    // The child's working folder; else this process's own.
    std::optional<std::filesystem::path> folder = {};
    Stream input = Stream::pipe();
    Stream output = Stream::pipe();
    Stream error = Stream::pipe();
    // Standard descriptors that are not open in the child, whatever the streams above say.
    std::vector<int> closed = {};
    Ending ending = Ending::terminate;
    // The child leads a process group of its own, which a stop signal always stops, whatever
    // the group of this process.
    bool ownGroup = false;
};

// The exit status of a wait status, or 128 + the signal that ended the process.
int exitStatus(int waitStatus);

// The ASAN_OPTIONS value for a child that preloads a library: this process's own, with the
// check of the sanitizer runtime's place among the libraries off.
std::string preloadingSanitizerOptions();

// Environment entries that preload `library`, the descriptor-limit fixture, so that the child's
// limit of open descriptors is `limit` from just before its main on.
std::vector<std::string> descriptorLimit(const std::filesystem::path& library, int limit);

class ChildProcess {
public:
    // Throws when the program cannot be started.
    explicit ChildProcess(const Launch& launch);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes `line` and a line feed to the child's input pipe in one write; false when that
    // write did not take them all, which the caller reports (ASSERT_TRUE(child.write(...))).
    [[nodiscard]] bool write(const std::string& line);
    // Writes a whole line; false once the child no longer reads (SIGPIPE must be ignored).
    bool tryWrite(const std::string& line);
    void closeInput() { input_.reset(); }
    // Closes our end of the child's output pipe, as a reader that goes away does.
    void closeOutput() { output_.reset(); }

    // The next line of the output pipe without its line feed; none at its end or after `timeout`.
    std::optional<std::string>
    readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The exit status (see exitStatus), or none while the child still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // The exit status, killing the child with SIGKILL once it still runs after `timeout`.
    int waitOrKill(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The exit status, however long the child takes.
    int waitForExit();
    // The wait status as waitpid gave it, once the child has been reaped.
    std::optional<int> waitStatus() const { return waitStatus_; }
    // The child's peak resident size in KiB as the kernel gave it when it was reaped.
    std::optional<long> peakResidentKiB() const { return peakResidentKiB_; }

    // What the error pipe and the rest of the output pipe hold now; complete once the child
    // has ended.
    std::string errorText();
    std::string outputText();

private:
    std::optional<int> reap(int options);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::optional<int> waitStatus_;
    std::optional<long> peakResidentKiB_;
    Ending ending_;
    platform::UniqueFD input_, output_, error_;
    std::string buffer_;
};

} // namespace support
