/*
 * Tests the default FileManager on real items in temporary folders. It covers the permissions of
 * created folders, item kinds reported without following links, whole and limited reads that
 * refuse links, pipes or oversize files as each call asks, and a walk that stays off links and
 * reports a folder it cannot list. It also covers the home folder taken from HOME, moves that do
 * not replace, and opening a terminal without acquiring it. Some tests fork or change process-wide
 * state such as the umask and HOME.
 */
#include "Platform/AppKit/Error.h"
#include "Platform/AppKit/FileManager.h"
#include "Tests/Support/Files.h"
#include "Tests/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using appkit::FileManager;
using appkit::URL;

namespace {

// Returns the permission bits, including setuid, setgid and sticky, of the item the path reaches
// after links. A failed stat is recorded as a test failure and gives zero.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

FileManager& manager() {
    return FileManager::defaultManager();
}

// With umask 022, mkdir gives old exactly 0755. old must keep that mode while the new a and a/b
// both get the requested 0700.
TEST(FileManagerTest, FolderCreationGivesEveryNewFolderThePermissions) {
    support::TempFolder folder;
    ::umask(022);
    ASSERT_EQ(::mkdir((folder / "old").c_str(), 0755), 0);
    manager().createDirectory(URL::fileURLWithPath(folder / "old/a/b"),
                              FileManager::Intermediates::create, 0700);
    EXPECT_EQ(modeOf(folder / "old"), 0755u);
    EXPECT_EQ(modeOf(folder / "old/a"), 0700u);
    EXPECT_EQ(modeOf(folder / "old/a/b"), 0700u);

    // An existing folder is accepted unchanged; without intermediates it is an error.
    manager().createDirectory(URL::fileURLWithPath(folder / "old"),
                              FileManager::Intermediates::create, 0700);
    EXPECT_EQ(modeOf(folder / "old"), 0755u);
    // Without intermediates an existing folder is an error, though with them it was accepted.
    EXPECT_THROW(manager().createDirectory(URL::fileURLWithPath(folder / "old"),
                                           FileManager::Intermediates::none, 0700),
                 appkit::Error);

    support::writeFile(folder / "file", "");
    // A regular file at the path, or standing as a parent of it, is an error even with
    // intermediates.
    EXPECT_THROW(manager().createDirectory(URL::fileURLWithPath(folder / "file"),
                                           FileManager::Intermediates::create, 0700),
                 appkit::Error);
    EXPECT_THROW(manager().createDirectory(URL::fileURLWithPath(folder / "file/x"),
                                           FileManager::Intermediates::create, 0700),
                 appkit::Error);
}

// resourceValues describes the item named, not a link's target. The link reports isSymbolicLink
// and not isRegularFile, and the pipe reports none of the three kinds.
TEST(FileManagerTest, ResourceValuesDescribeTheItemItself) {
    support::TempFolder folder;
    support::writeFile(folder / "file", "12345");
    ASSERT_EQ(::symlink("file", (folder / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

    auto file = manager().resourceValues(URL::fileURLWithPath(folder / "file"));
    EXPECT_TRUE(file.isRegularFile);
    // 5 is the length of the text 12345.
    EXPECT_EQ(file.fileSize, 5u);
    auto link = manager().resourceValues(URL::fileURLWithPath(folder / "link"));
    EXPECT_TRUE(link.isSymbolicLink);
    EXPECT_FALSE(link.isRegularFile);
    auto pipe = manager().resourceValues(URL::fileURLWithPath(folder / "pipe"));
    EXPECT_FALSE(pipe.isRegularFile || pipe.isDirectory || pipe.isSymbolicLink);
    EXPECT_TRUE(manager().resourceValues(URL::fileURLWithPath(folder.path())).isDirectory);
    EXPECT_THROW(manager().resourceValues(URL::fileURLWithPath(folder / "missing")), appkit::Error);

    // Whole reads: links followed unless asked not to; a named pipe never blocks.
    EXPECT_EQ(manager().contentsAtPath(folder / "link").size(), 5u);
    // With FinalLink::refuse the read fails because the last component is a symbolic link.
    EXPECT_THROW(manager().contentsAtPath(folder / "link", FileManager::FinalLink::refuse),
                 appkit::Error);
    // Reading a named pipe that nobody writes gives empty data instead of waiting.
    EXPECT_TRUE(manager().contentsAtPath(folder / "pipe").empty());

    // Opening for a reader of its own: as whole reads open, links and pipes as above.
    auto opened = [&](const std::string& path, FileManager::FinalLink finalLink) {
        // UniqueFD owns the descriptor for the lambda's scope. A failed read becomes the text
        // error, so it cannot be mistaken for an empty read.
        platform::UniqueFD fd = manager().descriptorForReading(path, finalLink);
        char bytes[16];
        ssize_t count = ::read(fd.get(), bytes, sizeof bytes);
        return count < 0 ? std::string("error") : std::string(bytes, count);
    };
    // Following the link reads the target's five bytes; refusing it throws, and the idle pipe
    // reads as empty.
    EXPECT_EQ(opened(folder / "link", FileManager::FinalLink::follow), "12345");
    EXPECT_THROW(opened(folder / "link", FileManager::FinalLink::refuse), appkit::Error);
    EXPECT_EQ(opened(folder / "pipe", FileManager::FinalLink::follow), "");
    EXPECT_THROW(opened(folder / "missing", FileManager::FinalLink::follow), appkit::Error);
}

// contentsOfRegularFile accepts only regular files, reached directly or through a link, of at most
// limit bytes. 100 bytes pass, while 101 bytes, a link to /dev/zero, a folder, both pipes and a
// missing path are refused.
TEST(FileManagerTest, RegularFileReadsRefuseEverythingElseAndStayWithinTheLimit) {
    support::TempFolder folder;
    constexpr std::size_t limit = 100;
    support::writeFile(folder / "file", "12345");
    support::writeFile(folder / "full", std::string(limit, 'x'));
    support::writeFile(folder / "over", std::string(limit + 1, 'x'));
    ASSERT_EQ(::symlink("file", (folder / "link").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", (folder / "endless").c_str()), 0);
    ASSERT_EQ(::mkdir((folder / "folder").c_str(), 0700), 0);
    support::NamedPipe idle(folder / "idle pipe");
    // A pipe with a writer and bytes waiting: refused without a byte taken from it.
    support::NamedPipe fed(folder / "fed pipe");
    // Both ends are opened nonblocking so neither open waits for the other. Three bytes then sit
    // in the pipe.
    int reader = ::open(fed.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int writer = ::open(fed.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "abc", 3), 3);

    struct Case {
        std::string name;
        std::optional<std::size_t> size; // none: refused
    };
    const std::vector<Case> cases = {
        {"file", 5},
        {"link", 5},
        {"full", limit},
        {"over", std::nullopt},
        {"endless", std::nullopt},
        {"folder", std::nullopt},
        {"idle pipe", std::nullopt},
        {"fed pipe", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with a size must read exactly that many bytes; a case without one must throw.
        if (c.size) {
            EXPECT_EQ(manager().contentsOfRegularFile(folder / c.name, limit).size(), *c.size);
        } else {
            EXPECT_THROW(manager().contentsOfRegularFile(folder / c.name, limit), appkit::Error);
        }
    }
    // The refusal of a file one byte over the limit carries the code EFBIG.
    try {
        manager().contentsOfRegularFile(folder / "over", limit);
    } catch (const appkit::Error& error) {
        EXPECT_EQ(error.code(), EFBIG);
    }
    char left[4] = {};
    // All three bytes are still in the pipe, which shows the refused read took none.
    EXPECT_EQ(::read(reader, left, sizeof left), 3);
    ::close(writer);
    ::close(reader);
}

// The walk yields paths relative to the root, hidden entries included, and lists a link to a
// folder without entering it, so outside/secret never appears.
TEST(FileManagerTest, EnumeratorWalksEverythingWithoutFollowingLinks) {
    support::TempFolder folder;
    support::TempFolder outside;
    support::writeFile(outside / "secret", "x");
    ASSERT_EQ(::mkdir((folder / "a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder / "a/.hidden").c_str(), 0700), 0);
    support::writeFile(folder / "a/.hidden/f", "x");
    support::writeFile(folder / ".dot", "x");
    ASSERT_EQ(::symlink(outside.path().c_str(), (folder / "a/out").c_str()), 0);

    auto walk = manager().enumeratorAtPath(folder.path());
    ASSERT_TRUE(walk);
    std::set<std::string> seen;
    while (auto path = walk->nextObject()) {
        // insert reports a repeat through second, so each path must appear once.
        EXPECT_TRUE(seen.insert(*path).second) << *path;
    }
    EXPECT_EQ(seen, (std::set<std::string>{"a", "a/.hidden", "a/.hidden/f", ".dot", "a/out"}));

    // There is no enumerator for a missing path or for a path that ends in a link to a folder.
    EXPECT_FALSE(manager().enumeratorAtPath(folder / "missing"));
    EXPECT_FALSE(manager().enumeratorAtPath(folder / "a/out"));
}

// Listing folder a fails mid-walk because its open descriptor is swapped for one on a regular
// file. The walk must then throw an NSPOSIXErrorDomain error that names the folder and ENOTDIR.
TEST(FileManagerTest, EnumeratorFailsWhenAFolderCannotBeListed) {
    support::TempFolder folder;
    support::writeFile(folder / "a/f", "x");
    support::writeFile(folder / "g", "x");
    auto walk = manager().enumeratorAtPath(folder.path());
    ASSERT_TRUE(walk);
    bool reached = false;
    while (auto path = walk->nextObject()) {
        if (*path == "a") {
            reached = true;
            break;
        }
    }
    ASSERT_TRUE(reached);
    // The walk holds "a" open now; a file in place of its descriptor makes listing it fail.
    int listing = -1;
    // Descriptors 0 to 1023 are searched for the one whose /proc/self/fd link names folder/a.
    for (int fd = 0; fd < 1024 && listing < 0; ++fd) {
        char target[4096];
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink adds no terminating null, so the text is built from length bytes.
        ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        if (length > 0 && std::string(target, length) == folder / "a") {
            listing = fd;
        }
    }
    ASSERT_GE(listing, 0);
    int file = ::open((folder / "g").c_str(), O_RDONLY | O_CLOEXEC);
    // dup3 closes what listing referred to and points it at g instead, with close-on-exec kept.
    ASSERT_EQ(::dup3(file, listing, O_CLOEXEC), listing);
    ::close(file);
    try {
        // The next step lists a through the swapped descriptor and must throw instead of
        // returning.
        walk->nextObject();
        ADD_FAILURE() << "the walk went on";
    } catch (const appkit::Error& error) {
        EXPECT_EQ(error.domain(), "NSPOSIXErrorDomain");
        EXPECT_EQ(error.description(),
                  "The folder \"" + folder / "a" + "\" cannot be read: " + std::strerror(ENOTDIR));
    }
}

// An absolute HOME is used as given. A relative one still yields an absolute path, checked through
// its first character.
TEST(FileManagerTest, HomeFolderComesFromHomeWhenAbsolute) {
    const char* saved = std::getenv("HOME");
    std::string previous = saved != nullptr ? saved : "";
    ::setenv("HOME", "/tmp/some home", 1);
    EXPECT_EQ(manager().homeDirectoryForCurrentUser().path(), "/tmp/some home");
    ::setenv("HOME", "relative", 1);
    EXPECT_EQ(manager().homeDirectoryForCurrentUser().path().front(), '/');
    ::setenv("HOME", previous.c_str(), 1);
}

// moveItem throws when the destination exists and leaves both files as they were. Moving to a new
// name carries the contents over.
TEST(FileManagerTest, MoveRefusesToReplace) {
    support::TempFolder folder;
    support::writeFile(folder / "a", "a");
    support::writeFile(folder / "b", "b");
    EXPECT_THROW(
        manager().moveItem(URL::fileURLWithPath(folder / "a"), URL::fileURLWithPath(folder / "b")),
        appkit::Error);
    manager().moveItem(URL::fileURLWithPath(folder / "a"), URL::fileURLWithPath(folder / "c"));
    EXPECT_EQ(support::readFile(folder / "c"), "a");
    EXPECT_EQ(support::readFile(folder / "b"), "b");
}

// A session leader without a terminal takes the first terminal it opens as its own unless the
// open says otherwise; a terminal node put where a file was expected must not become one.
TEST(FileManagerTest, OpeningATerminalForReadingNeverMakesItTheControllingOne) {
    // The master side is opened with O_NOCTTY, so the test process itself never takes it as its
    // controlling terminal.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // setsid makes the child a session leader with no controlling terminal, before
    // descriptorForReading opens the terminal's node.
    if (child == 0) {
        if (::setsid() < 0) {
            ::_exit(3);
        }
        try {
            // The descriptor is closed at the end of the try block, before /dev/tty is probed.
            platform::UniqueFD fd =
                manager().descriptorForReading(terminal, FileManager::FinalLink::follow);
        } catch (...) {
            ::_exit(4);
        }
        // With a controlling terminal, /dev/tty opens; without one it fails with ENXIO.
        int own = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
        ::_exit(own < 0 && errno == ENXIO ? 0 : 1);
    }
    // The child's codes are 0 for passed, 1 when the terminal became controlling, 3 when setsid
    // failed and 4 when the open threw.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
