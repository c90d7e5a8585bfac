/*
 * Exercises MCPChannel against real peers. connect checks the owner folder and socket (mode,
 * owner, links, path length, whether anything listens), the peer's user, and the peer's executable
 * against an image requirement. receive and send move length-prefixed JSON frames under one
 * deadline and a size limit, and interrupt, close and destruction end the channel. Peers are
 * ListenerProcess children forked from this binary and scripted with serve functions, or the owner
 * listener program started with posix_spawn. ChannelTest binds in the parent, starts the listener,
 * then connects; the descriptor tests build channels straight on socketpair ends.
 */
#include "VelmoraMCPWire/MCPChannel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "CMCPIdentity/CMCPIdentity.h"
#include "Tests/VelmoraMCPWire/ListenerProcess.h"
#include "VelmoraMCPWire/MCPIdentity.h"
#include "VelmoraMCPWire/WireFailure.h"

// Passed to posix_spawn so the spawned owner listener inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace support::velmora_mcp_wire;
using Kind = WireFailure::Kind;

// Runs body and returns the kind of any WireFailure it throws, or nullopt when it returns
// normally; any other exception passes through to the test.
template <typename Body> std::optional<Kind> failureOf(Body body) {
    try {
        body();
    } catch (const WireFailure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

// A listener forked from this test, so its running image is this test binary.
class ChannelTest : public ::testing::Test {
protected:
    // A forked child runs this same test binary, so the requirement of /proc/self/exe is the one
    // its image meets.
    void SetUp() override { ownImage = MCPIdentity::requirement("/proc/self/exe"); }

    // Connects to a listener that runs `serve` on its end of the connection.
    std::unique_ptr<MCPChannel> connectTo(ListenerProcess::Serve serve) {
        // The parent binds with mode 0600 so the socket file stays the test user's; a failed bind
        // gives -1 and the ListenerProcess constructor throws. That constructor returns only after
        // the child is listening, so the connect on the next line cannot race the listen.
        listener = std::make_unique<ListenerProcess>(bindSocket(socket(), 0600), std::move(serve));
        return MCPChannel::connect(socket(), ownImage);
    }
    // Tests that connect more than once remove this file first, since binding fails on a path that
    // already exists.
    fs::path socket() const { return temp.path() / "owner.sock"; }

    // Declared before listener, so it is destroyed after it: the child is killed and reaped before
    // temp is destroyed.
    TempFolder temp;
    std::string ownImage;
    std::unique_ptr<ListenerProcess> listener;
};

TEST_F(ChannelTest, ConnectRequiresAPrivateFolderAndSocket) {
    // serving: a child accepts and drains; boundOnly: the socket file exists but nothing listens;
    // none: there is no socket file at all.
    enum class Listener { serving, boundOnly, none };
    enum class Stranger { none, folder, socket };
    struct Case {
        const char* name;
        mode_t folderMode = 0700;
        mode_t socketMode = 0600;
        bool folderLink = false;
        bool socketLink = false;
        // The full length in bytes of the path handed to connect.
        std::size_t pathLength = 0; // 0: the usual names
        Listener listener = Listener::serving;
        Stranger stranger = Stranger::none;
        // Only reachable cases expect connect to succeed; every other case expects Kind::closed.
        bool reachable = false;
    };
    // At 104 bytes the socket is still bound and served, since a failed bind would make
    // ListenerProcess throw, so that refusal comes from connect itself.
    const std::vector<Case> cases = {
        {.name = "private folder and socket", .reachable = true},
        {.name = "path of 103 bytes", .pathLength = 103, .reachable = true},
        {.name = "path of 104 bytes", .pathLength = 104},
        {.name = "socket mode 0660", .socketMode = 0660},
        {.name = "socket mode 0700", .socketMode = 0700},
        {.name = "folder mode 0750", .folderMode = 0750},
        {.name = "folder mode 0755", .folderMode = 0755},
        {.name = "socket through a link", .socketLink = true},
        {.name = "folder through a link", .folderLink = true},
        {.name = "no socket", .listener = Listener::none},
        {.name = "nobody listening", .listener = Listener::boundOnly},
        {.name = "folder of another user", .stranger = Stranger::folder},
        {.name = "socket of another user", .stranger = Stranger::socket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stranger != Stranger::none && geteuid() != 0)
            continue; // chown needs root
        // A fresh base folder per case, so no case sees the files of another.
        TempFolder base;
        const std::string baseText = base.path().string();
        // The path is base, '/', folder, '/', 's', so the folder name takes pathLength minus the
        // base length minus 3 bytes; with a 20-byte base and 103 bytes that is 80 letters.
        std::string folderName =
            c.pathLength ? std::string(c.pathLength - baseText.size() - 3, 'd') : "Automation";
        std::string socketName = c.pathLength ? "s" : "owner.sock";
        // With folderLink the real folder is named target and folderName becomes a directory link
        // to it, so path passes through the link.
        fs::path folder = base.path() / (c.folderLink ? "target" : folderName);
        fs::create_directory(folder);
        if (c.folderLink)
            fs::create_directory_symlink(folder, base.path() / folderName);
        fs::path path = base.path() / folderName / socketName;
        // Confirms the length arithmetic above; for the usual names it compares the size with
        // itself.
        ASSERT_EQ(path.string().size(), c.pathLength ? c.pathLength : path.string().size());
        // With socketLink the socket is bound at real.sock and socketName is a link to it.
        fs::path bound = c.socketLink ? folder / "real.sock" : folder / socketName;
        if (c.socketLink)
            fs::create_symlink(bound, folder / socketName);

        // none leaves no socket file behind; fd stays -1 and is never used.
        int fd = c.listener == Listener::none ? -1 : bindSocket(bound, c.socketMode);
        std::unique_ptr<ListenerProcess> peer;
        // Only serving hands fd to a child, whose constructor closes the parent's copy; boundOnly
        // keeps it open in the parent until the end of the case.
        if (c.listener == Listener::serving)
            peer = std::make_unique<ListenerProcess>(fd, drain);
        // Mode and owner change only after the socket is bound and any child listens, so those
        // earlier steps run in a folder the test user owns.
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        if (c.stranger == Stranger::folder) {
            // Gives the folder to uid and gid 65534, so it no longer belongs to the connecting
            // user.
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        if (c.stranger == Stranger::socket) {
            ASSERT_EQ(::chown(bound.c_str(), 65534, 65534), 0);
        }

        // A returned channel is destroyed at the end of the statement, so each case closes its
        // connection at once.
        auto failure = failureOf([&] { MCPChannel::connect(path, ownImage); });
        if (c.reachable)
            EXPECT_EQ(failure, std::nullopt);
        else
            EXPECT_EQ(failure, Kind::closed);
        // Only boundOnly left a descriptor in the parent; a serving child is killed when peer
        // leaves scope.
        if (c.listener == Listener::boundOnly)
            ::close(fd);
        ::chmod(folder.c_str(), 0700);
    }
}

// The owner listener runs as its own program, from the bundle or from elsewhere.
TEST(ChannelOwnerTest, OnlyTheOwnerExecutableIsTalkedTo) {
    // OWNERLISTENER_PROGRAM is a macro naming the separately built owner listener program.
    const fs::path program = fs::path(OWNERLISTENER_PROGRAM);
    struct Case {
        const char* name;
        bool alteredOwner;  // the bundle's Velmora differs from the listener by one byte
        bool runFromBundle; // else the listener runs from the build folder
        // The WireFailure status expected from connect; 0 means the whole exchange must succeed.
        std::int32_t status;
    };
    const std::vector<Case> cases = {
        {"the owner executable itself", false, true, 0},
        // Identity is the content, as an ad-hoc signature pins it: the same bytes anywhere pass.
        {"the same bytes elsewhere", false, false, 0},
        {"a different executable", true, false, -67050},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        fs::path helper = temp.path() / "Velmora.app/Contents/Helpers/VelmoraMCP";
        // pair.owner is where the copy of the listener program goes, and its requirement is what
        // connect is given.
        auto pair = MCPIdentity::bundledPair(helper);
        fs::create_directories(pair.owner.parent_path());
        fs::copy_file(program, pair.owner);
        // Appending one byte makes the copy differ from the program that actually runs from the
        // build folder, so its requirement cannot match.
        if (c.alteredOwner)
            std::ofstream(pair.owner, std::ios::app | std::ios::binary) << '\n';
        const std::string requirement = MCPIdentity::requirement(pair.owner);
        fs::path folder = temp.path() / "Automation";
        fs::create_directory(folder);
        // owner_all gives the folder mode 0700, the private mode connect requires.
        fs::permissions(folder, fs::perms::owner_all);
        fs::path path = folder / "owner.sock";

        int out[2];
        // The child's standard output goes into this pipe; dup2 onto 1 clears close-on-exec for
        // that copy, while the O_CLOEXEC originals close in the child at exec.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string image = c.runFromBundle ? pair.owner.string() : program.string();
        std::string socketArg = path.string();
        char* argv[] = {image.data(), socketArg.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, image.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Waits for six bytes of the listener's output before connecting; their content is not
        // checked.
        char ready[6] = {};
        ASSERT_EQ(::read(out[0], ready, sizeof ready), 6);
        ::close(out[0]);

        std::optional<Kind> failure;
        std::int32_t status = 0;
        try {
            // The listener is expected to send the hello frame back unchanged.
            auto channel = MCPChannel::connect(path, requirement);
            WireJSON hello = WireJSON::object({{"apiVersion", 1}});
            channel->send(hello, 2);
            EXPECT_TRUE(channel->receive(2) == hello);
        } catch (const WireFailure& caught) {
            failure = caught.kind();
            status = caught.status();
        }
        // Reaped in every case, since the listener exits by itself after the exchange or the
        // refusal.
        int exit = 0;
        ::waitpid(pid, &exit, 0);
        if (c.status == 0) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_EQ(WEXITSTATUS(exit), 0);
        } else {
            EXPECT_EQ(failure, Kind::security);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(WEXITSTATUS(exit), 3); // closed before a byte was sent
        }
    }
}

// The child takes uid and gid 65534 only after the parent binds, so the socket file stays the
// parent's while SO_PEERCRED reports the other user; connect must throw exactly security(-1), kind
// and status both.
TEST_F(ChannelTest, PeerOfAnotherUserIsRefusedAndHearsNothing) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching the listener's user needs root";
    listener = std::make_unique<ListenerProcess>(bindSocket(socket(), 0600), drain, 65534);
    try {
        MCPChannel::connect(socket(), ownImage);
        ADD_FAILURE() << "connected";
    } catch (const WireFailure& caught) {
        EXPECT_EQ(caught, WireFailure::security(-1));
    }
    // drain exits 0 only when readAll came back empty.
    EXPECT_EQ(listener->wait(), 0); // the descriptor was closed with no byte sent
}

// One scripted write: wait delayMs milliseconds, then send bytes.
struct Step {
    int delayMs;
    std::string bytes;
};

// Serving that writes the steps in order, each after its delay, then keeps the connection open
// or closes its end.
ListenerProcess::Serve script(std::vector<Step> steps, bool closeAfter = false) {
    // The lambda runs in the child; a failed write, as when the peer has gone, exits with 1 and
    // skips the remaining steps.
    return [steps = std::move(steps), closeAfter](int fd) {
        for (const auto& step : steps) {
            ::usleep(static_cast<useconds_t>(step.delayMs) * 1000);
            if (!writeAll(fd, step.bytes))
                return 1;
        }
        // The process stays, so its code can still be checked, while its end may close.
        if (closeAfter)
            ::close(fd);
        // Blocks until the ListenerProcess destructor or kill() sends SIGKILL.
        return holdOpen(fd);
    };
}

// A JSON string of letters bytes plus two quotes; quoted(65534) is 65,536 bytes, the largest
// payload these tests accept.
std::string quoted(std::size_t letters) {
    return "\"" + std::string(letters, 'a') + "\"";
}

// The first two cases send the same bytes. With 30 ms gaps (120 ms before the body) they fit 2 s;
// with 150 ms gaps (600 ms) they miss 0.5 s although no single gap does, so the deadline spans the
// whole frame rather than each read.
TEST_F(ChannelTest, ReceiveReadsOneFrameUnderOneDeadline) {
    const std::string small = "{\"a\":1}";
    const std::string largest = quoted(65534);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool closeAfter;
        double timeout;
        std::optional<Kind> failure;
        std::string payload; // what the value reads as, when it succeeds
    };
    // Headers are four bytes, big-endian: {0,0,0,7} announces the seven bytes of small. Sizes 0
    // and 65,537 are refused as limit from the header alone, with no body sent.
    const std::vector<Case> cases = {
        {"header one byte at a time",
         {{0, {'\0'}}, {30, {'\0'}}, {30, {'\0'}}, {30, {'\x07'}}, {30, small}},
         false,
         2,
         std::nullopt,
         small},
        {"spread wider than the one deadline",
         {{0, {'\0'}}, {150, {'\0'}}, {150, {'\0'}}, {150, {'\x07'}}, {150, small}},
         false,
         0.5,
         Kind::timeout,
         ""},
        {"whitespace around the value", {{0, frame(" [1] ")}}, false, 2, std::nullopt, "[1]"},
        {"announced 65,536", {{0, frame(largest)}}, false, 5, std::nullopt, largest},
        {"announced 65,537", {{0, header(65537)}}, false, 2, Kind::limit, ""},
        {"announced 0", {{0, header(0)}}, false, 2, Kind::limit, ""},
        {"peer closes inside the header", {{0, std::string(2, '\0')}}, true, 2, Kind::closed, ""},
        {"peer closes inside the body", {{0, header(10) + "[1"}}, true, 2, Kind::closed, ""},
        {"payload that is not JSON", {{0, frame("{\"a\":}")}}, false, 2, Kind::invalid, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case binds again at the same path, so the previous socket file must go.
        fs::remove(socket());
        auto channel = connectTo(script(c.steps, c.closeAfter));
        std::optional<WireJSON> value;
        auto failure = failureOf([&] { value = channel->receive(c.timeout); });
        EXPECT_EQ(failure, c.failure);
        // value is compared only when success was expected and the receive produced one.
        if (!c.failure && value) {
            EXPECT_EQ(value->data(), c.payload);
        }
        // The channel closes and resetting listener kills and reaps the child before the next
        // case.
        channel->close();
        listener.reset();
    }
}

// poll first waits until the frames are readable, so the zero time-out fails with data already
// waiting; the two later receives still read 1 and then 2.
TEST_F(ChannelTest, TimeoutOfZeroConsumesNothing) {
    auto channel = connectTo(script({{0, frame("1") + frame("2")}}));
    pollfd entry{channel->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    EXPECT_EQ(failureOf([&] { channel->receive(0); }), Kind::timeout);
    EXPECT_EQ(channel->receive(2).data(), "1");
    EXPECT_EQ(channel->receive(2).data(), "2"); // bytes after a frame wait for the next receive
}

// Canonical text orders members by name (b, given first, comes out after a) and leaves '/'
// unescaped; a string of 65,534 letters encodes to 65,536 bytes, and one more letter crosses the
// limit.
TEST_F(ChannelTest, SendWritesOneCanonicalFrame) {
    const std::string largest = quoted(65534);
    struct Case {
        const char* name;
        WireJSON message;
        double timeout;
        std::optional<Kind> failure;
        std::string received; // every byte the peer saw
    };
    // Each failing case expects the peer to see no byte at all, so a refused send writes nothing.
    const std::vector<Case> cases = {
        {"canonical text", WireJSON::object({{"b", 1}, {"a", "x/y"}}), 2, std::nullopt,
         frame("{\"a\":\"x/y\",\"b\":1}")},
        {"payload of 65,536 bytes", WireJSON(std::string(65534, 'a')), 5, std::nullopt,
         frame(largest)},
        {"payload of 65,537 bytes", WireJSON(std::string(65535, 'a')), 5, Kind::limit, ""},
        {"time-out of 0", WireJSON::object({}), 0, Kind::timeout, ""},
        {"time-out not a number", WireJSON::object({}), std::nan(""), Kind::timeout, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(socket());
        auto channel =
            connectTo([expected = c.received](int fd) { return readAll(fd) == expected ? 0 : 1; });
        EXPECT_EQ(failureOf([&] { channel->send(c.message, c.timeout); }), c.failure);
        channel->close();
        EXPECT_EQ(listener->wait(), 0);
    }
}

TEST_F(ChannelTest, SendToAPeerThatLeftFailsWithoutASignal) {
    // The peer stays alive (its code is checked) but closes its end at once.
    auto channel = connectTo([](int fd) {
        ::close(fd);
        return holdOpen(fd);
    });
    // A closed peer end still reads as readable (end of file), so poll confirms the close happened
    // before the send.
    pollfd entry{channel->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 2000), 1);
    // The send must report closed rather than let SIGPIPE end the test process.
    EXPECT_EQ(failureOf([&] { channel->send(WireJSON::object({}), 2); }), Kind::closed);
}

// receive waits with a 20 s deadline on a peer that sends nothing; interrupt from another thread
// after 100 ms must end it as closed well under 5 s.
TEST_F(ChannelTest, InterruptWakesAWaitingReceive) {
    auto channel = connectTo(holdOpen);
    std::optional<Kind> failure;
    auto started = std::chrono::steady_clock::now();
    std::thread receiver([&] { failure = failureOf([&] { channel->receive(20); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    channel->interrupt();
    receiver.join();
    EXPECT_EQ(failure, Kind::closed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // After interrupt, send and receive keep failing as closed, and a second interrupt is
    // harmless.
    EXPECT_EQ(failureOf([&] { channel->send(WireJSON::object({}), 2); }), Kind::closed);
    channel->interrupt(); // repeatable
    EXPECT_EQ(failureOf([&] { channel->receive(2); }), Kind::closed);
}

// After interrupt() nothing more crosses the channel: not the frames the peer had already
// queued, nor the rest of a send that waits for buffer space.
TEST(ChannelDescriptorTest, InterruptClosesQueuedFramesAndWaitingSends) {
    {
        // The channel is built directly on one end of a non-blocking socketpair; the test writes
        // on the other end.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        MCPChannel channel(pair[0]);
        ASSERT_TRUE(writeAll(pair[1], frame("1") + frame("2")));
        // Both frames are already queued when interrupt runs, yet neither receive returns them.
        channel.interrupt();
        EXPECT_EQ(failureOf([&] { channel.receive(2); }), Kind::closed);
        EXPECT_EQ(failureOf([&] { channel.receive(2); }), Kind::closed);
        ::close(pair[1]);
    }
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        MCPChannel channel(pair[0]);
        // The peer reads nothing, so once the buffers are full a send waits for room.
        const std::string chunk(4096, 'x');
        // Writes on the channel's own end until the non-blocking send fails, which happens once
        // the buffers are full because nothing reads pair[1].
        while (::send(pair[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        std::optional<Kind> failure;
        std::thread sender([&] {
            // 60,000 payload bytes cannot fit, so the send waits for room until interrupt wakes
            // it.
            failure = failureOf([&] { channel.send(WireJSON(std::string(60000, 'a')), 20); });
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        channel.interrupt();
        sender.join();
        EXPECT_EQ(failure, Kind::closed);
        ::close(pair[1]);
    }
}

// After close a new socket takes the same number (reuse[0] may get it already, dup2 forces it
// otherwise); the write and read below show that a second close, interrupt and destruction all
// leave it open and connected.
TEST(ChannelDescriptorTest, CloseReleasesTheDescriptorOnce) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int number = pair[0];
    {
        MCPChannel channel(number);
        channel.close();
        // F_GETFD failing shows the descriptor was closed.
        ASSERT_EQ(::fcntl(number, F_GETFD), -1);
        // The number now belongs to another socket, which nothing below may touch.
        int reuse[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, reuse), 0);
        if (reuse[0] != number) {
            ASSERT_EQ(::dup2(reuse[0], number), number);
            ::close(reuse[0]);
        }
        channel.close();
        channel.interrupt();
        // Destruction does what close() does: nothing more.
        ASSERT_TRUE(writeAll(number, "x"));
        char byte = 0;
        EXPECT_EQ(::read(reuse[1], &byte, 1), 1);
        ::close(reuse[1]);
    }
    // Still open after the channel's destructor ran.
    EXPECT_NE(::fcntl(number, F_GETFD), -1);
    ::close(number);
    ::close(pair[1]);
}

// Destruction alone closes the descriptor: F_GETFD fails and the peer reads end of file (0).
TEST(ChannelDescriptorTest, DestructionClosesAnOpenChannel) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    { MCPChannel channel(pair[0]); }
    EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1);
    char byte = 0;
    EXPECT_EQ(::read(pair[1], &byte, 1), 0);
    ::close(pair[1]);
}

} // namespace
