/*
 * Runs a function or a program in a forked child that takes the group and user ids in `nobody`,
 * and gives its exit status. It gives none when this process is not root or the switch failed. A
 * pipe carries one byte from the child after the switch, which tells a failed switch apart from
 * work() returning 1.
 */
#include "Tests/Support/OtherUser.h"

#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/Descriptor.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace support {

std::optional<int> runAsNobody(const std::function<int()>& work) {
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    // One byte once the child is nobody; its end closes without one when it could not become so.
    Pipe switched;
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::alarm(60);
        // Groups and gid are set before the uid, since once the uid changes they can no longer be
        // changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0 ||
            ::write(switched.write.get(), "n", 1) != 1) {
            ::_exit(1);
        }
        ::_exit(work());
    }
    // Without closing this copy, the read below would never see the pipe's end when the child
    // fails to switch.
    switched.write.reset();
    char byte = 0;
    bool became = ::read(switched.read.get(), &byte, 1) == 1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!became) {
        return std::nullopt;
    }
    return exitStatus(status);
}

std::optional<int> runProgramAsNobody(std::vector<std::string> arguments,
                                      const std::string& errors) {
    platform::UniqueFD error(
        ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (error.get() < 0) {
        throw std::runtime_error("cannot make " + errors);
    }
    // Made before the fork, so that the child only switches and executes.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return runAsNobody([&] {
        ::dup2(error.get(), STDERR_FILENO);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails; 127 matches a shell's status for that.
        return 127;
    });
}

} // namespace support
