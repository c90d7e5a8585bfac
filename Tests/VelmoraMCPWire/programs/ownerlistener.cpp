// A stand-in owner for the channel tests: ownerlistener <socket path>
// Binds the socket (mode 0600) in an existing folder, prints "ready" once it listens, accepts
// one connection and echoes one frame back. Copied into a bundle as Contents/MacOS/Velmora its
// running image is the owner executable. Exit status: 0 echoed, 3 the peer closed before
// sending a byte, 4 any other failure, 2 setup failed.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "VelmoraMCPWire/MCPChannel.h"
#include "VelmoraMCPWire/WireFailure.h"

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    std::string path = argv[1];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return 2;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener, 4) != 0)
        return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    int connection = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (connection < 0)
        return 2;
    MCPChannel channel(connection);
    try {
        channel.send(channel.receive(10), 10);
    } catch (const WireFailure& failure) {
        return failure.kind() == WireFailure::Kind::closed ? 3 : 4;
    } catch (...) {
        return 4;
    }
    return 0;
}
