// The real VelmoraMCP in a temporary bundle: command line, exit statuses, the four handlers as
// a client sees them, cancellation and the request deadline.

#include <fstream>
#include <iterator>
#include <poll.h>
#include <regex>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>

#include "Tests/Support/Files.h"
#include "Tests/VelmoraMCP/McpSession.h"
#include "VelmoraMCPWire/MCPContract.h"

namespace {

using namespace support::velmora_mcp;

const std::string refusal = "Velmora MCP refused bootstrap.\n";
const std::string profile(MCPContract::compatibility);
const std::string jobUUID = "0f0e0d0c-0b0a-4908-a706-05040302010a";

json schema(std::string_view tool) {
    return json::parse(MCPContract::schema(tool).data());
}

json invalidParams(int id, const std::string& detail) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"error",
             {{"code", -32602},
              {"message", "Invalid params: " + detail},
              {"data", {{"detail", detail}}}}}};
}

// Ends the session at a line boundary and expects a clean exit.
void expectCleanEnd(Session& session) {
    session.process().closeInput();
    EXPECT_EQ(session.process().waitOrKill(), 0);
    EXPECT_EQ(session.process().errorText(), "");
}

void expectRefused(ChildProcess& child) {
    EXPECT_EQ(child.waitOrKill(), 1);
    EXPECT_EQ(child.errorText(), refusal);
    EXPECT_EQ(child.outputText(), "");
}

TEST(VelmoraMCPMainTest, RefusedCommandLinesExitWithStatusOne) {
    const std::vector<std::vector<std::string>> refused = {
        {"--compatibility"},
        {profile},
        {profile, "--compatibility"},
        {"--compatibility", profile, "extra"},
        {"--compatibility=" + profile},
        {"--compatibility", "legacy"},
    };
    Bundle bundle;
    for (const auto& arguments : refused) {
        SCOPED_TRACE(arguments[0]);
        Session session(bundle, arguments);
        expectRefused(session.process());
        // A standard error whose reading end is closed takes the line away, not the status.
        Pipe broken;
        broken.read.reset();
        Session unread(bundle, arguments, broken.write.get());
        EXPECT_EQ(unread.process().waitOrKill(), 1);
    }
}

TEST(VelmoraMCPMainTest, ProgramOutsideAHelpersFolderIsRefused) {
    Bundle bundle;
    fs::path outside = bundle.root / "VelmoraMCP";
    fs::copy_file(builtServer, outside);
    ChildProcess copied({.arguments = {outside.string()}, .home = bundle.home});
    expectRefused(copied);

    // A bare name counts from the current folder, which is not the Helpers folder.
    ChildProcess bare({.arguments = {"VelmoraMCP"},
                       .program = bundle.server,
                       .home = bundle.home,
                       .folder = bundle.root});
    expectRefused(bare);
}

TEST(VelmoraMCPMainTest, ClosedStandardStreamOrEmptyArgumentVectorIsRefused) {
    Bundle bundle;
    struct Case {
        const char* label;
        std::vector<std::string> argv;
        std::vector<int> closed;
        std::vector<std::string> environment = {};
        std::string error = refusal;
    };
    const std::vector<Case> cases = {
        {"standard input closed", {bundle.server.string()}, {STDIN_FILENO}},
        {"standard output closed", {bundle.server.string()}, {STDOUT_FILENO}},
        // Not even the program's path; started from its own folder, so nothing else is amiss.
        {"empty argument vector", {}, {}},
        // No descriptor is left for /dev/null on the closed slot; the refusal has nowhere to go.
        {"standard error closed and not to be filled",
         {bundle.server.string()},
         {STDERR_FILENO},
         support::descriptorLimit(DESCRIPTORLIMIT_PROGRAM, 2),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ChildProcess child({.arguments = c.argv,
                            .program = bundle.server,
                            .home = bundle.home,
                            .environment = c.environment,
                            .folder = bundle.server.parent_path(),
                            .closed = c.closed});
        EXPECT_EQ(child.waitOrKill(), 1);
        EXPECT_EQ(child.errorText(), c.error);
        EXPECT_EQ(child.outputText(), "");
    }
}

// Whether the process holds a socket: VelmoraMCP's only one is its owner connection.
bool holdsSocket(pid_t pid) {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (fs::read_symlink(entry.path(), error).string().starts_with("socket:")) {
            return true;
        }
    }
    return false;
}

