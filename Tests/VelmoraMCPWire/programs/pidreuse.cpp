// A peer whose pid passes to another process: pidreuse <folder>
// Runs as the first process of a private pid namespace with its own /proc (unshare --pid
// --mount --fork --mount-proc). A child listens on <folder>/owner.sock; this process connects and
// prints the peer test's status against its own image, "live <status>". It then ends the
// listener, hands the listener's pid through ns_last_pid to a new process that runs this same
// image, and prints the status of the peer test on the same connection, "reused <status>".
// "skip <reason>" says why the check cannot be made here. Exit status: 0 done or skipped,
// 2 a step failed, 3 it ran out of time.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "CMCPIdentity/CMCPIdentity.h"
#include "Tests/VelmoraMCPWire/ListenerProcess.h"
#include "VelmoraMCPWire/MCPIdentity.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

int skip(const std::string& reason) {
    std::printf("skip %s\n", reason.c_str());
    return 0;
}

int fail(const std::string& step) {
    std::printf("failed %s: %s\n", step.c_str(), std::strerror(errno));
    return 2;
}

// Without pidfds a pid that passed to another process cannot be told from the peer.
bool kernelOffersPeerPidfds() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    bool offered = ::getsockopt(pair[0], SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0;
    if (offered && pidfd >= 0)
        ::close(pidfd);
    ::close(pair[0]);
    ::close(pair[1]);
    return offered;
}

// The next process of this namespace gets `pid`, which must be free: fork once with
// ns_last_pid just below it, and again should anything else have taken that number meanwhile.
pid_t takeOver(int lastPid, pid_t pid) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string below = std::to_string(pid - 1);
        if (::pwrite(lastPid, below.data(), below.size(), 0) != static_cast<ssize_t>(below.size()))
            return -1;
        pid_t child = ::fork();
        if (child == 0) {
            ::alarm(60);
            ::pause();
            ::_exit(0);
        }
        if (child == pid || child < 0)
            return child;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    errno = EAGAIN;
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // The first process of a namespace ignores every signal it has no handler for.
    ::signal(SIGALRM, [](int) { ::_exit(3); });
    ::alarm(60);
    if (::getpid() != 1)
        return skip("not the first process of a private pid namespace");
    std::printf("in namespace\n");
    int lastPid = ::open("/proc/sys/kernel/ns_last_pid", O_RDWR | O_CLOEXEC);
    if (lastPid < 0)
        return skip(std::string("ns_last_pid cannot be opened: ") + std::strerror(errno));
    if (!kernelOffersPeerPidfds())
        return skip("the kernel offers no SO_PEERPIDFD, so a reused pid passes for the peer");

    try {
        const std::string requirement = MCPIdentity::requirement("/proc/self/exe");
        const std::string socket = std::string(argv[1]) + "/owner.sock";
        support::velmora_mcp_wire::ListenerProcess listener(
            support::velmora_mcp_wire::bindSocket(socket, 0600),
            support::velmora_mcp_wire::holdOpen);
        int fd = vl_mcp_connect(socket.c_str());
        if (fd < 0)
            return fail("connect");
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            return fail("SO_PEERCRED");
        std::printf("live %d\n", vl_mcp_verify_peer(fd, requirement.c_str()));
        listener.kill();

        pid_t taker = takeOver(lastPid, peer.pid);
        if (taker < 0)
            return errno == EPERM || errno == EACCES
                       ? skip(std::string("ns_last_pid cannot be written: ") + std::strerror(errno))
                       : fail("handing pid " + std::to_string(peer.pid) + " over");
        std::printf("reused %d\n", vl_mcp_verify_peer(fd, requirement.c_str()));
        ::kill(taker, SIGKILL);
        ::waitpid(taker, nullptr, 0);
        ::close(fd);
    } catch (const std::exception& failure) {
        std::printf("failed %s\n", failure.what());
        return 2;
    }
    ::close(lastPid);
    return 0;
}
