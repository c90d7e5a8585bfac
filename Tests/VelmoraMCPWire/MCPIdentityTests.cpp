#include "VelmoraMCPWire/MCPIdentity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <spawn.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "CMCPIdentity/CMCPIdentity.h"
#include "Platform/CodeSigning/CodeSigning.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/Files.h"
#include "Tests/VelmoraMCPWire/ListenerProcess.h"
#include "VelmoraMCPWire/WireFailure.h"

namespace {

namespace fs = std::filesystem;
using namespace support::velmora_mcp_wire;

void writeFile(const fs::path& path, const std::string& content, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, perms);
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string referenceHash(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

template <typename Body> std::int32_t securityStatus(Body body) {
    try {
        body();
    } catch (const WireFailure& failure) {
        EXPECT_EQ(failure.kind(), WireFailure::Kind::security);
        return failure.status();
    }
    return 0;
}

TEST(MCPIdentityTest, BundledPairFollowsTheLayoutExactly) {
    TempFolder temp;
    fs::path base = fs::canonical(temp.path());
    writeFile(base / "A.app/Contents/Helpers/VelmoraMCP", "", fs::perms::owner_all);
    fs::create_directories(base / "elsewhere");
    fs::create_symlink(base / "A.app/Contents/Helpers/VelmoraMCP", base / "elsewhere/link");
    fs::create_directory_symlink(base / "A.app", base / "Alias");
    writeFile(base / "plain/Contents/Helpers/VelmoraMCP", "", fs::perms::owner_all);
    fs::create_directory_symlink(base / "plain", base / "Plain.app");

    struct Case {
        const char* given;
        const char* owner; // nullptr: the layout is refused
        const char* helper;
    };
    const std::vector<Case> cases = {
        {"A.app/Contents/Helpers/VelmoraMCP", "A.app/Contents/MacOS/Velmora",
         "A.app/Contents/Helpers/VelmoraMCP"},
        {"elsewhere/link", "A.app/Contents/MacOS/Velmora", "A.app/Contents/Helpers/VelmoraMCP"},
        {"Alias/Contents/Helpers/VelmoraMCP", "A.app/Contents/MacOS/Velmora",
         "A.app/Contents/Helpers/VelmoraMCP"},
        {"A.app/Contents/Helpers/../Helpers/./VelmoraMCP", "A.app/Contents/MacOS/Velmora",
         "A.app/Contents/Helpers/VelmoraMCP"},
        {"Missing.app/Contents/Helpers/any-name", "Missing.app/Contents/MacOS/Velmora",
         "Missing.app/Contents/Helpers/any-name"},
        {"Plain.app/Contents/Helpers/VelmoraMCP", nullptr, nullptr},
        {"B.app/Contents/helpers/VelmoraMCP", nullptr, nullptr},
        {"B.app/contents/Helpers/VelmoraMCP", nullptr, nullptr},
        {"B.APP/Contents/Helpers/VelmoraMCP", nullptr, nullptr},
        {"A.app/Contents/VelmoraMCP", nullptr, nullptr},
        {"A.app/Contents/Helpers/deeper/VelmoraMCP", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        if (!c.owner) {
            EXPECT_THROW(MCPIdentity::bundledPair(base / c.given), WireFailure);
            continue;
        }
        auto pair = MCPIdentity::bundledPair(base / c.given);
        EXPECT_EQ(pair.owner, base / c.owner);
        EXPECT_EQ(pair.helper, base / c.helper);
    }
}

TEST(MCPIdentityTest, EndpointLiesBelowTheHomeFolder) {
    const char* saved = std::getenv("HOME");
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    const fs::path fromPasswd = getpwuid(getuid())->pw_dir;
    const fs::path tail = "Library/Application Support/Velmora/Automation/owner.sock";
    struct Case {
        std::optional<std::string> home;
        fs::path expectedHome;
    };
    const std::vector<Case> cases = {
        {"/tmp/some home", "/tmp/some home"},
        {"relative/home", fromPasswd},
        {"", fromPasswd},
        {std::nullopt, fromPasswd},
    };
    for (const auto& c : cases) {
        if (c.home)
            setenv("HOME", c.home->c_str(), 1);
        else
            unsetenv("HOME");
        EXPECT_EQ(MCPIdentity::endpoint(), c.expectedHome / tail) << c.home.value_or("(unset)");
    }
    if (restore)
        setenv("HOME", restore->c_str(), 1);
    else
        unsetenv("HOME");
}

TEST(MCPIdentityTest, HashCoversTheWholeFileAcrossChunks) {
    TempFolder temp;
    struct Case {
        std::string content;
        std::string expected;
    };
    std::string chunk(65536, 'v');
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {chunk, referenceHash(chunk)},
        {chunk + "w", referenceHash(chunk + "w")},
        {chunk + chunk + chunk, referenceHash(chunk + chunk + chunk)},
    };
    for (const auto& c : cases) {
        fs::path file = temp.path() / "file";
        writeFile(file, c.content, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(MCPIdentity::hash(file), c.expected) << c.content.size() << " bytes";
    }
}

TEST(MCPIdentityTest, HashPassesFileErrorsOnAndClosesTheFile) {
    TempFolder temp;
    writeFile(temp.path() / "grows", "abc", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        fs::path path;
        int error;
        bool grows = false; // keeps growing while it is hashed
    };
    const std::vector<Case> cases = {
        {temp.path() / "missing", ENOENT},
        {temp.path(), EISDIR}, // opens, then the read fails
        {"/dev/null", EINVAL}, // a device: never read
        {temp.path() / "grows", EAGAIN, true},
    };
    for (const Case& c : cases) {
        std::size_t before = openDescriptors();
        std::optional<support::GrowingFile> growing;
        if (c.grows)
            growing.emplace(c.path.string());
        try {
            MCPIdentity::hash(c.path);
            ADD_FAILURE() << c.path << " hashed";
        } catch (const std::system_error& failure) {
            EXPECT_EQ(failure.code().value(), c.error) << c.path;
        }
        if (growing) {
            EXPECT_FALSE(growing->stop()) << "the hash did not end while the file grew";
        }
        EXPECT_EQ(openDescriptors(), before) << c.path;
    }
}

TEST(MCPIdentityTest, RequirementPinsTheContentOfAnExecutable) {
    TempFolder temp;
    const fs::path tool = temp.path() / "tool";
    writeFile(tool, "#!/bin/sh\n", fs::perms::owner_all);
    const std::string large(65537, 'v'); // one byte past a chunk
    writeFile(temp.path() / "large", large, fs::perms::owner_all);
    writeFile(temp.path() / "data", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(tool, temp.path() / "link");
    const std::string pinned = "cdhash H\"" + MCPIdentity::hash(tool) + "\"";

    struct Case {
        const char* name;
        std::int32_t status;
        std::string text = "";
    };
    const std::vector<Case> cases = {
        {"tool", 0, pinned},
        {"link", 0, pinned},
        {"large", 0, "cdhash H\"" + referenceHash(large) + "\""},
        {"missing", -67068},
        {"data", -67062}, // no execute bit
        {".", -67062},    // not a regular file
    };
    for (const auto& c : cases) {
        fs::path path = temp.path() / c.name;
        std::string text;
        EXPECT_EQ(securityStatus([&] { text = MCPIdentity::requirement(path); }), c.status)
            << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }

    // The text must fit with its zero byte; the buffer is left as it was otherwise.
    std::vector<char> buffer(pinned.size() + 1, 'x');
    EXPECT_EQ(vl_mcp_requirement(tool.c_str(), buffer.data(), static_cast<int>(pinned.size())), -1);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(vl_mcp_requirement(tool.c_str(), buffer.data(), static_cast<int>(buffer.size())), 0);
    EXPECT_EQ(std::string(buffer.data()), pinned);
}

// A listener forked from this test: its running image is this test binary.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override { ownImage = MCPIdentity::requirement("/proc/self/exe"); }

    std::unique_ptr<ListenerProcess> listen(ListenerProcess::Serve serve,
                                            std::optional<uid_t> switchTo = std::nullopt) {
        return std::make_unique<ListenerProcess>(bindSocket(socket(), 0600), std::move(serve),
                                                 switchTo);
    }
    fs::path socket() const { return temp.path() / "owner.sock"; }

    TempFolder temp;
    std::string ownImage;
};

TEST_F(PeerTest, VerifyChecksTheRunningImageAgainstTheRequirement) {
    writeFile(temp.path() / "other", "other", fs::perms::owner_all);
    const std::string other = MCPIdentity::requirement(temp.path() / "other");
    std::string upper = ownImage;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.replace(0, 8, "cdhash H");

    struct Case {
        std::string requirement;
        std::int32_t status;
    };
    const std::vector<Case> cases = {
        {ownImage, 0},
        {" \t" + ownImage + " \n", 0},
        {other, -67050},
        {upper, -67052},
        {"cdhash H\"" + std::string(64, 'a'), -67052},
        {"identifier \"app.velmora\"", -67052},
        {"", -67052},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requirement);
        fs::remove(socket());
        auto listener = listen(drain);
        int fd = vl_mcp_connect(socket().c_str());
        ASSERT_GE(fd, 0);
        std::size_t before = openDescriptors();
        EXPECT_EQ(securityStatus([&] { MCPIdentity::verify(fd, c.requirement); }), c.status);
        EXPECT_EQ(openDescriptors(), before); // nothing the check made is left open
        ::close(fd);
        EXPECT_EQ(listener->wait(), 0);
    }
}

TEST_F(PeerTest, PeerOfAnotherUserFailsBeforeAnyCodeCheck) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching the listener's user needs root";
    auto listener = listen(drain, 65534);
    int fd = vl_mcp_connect(socket().c_str());
    ASSERT_GE(fd, 0);
    // An unreadable requirement would give -67052 if the code were looked at.
    EXPECT_EQ(vl_mcp_verify_peer(fd, "not a requirement"), -1);
    EXPECT_EQ(vl_mcp_verify_peer(fd, ownImage.c_str()), -1);
    ::close(fd);
}

TEST_F(PeerTest, PeerWhoseProcessHasEndedHasNoCode) {
    auto listener = listen(holdOpen);
    int fd = vl_mcp_connect(socket().c_str());
    ASSERT_GE(fd, 0);
    listener->kill();
    EXPECT_EQ(vl_mcp_verify_peer(fd, ownImage.c_str()), -67065);
    ::close(fd);
}

// A peer whose running image is `image`: it listens on the socket and then becomes that program,
// which never accepts; connections wait in the backlog and still name it as their peer.
class ImagePeer {
public:
    ImagePeer(const fs::path& socket, const fs::path& image) {
        fs::remove(socket);
        int bound = bindSocket(socket, 0600);
        if (bound < 0)
            throw std::runtime_error("setup failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(60); // kept across exec: never outlives a test run that lost track of it
            if (::listen(bound, 16) != 0 || ::fcntl(bound, F_SETFD, 0) != 0)
                ::_exit(121);
            ::execl(image.c_str(), image.c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(bound);
        const fs::path exe = "/proc/" + std::to_string(pid_) + "/exe";
        if (pid_ < 0 || !support::eventually([&] {
                std::error_code error;
                return fs::read_symlink(exe, error) == image;
            }))
            throw std::runtime_error("the peer did not start " + image.string());
    }
    ~ImagePeer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ImagePeer(const ImagePeer&) = delete;
    ImagePeer& operator=(const ImagePeer&) = delete;

private:
    pid_t pid_ = -1;
};

// The status and the number of running images hashed meanwhile, over `connections` checks of
// the peer on the socket, each on a connection of its own and on a thread of its own.
std::pair<std::int32_t, unsigned long>
verifyPeer(const fs::path& socket, const std::string& requirement, int connections = 1) {
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i)
        fds.push_back(vl_mcp_connect(socket.c_str()));
    unsigned long before = vl_cs_image_hashes_for_testing();
    std::vector<std::int32_t> statuses(fds.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < fds.size(); ++i)
        threads.emplace_back(
            [&, i] { statuses[i] = vl_mcp_verify_peer(fds[i], requirement.c_str()); });
    for (auto& thread : threads)
        thread.join();
    for (int fd : fds)
        ::close(fd);
    for (std::int32_t status : statuses)
        EXPECT_EQ(status, statuses.front());
    return {statuses.front(), vl_cs_image_hashes_for_testing() - before};
}

// Waits until the file's status-change time lies far enough back for the check to remember it.
bool settled(const fs::path& file, struct stat& info) {
    return support::eventually(
        [&] { return ::stat(file.c_str(), &info) == 0 && info.st_ctim.tv_sec < time(nullptr) - 3; },
        std::chrono::seconds(6));
}

// Other content of the same size, written in place.
void flipLastByte(const fs::path& file) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(-1, std::ios::end);
    char last = static_cast<char>(stream.get());
    stream.seekp(-1, std::ios::end);
    stream.put(static_cast<char>(last ^ 1));
}

// A private copy of a program for a peer to run, with the socket it listens on.
struct PeerImageFile {
    PeerImageFile() {
        fs::copy_file("/bin/sleep", image);
        fs::permissions(image, fs::perms::owner_all);
        requirement = MCPIdentity::requirement(image);
    }
    TempFolder temp;
    fs::path image = temp.path() / "image";
    fs::path socket = temp.path() / "owner.sock";
    std::string requirement;
};

TEST(MCPIdentityTest, PeerImageIsHashedAgainOnlyWhenItsSettledStatusChanges) {
    PeerImageFile file;
    const fs::path& image = file.image;
    const fs::path& socket = file.socket;
    const std::string& requirement = file.requirement;
    const std::string otherFile = "cdhash H\"" + referenceHash("other") + "\"";
    using Result = std::pair<std::int32_t, unsigned long>;
    {
        // A status changed within the last few seconds may change again unseen.
        ImagePeer peer(socket, image);
        EXPECT_EQ(verifyPeer(socket, requirement), Result(0, 1));
        EXPECT_EQ(verifyPeer(socket, requirement), Result(0, 1));
    }
    struct stat info {};
    ASSERT_TRUE(settled(image, info));
    {
        ImagePeer peer(socket, image);
        // Checks at once each hash until one of them has remembered the image.
        auto [status, hashes] = verifyPeer(socket, requirement, 4);
        EXPECT_EQ(status, 0);
        EXPECT_GE(hashes, 1u);
        EXPECT_EQ(verifyPeer(socket, requirement), Result(0, 0));
        EXPECT_EQ(verifyPeer(socket, std::string(" ") + requirement, 4), Result(0, 0));
        // The remembered image still satisfies only its own requirement.
        EXPECT_EQ(verifyPeer(socket, otherFile), Result(-67050, 1));
        EXPECT_EQ(verifyPeer(socket, requirement), Result(0, 0));
    }
    // New content with the old size and modification time: only the status-change time tells.
    flipLastByte(image);
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
    ImagePeer peer(socket, image);
    EXPECT_EQ(verifyPeer(socket, requirement), Result(-67050, 1));
}

// A check remembers the image only with the hash it computed itself: a code object keeps the one
// from its first check, which may be of content the file no longer holds.
TEST(MCPIdentityTest, PeerImageIsRememberedWithTheHashOfItsStatus) {
    PeerImageFile file;
    const fs::path& image = file.image;
    const fs::path& socket = file.socket;
    const std::string& requirement = file.requirement;
    vl_cs_code* code = nullptr;
    auto checkCode = [&] {
        vl_cs_requirement* parsed = nullptr;
        vl_cs_status status = vl_cs_requirement_create_with_string(requirement.c_str(), 0, &parsed);
        if (status == VL_CS_OK)
            status = vl_cs_code_check_validity(code, VL_CS_FLAGS_STRICT_VALIDATE, parsed);
        vl_cs_requirement_release(parsed);
        return status;
    };
    {
        ImagePeer peer(socket, image);
        int fd = vl_mcp_connect(socket.c_str());
        ASSERT_GE(fd, 0);
        vl_cs_peer_token token;
        ASSERT_EQ(vl_cs_peer_token_read(fd, &token), 0);
        ASSERT_EQ(vl_cs_code_copy_guest_with_token(&token, VL_CS_FLAGS_DEFAULT, &code), 0);
        vl_cs_peer_token_release(&token);
        ::close(fd);
        EXPECT_EQ(checkCode(), 0);
    }
    // The code object that hashed the old content is checked again once the new status settled.
    flipLastByte(image);
    ASSERT_NE(MCPIdentity::requirement(image), requirement);
    struct stat info {};
    ASSERT_TRUE(settled(image, info));
    checkCode();
    vl_cs_code_release(code);

    ImagePeer peer(socket, image);
    EXPECT_EQ(verifyPeer(socket, requirement), std::make_pair(-67050, 1ul));
}

// A reused pid must not pass for the peer. In a private pid namespace the listener's pid goes,
// once the listener has ended, to a process that runs the very image the requirement names.
TEST(MCPIdentityTest, PeerWhosePidPassedToTheOwnerImageHasNoCode) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a private pid namespace with a chosen next pid needs root";
    const fs::path program = fs::path(PIDREUSE_PROGRAM);
    ASSERT_TRUE(fs::exists(program)) << program;
    TempFolder temp;

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The first process of the namespace is the helper, with a /proc of the namespace's own.
    std::vector<std::string> args = {
        "unshare",      "--pid",        "--mount",        "--fork",
        "--mount-proc", "--kill-child", program.string(), temp.path().string()};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        GTEST_SKIP() << "unshare cannot be run: " << std::strerror(spawned);
    }
    const std::string output = readAll(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    const std::string lines = "\n" + output;
    auto has = [&](const std::string& line) {
        return lines.find("\n" + line) != std::string::npos;
    };
    if (auto at = lines.find("\nskip "); at != std::string::npos)
        GTEST_SKIP() << lines.substr(at + 6);
    if (!has("in namespace\n") && has("unshare: "))
        GTEST_SKIP() << "the private pid namespace cannot be made: " << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_TRUE(has("live 0\n")) << output; // the listener itself passes
    EXPECT_TRUE(has("reused -67065\n")) << output;
}

// The channel's waits rest on a descriptor that never blocks, and no program started meanwhile
// may keep the connection open.
TEST_F(PeerTest, ConnectedDescriptorIsNonBlockingAndClosedOnExec) {
    auto listener = listen(drain);
    int fd = vl_mcp_connect(socket().c_str());
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    EXPECT_EQ(listener->wait(), 0);
}

TEST(MCPIdentityTest, VerifyRefusesWhatIsNotAConnectedSocket) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    EXPECT_EQ(vl_mcp_verify_peer(pipeEnds[0], "x"), -1);
    EXPECT_EQ(vl_mcp_verify_peer(-1, "x"), -1);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

} // namespace