// A closed standard error must not let the owner socket take descriptor 2: the library's log
// line would then go into the owner channel between the hello and the request.
TEST(VelmoraMCPMainTest, ClosedStandardErrorKeepsLogLinesOutOfTheOwnerChannel) {
    Bundle bundle;
    fs::path log = bundle.root / "requests.log";
    fs::path hellos = bundle.root / "hellos.log";
    Owner owner(bundle,
                {"--log", log.string(), "--hello-log", hellos.string(), "--hello-wait", "0.5"});
    Session session(bundle, {}, -1, {STDERR_FILENO});
    session.initialize();
    ASSERT_TRUE(session.process().write(
        request(5, "tools/call", {{"name", "velmora_jobs_get"}, {"arguments", {{"jobId", "j"}}}})));
    // Connected, while the owner has not yet read the hello: a reason that is not text, for a
    // request not in flight, makes the library log a line.
    ASSERT_TRUE(support::eventually([&] { return holdsSocket(session.process().pid()); }));
    ASSERT_TRUE(session.process().write(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                                        R"("params":{"reason":7,"requestId":99}})"));
    json reply = session.reply();
    EXPECT_EQ(reply["id"], 5);
    EXPECT_EQ(reply["result"]["isError"], false) << reply.dump();
    EXPECT_EQ(support::readFile(hellos), helloLine(bundle));
    EXPECT_EQ(support::readFile(log),
              R"({"arguments":{"jobId":"j"},"method":"velmora_jobs_get","ownerEpoch":"epoch-1"})"
              "\n");
    session.process().closeInput();
    EXPECT_EQ(session.process().waitOrKill(), 0);
}

// Non-blocking mode lives on the open file description, which a parent that handed over its
// own pipes, or a terminal, keeps using after the run.
TEST(VelmoraMCPMainTest, StandardInputAndOutputAreBlockingAgainAfterTheRun) {
    struct Case {
        const char* label;
        bool oneSocket;   // one description for both streams, as a terminal is
        std::string last; // written before the end of input
        int status;
    };
    const std::vector<Case> cases = {
        {"end of input", false, "", 0},
        {"end of input inside a line", false, R"({"jsonrpc")", 2},
        {"one socket for both, end of input", true, "", 0},
    };
    Bundle bundle;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Pipe in, out;
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        UniqueFD ours(pair[0]), theirs(pair[1]);
        const int input = c.oneSocket ? theirs.get() : in.read.get();
        const int output = c.oneSocket ? theirs.get() : out.write.get();
        ChildProcess child({.arguments = {bundle.server.string()},
                            .home = bundle.home,
                            .input = support::Stream::descriptor(input),
                            .output = support::Stream::descriptor(output)});
        const int writer = c.oneSocket ? ours.get() : in.write.get();
        ASSERT_EQ(::write(writer, c.last.data(), c.last.size()),
                  static_cast<ssize_t>(c.last.size()));
        if (c.oneSocket) {
            ::shutdown(ours.get(), SHUT_WR);
        } else {
            in.write.reset();
        }
        EXPECT_EQ(child.waitOrKill(), c.status);
        EXPECT_EQ(::fcntl(input, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(::fcntl(output, F_GETFL) & O_NONBLOCK, 0);
    }
}

// What a parent hands over as standard input and output and keeps: the child's ends, and its
// own ends to write to the child and read from it.
struct HandedOver {
    UniqueFD input, output, writer, reader;
};

// A terminal in raw mode, both streams on one description as a shell gives them.
HandedOver terminal() {
    UniqueFD master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        throw std::runtime_error("no terminal");
    }
    UniqueFD slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios mode{};
    if (slave.get() < 0 || ::tcgetattr(slave.get(), &mode) != 0) {
        throw std::runtime_error("no terminal");
    }
    ::cfmakeraw(&mode);
    ::tcsetattr(slave.get(), TCSANOW, &mode);
    UniqueFD output(::fcntl(slave.get(), F_DUPFD_CLOEXEC, 0));
    UniqueFD reader(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    return {std::move(slave), std::move(output), std::move(master), std::move(reader)};
}

HandedOver pipes() {
    Pipe in, out;
    return {std::move(in.read), std::move(out.write), std::move(in.write), std::move(out.read)};
}

// The next line on `fd`, without its line feed; none after `milliseconds` without one.
std::optional<std::string> lineFrom(int fd, int milliseconds = 10'000) {
    std::string line;
    for (char c = 0; c != '\n';) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, milliseconds) != 1 || ::read(fd, &c, 1) != 1) {
            return std::nullopt;
        }
        line += c;
    }
    line.pop_back();
    return line;
}

