// A stand-in for the Velmora main application, for tests and the demo. Copied into a bundle as
// Contents/MacOS/Velmora, its running image is the owner executable that VelmoraMCP trusts.
//
// Owner role: VelmoraStandIn --owner [options]
//   Creates "$HOME/Library/Application Support/Velmora/Automation" (0700) and owner.sock (0600),
//   prints "ready" on standard output once it listens, and serves each connection on a thread:
//   hello, hello reply, request, answer. Options:
//     --answer <tool>=<json>    the answer for one tool (default: an echo of the request; for
//                               velmora_capabilities_get a descriptor with an ownerEpoch)
//     --delay <seconds>         wait before every answer
//     --delay-tool <tool>=<s>   wait before the answer of one tool
//     --close-after-hello       close once the hello reply is sent
//     --close-instead-of-answer close once the request has arrived
//     --die-mid-answer          write half of the answer frame, then end the process
//     --answer-bytes <text>     send these bytes as the payload of every answer
//     --answer-length <n>       first send a frame announcing n bytes, with n bytes after it
//     --hello-version <n>       apiVersion of the hello reply (default 1)
//     --epoch-number            send ownerEpoch as a number
//     --wrong-hash              change ownerHash in the hello reply
//     --wrong-helper-hash       change helperHash in the hello reply
//     --no-helper-hash          leave helperHash out of the hello reply
//     --hello-reply <text>      send these bytes as the payload of the hello reply
//     --hello-wait <seconds>    wait before reading the hello
//     --hello-delay <seconds>   wait before the hello reply
//     --log <file>              append the payload bytes of every request, one per line
//     --hello-log <file>        append the payload bytes of every hello, one per line
//     --exit-after <n>          end after serving n connections
// SIGTERM ends it and removes the socket.
//
// Finder inbox role: started with "--finder-service" (see StandInInbox.cpp).

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Options {
    std::map<std::string, json> answers;
    std::optional<std::string> answerBytes;
    std::optional<std::uint32_t> answerLength;
    std::map<std::string, double> toolDelays;
    double delay = 0;
    bool closeAfterHello = false;
    bool closeInsteadOfAnswer = false;
    bool dieMidAnswer = false;
    json helloVersion = 1;
    bool epochNumber = false;
    bool wrongHash = false;
    bool wrongHelperHash = false;
    bool noHelperHash = false;
    std::optional<std::string> helloReply;
    double helloWait = 0;
    double helloDelay = 0;
    std::string log;
    std::string helloLog;
    long exitAfter = -1;
};

std::string socketPath;
std::mutex logMutex;

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "VelmoraStandIn: %s\n", why);
    std::exit(64);
}

std::pair<std::string, std::string> splitPair(const std::string& text) {
    auto equals = text.find('=');
    if (equals == std::string::npos)
        usage("expected <name>=<value>");
    return {text.substr(0, equals), text.substr(equals + 1)};
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage("missing value");
            return argv[++i];
        };
        if (arg == "--answer") {
            auto [tool, text] = splitPair(value());
            options.answers[tool] = json::parse(text);
        } else if (arg == "--answer-bytes") {
            options.answerBytes = value();
        } else if (arg == "--answer-length") {
            options.answerLength = static_cast<std::uint32_t>(std::stoul(value()));
        } else if (arg == "--delay") {
            options.delay = std::stod(value());
        } else if (arg == "--delay-tool") {
            auto [tool, seconds] = splitPair(value());
            options.toolDelays[tool] = std::stod(seconds);
        } else if (arg == "--close-after-hello") {
            options.closeAfterHello = true;
        } else if (arg == "--close-instead-of-answer") {
            options.closeInsteadOfAnswer = true;
        } else if (arg == "--die-mid-answer") {
            options.dieMidAnswer = true;
        } else if (arg == "--hello-version") {
            options.helloVersion = json::parse(value());
        } else if (arg == "--epoch-number") {
            options.epochNumber = true;
        } else if (arg == "--wrong-hash") {
            options.wrongHash = true;
        } else if (arg == "--wrong-helper-hash") {
            options.wrongHelperHash = true;
        } else if (arg == "--no-helper-hash") {
            options.noHelperHash = true;
        } else if (arg == "--hello-reply") {
            options.helloReply = value();
        } else if (arg == "--hello-wait") {
            options.helloWait = std::stod(value());
        } else if (arg == "--hello-delay") {
            options.helloDelay = std::stod(value());
        } else if (arg == "--log") {
            options.log = value();
        } else if (arg == "--hello-log") {
            options.helloLog = value();
        } else if (arg == "--exit-after") {
            options.exitAfter = std::stol(value());
        } else {
            usage("unknown option");
        }
    }
    return options;
}

