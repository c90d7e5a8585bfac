// Feeds arbitrary lines through a transport on pipes with a fixed clock. The transport must
// never crash, and whenever it fails it has queued the parse-error reply for the client.

#include "VelmoraMCP/BoundedMCPTransport.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const std::string parseError =
    R"({"error":{"code":-32700,"message":"Invalid JSON frame"},"id":null,"jsonrpc":"2.0"})";

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            std::abort();
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
};

std::string drain(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool once = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)once;
    Pipe input, output;
    ::fcntl(output.read, F_SETFL, O_NONBLOCK);
    std::string lines(reinterpret_cast<const char*>(data), size);
    lines.push_back('\n');
    if (::write(input.write, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
        return 0;
    double now = 100.0;
    {
        BoundedMCPTransport transport(false, input.read, output.write, [&now] { return now; });
        transport.connectForTesting();
        // Nobody consumes the stream: one message waits there and the rest stay queued.
        for (int tick = 0; tick < 8; ++tick) {
            transport.tickForTesting();
            now += 0.01;
        }
        // Each tick writes one line: tick on, well inside the 0.6 s drain, until all is out.
        for (int tick = 0; tick < 400; ++tick) {
            transport.tickForTesting();
            now += 0.0001;
        }
        bool failed = transport.failed();
        std::string written = drain(output.read);
        if (failed && written.find(parseError + "\n") == std::string::npos)
            std::abort();
    }
    return 0;
}