bool nonBlocking(int fd) {
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// The signals that end a run from outside leave the shared descriptions as they were found,
// and still end it by the signal itself.
TEST(VelmoraMCPMainTest, StandardInputAndOutputAreBlockingAgainAfterASignalEndsTheRun) {
    const std::vector<std::pair<const char*, HandedOver (*)()>> streams = {
        {"terminal", terminal},
        {"pipes", pipes},
    };
    const std::vector<std::pair<const char*, int>> signals = {
        {"SIGINT", SIGINT},
        {"SIGTERM", SIGTERM},
        {"SIGHUP", SIGHUP},
        {"SIGQUIT", SIGQUIT},
    };
    Bundle bundle;
    for (const auto& [kind, handOver] : streams) {
        for (const auto& [name, signal] : signals) {
            SCOPED_TRACE(std::string(kind) + ", " + name);
            HandedOver ends = handOver();
            // In the bundle's folder, where a core of SIGQUIT would go.
            ChildProcess child({.arguments = {bundle.server.string()},
                                .home = bundle.home,
                                .folder = bundle.root,
                                .input = support::Stream::descriptor(ends.input.get()),
                                .output = support::Stream::descriptor(ends.output.get())});
            const std::string hello =
                request(1, "initialize", {{"protocolVersion", "2025-06-18"}}) + "\n";
            ASSERT_EQ(::write(ends.writer.get(), hello.data(), hello.size()),
                      static_cast<ssize_t>(hello.size()));
            // Answered, so connected.
            ASSERT_TRUE(lineFrom(ends.reader.get()));
            ASSERT_TRUE(nonBlocking(ends.input.get()));
            ASSERT_TRUE(nonBlocking(ends.output.get()));

            ASSERT_EQ(::kill(child.pid(), signal), 0);
            child.waitOrKill();
            ASSERT_TRUE(child.waitStatus());
            EXPECT_TRUE(WIFSIGNALED(*child.waitStatus()));
            EXPECT_EQ(WTERMSIG(*child.waitStatus()), signal);
            EXPECT_FALSE(nonBlocking(ends.input.get()));
            EXPECT_FALSE(nonBlocking(ends.output.get()));
        }
    }
}

// Another holder of a stream's open file description clears O_NONBLOCK on it, over and over,
// until this goes.
class FlagClearer {
public:
    explicit FlagClearer(int fd)
        : thread_([fd](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
              }
          }) {}

private:
    std::jthread thread_;
};