bool readAll(int fd, void* buffer, std::size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* buffer, std::size_t size) {
    const auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One received frame: its payload exactly as it arrived, and the value it holds.
struct Frame {
    std::string payload;
    json value;
};

std::optional<Frame> readFrame(int fd) {
    std::uint32_t header = 0;
    if (!readAll(fd, &header, 4))
        return std::nullopt;
    std::uint32_t length = ntohl(header);
    if (length == 0 || length > 65536)
        return std::nullopt;
    std::string payload(length, '\0');
    if (!readAll(fd, payload.data(), length))
        return std::nullopt;
    try {
        json value = json::parse(payload);
        return Frame{std::move(payload), std::move(value)};
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::string header(std::uint32_t length) {
    std::uint32_t big = htonl(length);
    return std::string(reinterpret_cast<const char*>(&big), 4);
}

std::string frame(const std::string& payload) {
    return header(static_cast<std::uint32_t>(payload.size())) + payload;
}

std::string frame(const json& value) {
    return frame(value.dump());
}

// The payload bytes as they arrived; canonical text never holds a raw line feed.
void logPayload(const std::string& file, const std::string& payload) {
    if (file.empty())
        return;
    std::lock_guard guard(logMutex);
    std::ofstream(file, std::ios::app | std::ios::binary) << payload << '\n';
}

json defaultAnswer(const std::string& method, const json& request) {
    if (method == "velmora_capabilities_get") {
        return {{"ownerEpoch", "epoch-1"}, {"apiVersion", 1}, {"mode", "local"}};
    }
    return {{"ok", true}, {"method", method}, {"arguments", request.value("arguments", json())}};
}

void sleepFor(double seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void serve(int fd, const Options& options) {
    sleepFor(options.helloWait);
    auto hello = readFrame(fd);
    if (!hello || !hello->value.is_object())
        return;
    logPayload(options.helloLog, hello->payload);
    json reply = {{"apiVersion", options.helloVersion},
                  {"ownerHash", hello->value.value("ownerHash", "")},
                  {"helperHash", hello->value.value("helperHash", "")}};
    reply["ownerEpoch"] = options.epochNumber ? json(7) : json("epoch-1");
    if (options.wrongHash)
        reply["ownerHash"] = std::string(64, '0');
    if (options.wrongHelperHash)
        reply["helperHash"] = std::string(64, '0');
    if (options.noHelperHash)
        reply.erase("helperHash");
    sleepFor(options.helloDelay);
    std::string bytes = options.helloReply ? frame(*options.helloReply) : frame(reply);
    if (!writeAll(fd, bytes.data(), bytes.size()) || options.closeAfterHello)
        return;

    auto request = readFrame(fd);
    if (!request || !request->value.is_object())
        return;
    std::string method = request->value.value("method", "");
    logPayload(options.log, request->payload);
    if (options.closeInsteadOfAnswer)
        return;
    sleepFor(options.delay);
    if (auto found = options.toolDelays.find(method); found != options.toolDelays.end()) {
        sleepFor(found->second);
    }
    auto canned = options.answers.find(method);
    json answer =
        canned != options.answers.end() ? canned->second : defaultAnswer(method, request->value);
    bytes = options.answerBytes ? frame(*options.answerBytes) : frame(answer);
    if (options.answerLength) {
        // A JSON string where it fits, so only the announced length is wrong.
        std::uint32_t n = *options.answerLength;
        std::string filler = n >= 2 ? '"' + std::string(n - 2, 'a') + '"' : std::string(n, ' ');
        bytes = header(n) + filler + bytes;
    }
    if (options.dieMidAnswer) {
        writeAll(fd, bytes.data(), bytes.size() / 2);
        ::unlink(socketPath.c_str());
        ::_exit(0);
    }
    writeAll(fd, bytes.data(), bytes.size());
}

void onTerminate(int) {
    ::unlink(socketPath.c_str());
    ::_exit(0);
}

int runOwner(const Options& options) {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/')
        usage("HOME must be an absolute path");
    std::filesystem::path folder =
        std::filesystem::path(home) / "Library/Application Support/Velmora/Automation";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    socketPath = (folder / "owner.sock").string();
    ::unlink(socketPath.c_str());

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        usage("socket path too long");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener, 16) != 0) {
        std::perror("VelmoraStandIn: listen");
        return 1;
    }
    std::signal(SIGTERM, onTerminate);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("ready\n");
    std::fflush(stdout);

    std::atomic<long> served{0};
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        std::thread([fd, &options, &served] {
            serve(fd, options);
            ::close(fd);
            if (options.exitAfter > 0 && ++served >= options.exitAfter)
                onTerminate(0);
        }).detach();
    }
}

} // namespace

// The Finder inbox role, in StandInInbox.cpp.
int runFinderService(int argc, char** argv);

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--owner")
        return runOwner(parseOptions(argc, argv));
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--finder-service")
            return runFinderService(argc, argv);
    }
    usage("expected --owner or --finder-service");
}