// Writes `line` and a line feed to `fd`; true when all of it went.
bool sendLine(int fd, const std::string& line) {
    const std::string bytes = line + "\n";
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Initialises the session through `ends`; true once done.
bool initialized(const HandedOver& ends) {
    return sendLine(ends.writer.get(),
                    request(1, "initialize", {{"protocolVersion", "2025-06-18"}})) &&
           lineFrom(ends.reader.get()) &&
           sendLine(ends.writer.get(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// Pings through `ends`, one at a time, each answered within two seconds; true if all were.
bool pingsAnswered(const HandedOver& ends, int first, int count) {
    for (int id = first; id < first + count; ++id) {
        if (!sendLine(ends.writer.get(), request(id, "ping")) ||
            lineFrom(ends.reader.get(), 2'000) !=
                R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})") {
            return false;
        }
    }
    return true;
}

// A tick never waits in read or write, even while another process keeps making the stream
// blocking: input is still answered, and output nobody reads still ends the run by its stall.
TEST(VelmoraMCPMainTest, StreamsMadeBlockingByAnotherHolderNeverHoldUpATick) {
    struct Case {
        const char* label;
        bool clearOutput; // else standard input
    };
    const std::vector<Case> cases = {
        {"standard input", false},
        {"standard output, unread", true},
    };
    Bundle bundle;
    // An answer whose reply is longer than the pipe below holds.
    Owner owner(bundle,
                {"--answer", "velmora_assets_list=" + json(std::string(10'000, 'a')).dump()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HandedOver ends = pipes();
        // One page.
        ASSERT_EQ(::fcntl(ends.output.get(), F_SETPIPE_SZ, 4096), 4096);
        ChildProcess child({.arguments = {bundle.server.string()},
                            .home = bundle.home,
                            .input = support::Stream::descriptor(ends.input.get()),
                            .output = support::Stream::descriptor(ends.output.get())});
        ASSERT_TRUE(initialized(ends));
        FlagClearer clearer(c.clearOutput ? ends.output.get() : ends.input.get());
        if (!c.clearOutput) {
            EXPECT_TRUE(pingsAnswered(ends, 2, 8));
            ends.writer.reset();
            EXPECT_EQ(child.waitOrKill(std::chrono::seconds(10)), 0);
            continue;
        }
        // Nothing reads the reply.
        ASSERT_TRUE(sendLine(ends.writer.get(),
                             request(2, "tools/call", {{"name", "velmora_assets_list"}})));
        // 0.6 s without progress fail the run; closing and the last drain take 1.2 s more.
        EXPECT_EQ(child.waitOrKill(std::chrono::seconds(8)), 2);
    }
}

// A regular file or /dev/null polls ready at all times; it is read and written as any stream.
TEST(VelmoraMCPMainTest, FilesAndNullDeviceServeAsStandardStreams) {
    Bundle bundle;
    const fs::path lines = bundle.root / "lines", replies = bundle.root / "replies";
    {
        std::ofstream(lines) << request(1, "initialize", {{"protocolVersion", "2025-06-18"}})
                             << "\n";
    }
    struct Case {
        const char* label;
        support::Stream input, output;
    };
    const std::vector<Case> cases = {
        {"/dev/null as input", support::Stream::null(), support::Stream::pipe()},
        {"a file as input", support::Stream::descriptor(-1), support::Stream::pipe()},
        {"a file as output", support::Stream::pipe(), support::Stream::file(replies)},
        {"/dev/null as output", support::Stream::pipe(), support::Stream::null()},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.label);
        UniqueFD file(::open(lines.c_str(), O_RDONLY | O_CLOEXEC));
        if (c.input.kind == support::Stream::Kind::descriptor) {
            c.input.fd = file.get();
        }
        ChildProcess child({.arguments = {bundle.server.string()},
                            .home = bundle.home,
                            .input = c.input,
                            .output = c.output});
        if (c.input.kind == support::Stream::Kind::pipe) {
            ASSERT_TRUE(child.write(request(1, "initialize", {{"protocolVersion", "2025-06-18"}})));
            ASSERT_TRUE(child.write(request(2, "ping"))); // answered "Initialize first" at once
            if (c.output.kind == support::Stream::Kind::file) {
                EXPECT_TRUE(support::eventually([&] {
                    const std::string written = support::readFile(replies);
                    return written.find("Initialize first") != std::string::npos &&
                           written.find("serverInfo") != std::string::npos;
                }));
            } else {
                // Longer than output may take nothing while open.
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            child.closeInput();
        }
        // End of input at a line boundary.
        EXPECT_EQ(child.waitOrKill(std::chrono::seconds(10)), 0);
    }
}

// The state of a process as /proc gives it: 'T' while it is stopped.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name = stat.rfind(')');
    return name == std::string::npos || name + 2 >= stat.size() ? '?' : stat[name + 2];
}

// A shell clears O_NONBLOCK on its terminal when a job stops, and the job goes on after `fg`.
TEST(VelmoraMCPMainTest, TerminalMadeBlockingWhileStoppedKeepsBeingServed) {
    Bundle bundle;
    HandedOver ends = terminal();
    ChildProcess child({.arguments = {bundle.server.string()},
                        .home = bundle.home,
                        .input = support::Stream::descriptor(ends.input.get()),
                        .output = support::Stream::descriptor(ends.output.get()),
                        .ownGroup = true});
    ASSERT_TRUE(initialized(ends));
    ASSERT_EQ(::kill(child.pid(), SIGTSTP), 0);
    ASSERT_TRUE(support::eventually([&] { return processState(child.pid()) == 'T'; }));
    // Input and output share the one description.
    ASSERT_EQ(::fcntl(ends.input.get(), F_SETFL, ::fcntl(ends.input.get(), F_GETFL) & ~O_NONBLOCK),
              0);
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    EXPECT_TRUE(pingsAnswered(ends, 2, 3));
    // Non-blocking again, as the program had made it.
    EXPECT_TRUE(nonBlocking(ends.input.get()));
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    child.waitOrKill();
    EXPECT_FALSE(nonBlocking(ends.input.get()));
}

// A signal ignored when the program starts, as a shell leaves SIGINT and SIGQUIT for a job in
// the background, stays ignored.
TEST(VelmoraMCPMainTest, SignalsIgnoredAtTheStartStayIgnored) {
    Bundle bundle;
    // The shell ignores them, and the program it becomes inherits that.
    ChildProcess child({.arguments = {"/bin/sh", "-c", "trap '' INT TERM HUP QUIT; exec \"$0\"",
                                      bundle.server.string()},
                        .home = bundle.home});
    ASSERT_TRUE(child.write(request(1, "initialize", {{"protocolVersion", "2025-06-18"}})));
    ASSERT_TRUE(child.readLine());
    ASSERT_TRUE(child.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ASSERT_EQ(::kill(child.pid(), signal), 0);
    }
    ASSERT_TRUE(child.write(request(2, "tools/list")));
    auto reply = child.readLine();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(json::parse(*reply)["result"].contains("tools"));
    child.closeInput();
    EXPECT_EQ(child.waitOrKill(), 0);
}

TEST(VelmoraMCPMainTest, StartedThroughALinkIntoTheBundle) {
    Bundle bundle;
    fs::path link = bundle.root / "velmora-mcp";
    fs::create_symlink(bundle.server, link);
    ChildProcess child({.arguments = {link.string()}, .home = bundle.home});
    ASSERT_TRUE(child.write(request(1, "initialize", {{"protocolVersion", "2025-06-18"}})));
    auto reply = child.readLine();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply)["result"]["serverInfo"]["name"], "Velmora");
    child.closeInput();
    EXPECT_EQ(child.waitOrKill(), 0);
}

TEST(VelmoraMCPMainTest, InitializeEchoesEitherVersion) {
    for (std::string version : {"2025-06-18", "2025-11-25"}) {
        SCOPED_TRACE(version);
        Bundle bundle;
        Session session(bundle);
        ASSERT_TRUE(session.process().write(request(
            1, "initialize", {{"protocolVersion", version}, {"capabilities", json::object()}})));
        EXPECT_EQ(session.process().readLine(),
                  R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},)"
                  R"("protocolVersion":")" +
                      version + R"(","serverInfo":{"name":"Velmora","version":"1"}}})");
        expectCleanEnd(session);
    }
}

TEST(VelmoraMCPMainTest, ListsToolsAndResourcesAndServesSchemasWithoutTheOwner) {
    Bundle bundle;
    Session session(bundle);
    session.initialize();

    json tools = json::array();
    for (std::string_view name : MCPContract::methods) {
        tools.push_back({{"name", name},
                         {"description", "Velmora owner operation: " + std::string(name) +
                                             ". Requires local mode, profile and selected grants; "
                                             "never enables access."},
                         {"inputSchema", schema(name)}});
    }
    EXPECT_EQ(session.call("tools/list")["result"], (json{{"tools", tools}}));

    json resources = json::array();
    for (std::string_view uri : MCPContract::resources) {
        resources.push_back({{"name", uri}, {"uri", uri}, {"mimeType", "application/json"}});
    }
    EXPECT_EQ(session.call("resources/list", {{"cursor", "x"}})["result"],
              (json{{"resources", resources}}));

    for (auto [uri, tool] :
         {std::pair{"velmora://schemas/jobs-v1", "velmora_jobs_start"},
          std::pair{"velmora://schemas/preset-summary-v1", "velmora_preset_validate"}}) {
        json read = session.call("resources/read", {{"uri", uri}})["result"];
        EXPECT_EQ(read, (json{{"contents",
                               {{{"uri", uri},
                                 {"mimeType", "application/json"},
                                 {"text", MCPContract::schema(tool).data()}}}}}));
    }
    EXPECT_EQ(session.call("prompts/list")["error"]["message"],
              "Method not found: Unknown method: prompts/list");
    expectCleanEnd(session);
}

TEST(VelmoraMCPMainTest, RefusedToolCallsNeverReachTheOwner) {
    Bundle bundle;
    fs::path log = bundle.root / "requests.log";
    Owner owner(bundle, {"--log", log.string()});
    Session session(bundle);
    session.initialize();
    // Re-encoded, every "/" takes two bytes: {"jobId":"<2n bytes>"} is 12 + 2n bytes long.
    auto slashes = [](std::size_t n) { return json{{"jobId", std::string(n, '/')}}; };
    struct Refusal {
        json params;
        int code; // -32602: the detail below; -32603: arguments too long, before the name
    };
    const std::vector<Refusal> refused = {
        {{{"name", "velmora_unknown"}}, -32602},
        {{{"name", "velmora_job_report"}, {"arguments", {{"jobId", "A"}}}}, -32602},
        {{{"name", "velmora_jobs_get"}, {"arguments", {{"jobId", 7}}}}, -32602},
        {{{"name", "velmora_capabilities_get"}, {"arguments", {{"extra", true}}}}, -32602},
        {{{"name", "velmora_jobs_get"}, {"arguments", slashes(600'000)}}, -32603},
        {{{"name", "velmora_unknown"}, {"arguments", slashes(524'283)}}, -32603},
        {{{"name", "velmora_unknown"}, {"arguments", slashes(524'282)}}, -32602},
    };
    for (const auto& [params, code] : refused) {
        SCOPED_TRACE(params.dump().substr(0, 80));
        json reply = session.call("tools/call", params);
        if (code == -32602) {
            EXPECT_EQ(reply, invalidParams(session.lastId(), "Unsupported tool or arguments"));
        } else {
            EXPECT_EQ(reply["error"]["code"], code) << reply.dump().substr(0, 200);
            EXPECT_EQ(reply["id"], session.lastId());
        }
    }
    // Absent and null arguments both relay an empty object.
    session.call("tools/call", {{"name", "velmora_assets_list"}});
    session.call("tools/call", {{"name", "velmora_assets_list"}, {"arguments", nullptr}});
    auto requests = loggedRequests(log, 2);
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& relayed : requests)
        EXPECT_EQ(relayed["arguments"], json::object());
}

TEST(VelmoraMCPMainTest, OwnerAnswersComeBackCanonicalWithTheErrorFlag) {
    struct Answer {
        std::string tool;
        json arguments;
        std::string answer;
        bool isError;
    };
    const std::vector<Answer> answers = {
        {"velmora_assets_list", json::object(), R"([2, "b/c", {"z":1,"a":null}])", false},
        {"velmora_jobs_get", {{"jobId", "j"}}, R"("done")", false},
        {"velmora_jobs_cancel", {{"jobId", "j"}}, "null", false},
        {"velmora_preset_validate",
         {{"presetRef", "p"}, {"expectedSHA256", "s"}},
         R"({"code":0,"detail":"x"})",
         true},
    };
    Bundle bundle;
    std::vector<std::string> options;
    for (const auto& a : answers)
        options.insert(options.end(), {"--answer", a.tool + "=" + a.answer});
    Owner owner(bundle, options);
    Session session(bundle);
    session.initialize();
    for (const auto& a : answers) {
        SCOPED_TRACE(a.tool);
        json reply = session.call("tools/call", {{"name", a.tool}, {"arguments", a.arguments}});
        EXPECT_EQ(reply["result"],
                  (json{{"content",
                         {{{"type", "text"}, {"text", WireJSON::parse(a.answer, 65536).data()}}}},
                        {"isError", a.isError}}));
    }
}

TEST(VelmoraMCPMainTest, CapabilitiesGainProfileAndVersionsOnlyWithAnEpoch) {
    const json versions = {"2025-06-18", "2025-11-25"};
    struct Case {
        const char* label;
        json answer;
        bool compatibility;
        json expected;
    };
    const std::vector<Case> cases = {
        {"epoch, compatibility off",
         {{"ownerEpoch", 3}, {"activeCompatibilityProfile", "owner's"}, {"mode", "local"}},
         false,
         {{"ownerEpoch", 3},
          {"activeCompatibilityProfile", "none"},
          {"mode", "local"},
          {"adapterProtocolVersions", versions}}},
        {"epoch, compatibility on",
         {{"ownerEpoch", "e"}},
         true,
         {{"ownerEpoch", "e"},
          {"activeCompatibilityProfile", profile},
          {"adapterProtocolVersions", versions}}},
        {"no epoch", {{"mode", "local"}}, false, {{"mode", "local"}}},
        {"empty object", json::object(), false, json::object()},
        {"not an object", {"ownerEpoch"}, false, {"ownerEpoch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bundle bundle;
        Owner owner(bundle, {"--answer", "velmora_capabilities_get=" + c.answer.dump(), "--answer",
                             "velmora_job_report=" + c.answer.dump()});
        Session session(bundle, c.compatibility
                                    ? std::vector<std::string>{"--compatibility", profile}
                                    : std::vector<std::string>{});
        session.initialize();
        auto outcome = session.tool("velmora_capabilities_get");
        EXPECT_EQ(outcome.value, c.expected);
        EXPECT_FALSE(outcome.isError);
        json read = session.call("resources/read", {{"uri", "velmora://capabilities"}});
        EXPECT_EQ(json::parse(read["result"]["contents"][0]["text"].get<std::string>()),
                  c.expected);
        // A job report that looks like a descriptor comes back as the owner sent it.
        json report =
            session.call("resources/read", {{"uri", "velmora://jobs/" + jobUUID + "/report"}});
        EXPECT_EQ(json::parse(report["result"]["contents"][0]["text"].get<std::string>()),
                  c.answer);
    }
}

TEST(VelmoraMCPMainTest, JobReportAddressRelaysUpperCaseAndKeepsTheAddress) {
    Bundle bundle;
    fs::path log = bundle.root / "requests.log";
    Owner owner(bundle, {"--log", log.string()});
    Session session(bundle);
    session.initialize();

    std::string uri = "velmora://jobs/" + jobUUID + "/report";
    json read = session.call("resources/read", {{"uri", uri}})["result"];
    ASSERT_EQ(read["contents"].size(), 1u);
    EXPECT_EQ(read["contents"][0]["uri"], uri);
    EXPECT_EQ(read["contents"][0]["mimeType"], "application/json");
    json upper = {{"jobId", "0F0E0D0C-0B0A-4908-A706-05040302010A"}};
    auto requests = loggedRequests(log);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "velmora_job_report");
    EXPECT_EQ(requests[0]["arguments"], upper);
    EXPECT_EQ(json::parse(read["contents"][0]["text"].get<std::string>())["arguments"], upper);

    const std::vector<std::string> refused = {
        "velmora://jobs/report",
        "velmora://jobs//report",
        "velmora://jobs/" + jobUUID + "/report/",
        "velmora://Jobs/" + jobUUID + "/report",
        "velmora://jobs/" + jobUUID,
        "velmora://jobs/0f0e0d0c-0b0a-4908-a706-05040302010g/report",
        "velmora://jobs/0f0e0d0c0b0a-4908-a706-05040302010a-/report",
        "velmora://Capabilities",
    };
    for (const auto& address : refused) {
        SCOPED_TRACE(address);
        json reply = session.call("resources/read", {{"uri", address}});
        EXPECT_EQ(reply, invalidParams(session.lastId(), "Unknown bounded resource"));
    }
    EXPECT_EQ(loggedRequests(log, 2, 0.3).size(), 1u);
}

TEST(VelmoraMCPMainTest, OwnerStoppedGivesAppNotRunning) {
    Bundle bundle;
    Owner owner(bundle, {});
    Session session(bundle);
    session.initialize();
    EXPECT_FALSE(session.tool("velmora_jobs_get", {{"jobId", "j"}}).isError);
    owner.stop();
    auto outcome = session.tool("velmora_jobs_get", {{"jobId", "j"}});
    EXPECT_TRUE(outcome.isError);
    EXPECT_EQ(outcome.value, json::parse(MCPContract::failure("APP_NOT_RUNNING", "none").data()));
    expectCleanEnd(session);
}

TEST(VelmoraMCPMainTest, CancelledCallSendsNoReply) {
    Bundle bundle;
    fs::path log = bundle.root / "requests.log";
    Owner owner(bundle, {"--log", log.string(), "--delay", "30"});
    Session session(bundle);
    session.initialize();
    ASSERT_TRUE(session.process().write(request(
        41, "tools/call", {{"name", "velmora_jobs_get"}, {"arguments", {{"jobId", "j"}}}})));
    ASSERT_EQ(loggedRequests(log).size(), 1u);
    ASSERT_TRUE(session.process().write(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":41}})"));
    ASSERT_TRUE(session.process().write(request(42, "ping")));
    EXPECT_EQ(session.process().readLine(), R"({"id":42,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(session.process().readLine(std::chrono::seconds(1)), std::nullopt);
    expectCleanEnd(session);
}

TEST(VelmoraMCPMainTest, CancellationBeforeInitializeEndsTheRunWithStatusTwo) {
    Bundle bundle;
    Session session(bundle);
    ASSERT_TRUE(session.process().write(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"));
    // The library's refusal answers no request in flight, so the transport fails; standard
    // input stays open.
    EXPECT_EQ(session.process().waitOrKill(), 2);
    EXPECT_EQ(session.process().outputText(), "");
    // The library's two log lines: the refused notification, then the loop's end.
    std::string errors = session.process().errorText();
    EXPECT_TRUE(std::regex_match(
        errors,
        std::regex(
            R"(\S+ error \S+: error=[^\n]* \[[^\]\n]+\] Error processing message\n)"
            R"(\S+ error \S+: error=[^\n]* \[[^\]\n]+\] Fatal error in message handling loop\n)")))
        << errors;
}

TEST(VelmoraMCPMainTest, LateCapabilitiesReadEndsTheRunWithStatusTwo) {
    Bundle bundle;
    Owner owner(bundle, {"--delay-tool", "velmora_capabilities_get=12"});
    Session session(bundle);
    session.initialize();
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        session.process().write(request(9, "resources/read", {{"uri", "velmora://capabilities"}})));
    EXPECT_EQ(session.process().waitOrKill(std::chrono::seconds(30)), 2);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(took, 7.9);
    EXPECT_LT(took, 11.0);
    EXPECT_EQ(session.process().outputText(), "");
    EXPECT_NE(session.process().errorText().find("Fatal error in message handling loop"),
              std::string::npos);
}

} // namespace
