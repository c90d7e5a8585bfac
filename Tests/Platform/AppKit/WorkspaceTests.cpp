/*
 * Tests for launching bundled applications through the shared workspace and for finding running
 * copies by bundle identifier. The file supplies support::allocate with a thread-local hook that
 * counts requested bytes and can refuse large requests, so tests can bound what a scan allocates
 * or force a std::bad_alloc. launch() blocks on a promise that the completion callback fills, and
 * Launched kills each started process and waits until it is reaped. Bundles are built in temporary
 * folders, mostly with /bin/sleep and the argument "30", so each process lives long enough to
 * inspect through /proc.
 */
#include "Platform/AppKit/Workspace.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/AppKit/FileSystem.h"
#include "Platform/AppKit/RunningApplication.h"
#include "Tests/Platform/AppKit/AppKitTestSupport.h"
#include "Tests/Support/Files.h"
#include "Tests/Support/PropertyLists.h"
#include "Tests/Support/ReplacedAllocation.h"
#include "Tests/Support/TempFolder.h"

// While set on a thread, every allocation there of at least this many bytes fails.
namespace {
// Zero refuses nothing. Being thread-local, the limit leaves allocations on other threads
// untouched.
thread_local std::size_t refusedFrom = 0;
// This total only grows here; tests take differences across a call.
thread_local std::size_t allocated = 0;
} // namespace

// Returns null for a refused size and otherwise counts the request. A zero-byte request is served
// as one byte, so that the only null result is a refusal.
void* support::allocate(std::size_t size) noexcept {
    if (refusedFrom != 0 && size >= refusedFrom) {
        return nullptr;
    }
    allocated += size;
    return std::malloc(size == 0 ? 1 : size);
}

// Tests subtract two readings to get what the calls between them allocated on this thread.
std::size_t support::app_kit::bytesAllocatedByThisThread() {
    return allocated;
}

namespace {

using namespace appkit;
using support::TempFolder;
using support::writeFile;
using support::app_kit::makeBundle;

// Keeps the completion's arguments together with the thread it ran on, so tests can check where
// the completion was delivered.
struct Outcome {
    std::optional<RunningApplication> application;
    std::optional<Error> error;
    std::thread::id thread;
};

// Asks for a fresh, non-activated instance with the given arguments and waits up to 10 s for the
// completion.
Outcome launch(const std::string& bundle, std::vector<std::string> arguments = {"30"}) {
    std::promise<Outcome> promise;
    Workspace::OpenConfiguration configuration;
    configuration.activates = false;
    configuration.createsNewApplicationInstance = true;
    configuration.arguments = std::move(arguments);
    Workspace::sharedWorkspace().openApplication(
        URL::fileURLWithPath(bundle), configuration,
        [&promise](std::optional<RunningApplication> application, std::optional<Error> error) {
            promise.set_value(
                {std::move(application), std::move(error), std::this_thread::get_id()});
        });
    auto future = promise.get_future();
    // The process aborts instead of returning, because the callback holds the local promise by
    // reference and a late completion would otherwise write to a destroyed promise.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no completion within 10 s";
        std::abort();
    }
    return future.get();
}

// Ends launched programs when the test ends and waits until the workspace has reaped them, so
// that no child of ours outlives the test.
struct Launched {
    std::vector<pid_t> pids;
    // Every process gets SIGKILL first, then each is polled with signal 0, which keeps succeeding
    // while an unreaped zombie remains, for at most 1000 × 10 ms = 10 s per process.
    ~Launched() {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
        }
        for (pid_t pid : pids) {
            for (int attempt = 0; attempt < 1000 && ::kill(pid, 0) == 0; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
};

// The read is binary and goes through stream iterators, so the NUL separators in /proc files are
// kept.
std::string fileContents(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
}

// A unique identifier, so that launches of parallel test cases never meet.
std::string identifier(const TempFolder& folder, const std::string& suffix) {
    const std::string path = folder.path().string();
    // Takes the part of the folder path after its last '-'; with no '-', rfind gives npos, npos +
    // 1 wraps to 0 and the whole path is used.
    return "app.velmora.test." + path.substr(path.rfind('-') + 1) + suffix;
}

TEST(Workspace, LaunchesBundleExecutableDetachedWithItsArguments) {
    TempFolder folder;
    std::string bundle = makeBundle(folder.path(), "Fixture App.app", identifier(folder, ".a"),
                                    "Fixture", "/bin/sleep");
    // A descriptor without close-on-exec, as a lock file of the caller might be.
    int inherited = ::open(folder.path().c_str(), O_RDONLY);
    ASSERT_GE(inherited, 0);
    Launched launched;
    // The descriptor stays open during the launch, so the descriptor check below can show that the
    // child did not inherit it.
    Outcome outcome = launch(bundle);
    ::close(inherited);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.application);
    pid_t pid = outcome.application->processIdentifier();
    launched.pids.push_back(pid);

    EXPECT_GT(pid, 0);
    EXPECT_EQ(outcome.application->bundleURL(), URL::fileURLWithPath(bundle));
    // The completion is delivered on a thread other than the caller's.
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    std::string proc = "/proc/" + std::to_string(pid);
    // The process image is the bundle's own executable at Contents/MacOS/Fixture, named by the
    // bundle's executable entry.
    EXPECT_EQ(readSymbolicLink(proc + "/exe"), bundle + "/Contents/MacOS/Fixture");
    // cmdline holds each argument followed by a NUL: the program path, then "30".
    EXPECT_EQ(fileContents(proc + "/cmdline"),
              bundle + "/Contents/MacOS/Fixture" + '\0' + "30" + '\0');
    // A session ID equal to the pid shows that the child leads a new session, detached from ours.
    EXPECT_EQ(::getsid(pid), pid);
    // The program may briefly open files of its own while it starts; a descriptor it
    // inherited would stay.
    const std::set<std::string> expected = {"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    std::set<std::string> descriptors;
    // Up to 200 tries at 10 ms apart, the first without waiting. The error_code overload keeps the
    // iterator from throwing if the process is gone, and the set then stays empty.
    for (int attempt = 0; attempt < 200 && descriptors != expected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 0 ? 0 : 10));
        descriptors.clear();
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
            descriptors.insert(entry.path().filename().string() + " " +
                               readSymbolicLink(entry.path().string()).value_or("?"));
        }
    }
    EXPECT_EQ(descriptors, expected);
}

TEST(Workspace, RunningApplicationsAreFoundByIdentifierWithTheirOwnBundle) {
    TempFolder folder;
    std::string id = identifier(folder, ".shared");
    std::string first = makeBundle(folder.path(), "First.app", id, "Run", "/bin/sleep");
    // Two bundles share one identifier, so the scan must report each process with its own bundle
    // and not the first one found.
    std::string second = makeBundle(folder.path(), "Second.app", id, "Run", "/bin/sleep");
    std::string other =
        makeBundle(folder.path(), "Other.app", identifier(folder, ".other"), "Run", "/bin/sleep");
    Launched launched;
    std::set<std::pair<pid_t, std::string>> expected;
    for (const std::string& bundle : {first, second}) {
        Outcome outcome = launch(bundle);
        ASSERT_TRUE(outcome.application);
        launched.pids.push_back(outcome.application->processIdentifier());
        expected.emplace(outcome.application->processIdentifier(), bundle);
    }
    Outcome outcome = launch(other);
    ASSERT_TRUE(outcome.application);
    launched.pids.push_back(outcome.application->processIdentifier());
    // An identifier that nothing runs under gives an empty result.
    EXPECT_TRUE(
        RunningApplication::runningApplicationsWithBundleIdentifier(identifier(folder, ".none"))
            .empty());
    // A program running from a bundle whose Info.plist is a named pipe: that bundle has no
    // identifier, and looking at it must not stall the scan.
    std::string piped = folder / "Piped.app";
    std::filesystem::create_directories(piped + "/Contents/MacOS");
    std::filesystem::copy_file("/bin/sleep", piped + "/Contents/MacOS/Run");
    // Opening a named pipe for reading blocks until a writer appears, so a scan that opens this
    // Info.plist plainly would hang.
    support::NamedPipe pipe(piped + "/Contents/Info.plist");
    // This process is forked here rather than through the workspace, so it is our own child to
    // kill and reap.
    pid_t pipedPid = ::fork();
    ASSERT_GE(pipedPid, 0);
    if (pipedPid == 0) {
        std::string program = piped + "/Contents/MacOS/Run";
        char* argv[] = {program.data(), const_cast<char*>("30"), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    // Kills and reaps the forked child on every exit from the test, including failed assertions.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pipedPid};
    std::string image = "/proc/" + std::to_string(pipedPid) + "/exe";
    // Waits up to 500 × 10 ms until exec has replaced the child's image with the bundle's
    // executable.
    for (int attempt = 0; attempt < 500 && readSymbolicLink(image) != piped + "/Contents/MacOS/Run";
         ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(readSymbolicLink(image), piped + "/Contents/MacOS/Run");

    // The scan runs on its own thread, so that a stall can be caught with a timeout.
    auto scan = std::async(std::launch::async, [&] {
        return RunningApplication::runningApplicationsWithBundleIdentifier(id);
    });
    if (scan.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the scan stalls on the named pipe";
        // Keeps releasing the pipe until the scan returns, since both scan.get() and the
        // destructor of a std::async future wait for it.
        while (scan.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            pipe.release();
        }
    }
    std::set<std::pair<pid_t, std::string>> found;
    for (const RunningApplication& application : scan.get()) {
        ASSERT_TRUE(application.bundleURL());
        EXPECT_EQ(application.bundleIdentifier(), id);
        found.emplace(application.processIdentifier(), application.bundleURL()->path());
    }
    // Only the two copies with the shared identifier match: neither Other.app nor the piped bundle
    // appears.
    EXPECT_EQ(found, expected);
}

// Bytes that the calling thread has read from files so far.
std::size_t bytesReadByThisThread() {
    // The file holds "name: value" pairs; rchar counts the bytes this thread has read.
    std::ifstream io("/proc/thread-self/io");
    for (std::string name; io >> name;) {
        std::size_t count = 0;
        // Each value is read even when its name does not match, so the next name lines up.
        io >> count;
        if (name == "rchar:") {
            return count;
        }
    }
    ADD_FAILURE() << "no rchar in /proc/thread-self/io";
    return 0;
}

// A folder that lists only `pids` of the processes in /proc, so that a scan reads no bundle of
// any other process.
std::string processFolder(const TempFolder& folder, const std::vector<pid_t>& pids) {
    // Each entry links to the real /proc/<pid>, so a scan pointed at this folder sees only these
    // processes.
    std::string processes = folder / "processes";
    std::filesystem::create_directories(processes);
    for (pid_t pid : pids) {
        std::filesystem::create_directory_symlink("/proc/" + std::to_string(pid),
                                                  processes + "/" + std::to_string(pid));
    }
    return processes;
}

TEST(Workspace, ScanReadsEachBundleOnceAndThrowsAFailedAllocation) {
    TempFolder folder;
    std::string id = identifier(folder, ".large");
    // An Info.plist near its size bound.
    const std::string list = support::hostile::flatXML(
        {{"CFBundleIdentifier", id}, {"CFBundleExecutable", "Run"}}, 1'960'000);
    std::string bundle = folder / "Large.app";
    writeFile(bundle + "/Contents/Info.plist", list);
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::copy_file("/bin/sleep", bundle + "/Contents/MacOS/Run");
    Launched launched;
    std::set<pid_t> expected;
    // Three processes run from one bundle and share one Info.plist.
    for (int copy = 0; copy < 3; ++copy) {
        Outcome outcome = launch(bundle);
        ASSERT_TRUE(outcome.application);
        launched.pids.push_back(outcome.application->processIdentifier());
        expected.insert(outcome.application->processIdentifier());
    }

    std::set<pid_t> found;
    for (const RunningApplication& application :
         RunningApplication::runningApplicationsWithBundleIdentifier(id)) {
        found.insert(application.processIdentifier());
    }
    EXPECT_EQ(found, expected);
    // Counted over this test's own processes, whatever else runs from bundles meanwhile.
    std::string processes = processFolder(folder, launched.pids);
    std::size_t before = bytesReadByThisThread();
    EXPECT_EQ(RunningApplication::runningApplicationsForTesting(id, processes).size(), 3u);
    // Under twice the list size means the list was read once in total, not once per copy, which
    // would be about three times.
    EXPECT_LT(bytesReadByThisThread() - before, 2 * list.size()) << "the list is read again";

    // The buffer the file is read into does not fit below the refused size. A failed allocation
    // must not make the bundle count as absent, or a running copy goes unseen.
    refusedFrom = 1 << 20;
    // The failure surfaces as std::bad_alloc instead of the bundle being skipped.
    EXPECT_THROW(RunningApplication::runningApplicationsWithBundleIdentifier(id), std::bad_alloc);
    // Resets the limit so that later code on this thread allocates normally.
    refusedFrom = 0;
}

TEST(Workspace, ScanMakesNothingLargeOfAListItReadsForItsIdentifier) {
    TempFolder folder;
    std::string id = identifier(folder, ".shared");
    // A list of 10 KB whose 332,990 texts would take 18 MB as values.
    const std::string list = support::hostile::shared(
        [](support::BinaryList& list) {
            return list.utf16({'V', 'e', 'l', 'm', 'o'});
        },
        332'990, {{"CFBundleIdentifier", id}, {"CFBundleExecutable", "Run"}});
    // Confirms that the file itself stays small while its expanded texts would not.
    ASSERT_LT(list.size(), 10'000u);
    std::string bundle = folder / "Shared.app";
    writeFile(bundle + "/Contents/Info.plist", list);
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::copy_file("/bin/sleep", bundle + "/Contents/MacOS/Run");
    Launched launched;
    Outcome outcome = launch(bundle);
    ASSERT_TRUE(outcome.application);
    launched.pids.push_back(outcome.application->processIdentifier());
    std::string processes = processFolder(folder, launched.pids);

    std::size_t before = support::app_kit::bytesAllocatedByThisThread();
    std::vector<RunningApplication> found =
        RunningApplication::runningApplicationsForTesting(id, processes);
    // Less than 1 MiB allocated shows that the scan did not expand the shared texts into their
    // roughly 18 MB of values.
    EXPECT_LT(support::app_kit::bytesAllocatedByThisThread() - before, std::size_t{1} << 20);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].processIdentifier(), launched.pids[0]);
}

// Each case builds a bundle that cannot be launched. The launch must fail with a one-line error,
// run nothing and leave no child behind.
TEST(Workspace, FailedLaunchReportsOneLineAndLeavesNoProcess) {
    struct Case {
        const char* name;
        std::function<std::string(const TempFolder&)> make;
    };
    const std::vector<Case> cases = {
        {"no bundle", [](const TempFolder& f) { return f / "Missing.app"; }},
        {"no executable key",
         [](const TempFolder& f) {
             writeFile(f / "A.app/Contents/Info.plist", support::propertyList({}, false));
             return f / "A.app";
         }},
        {"executable missing",
         [](const TempFolder& f) { return makeBundle(f.path(), "A.app", "x.y", "Gone"); }},
        {"executable not executable",
         [](const TempFolder& f) {
             std::string bundle = makeBundle(f.path(), "A.app", "x.y", "Run");
             // Mode 0644 gives the script no execute permission.
             writeFile(bundle + "/Contents/MacOS/Run", "#!/bin/sh\nexit 0\n", 0644);
             return bundle;
         }},
        {"no executable format, never run by a shell",
         [](const TempFolder& f) {
             std::string bundle = makeBundle(f.path(), "A.app", "x.y", "Run");
             // The file has no #! line, so exec fails. A shell fallback, as execvp makes on
             // ENOEXEC, would run it and create "ran", which is checked below.
             writeFile(bundle + "/Contents/MacOS/Run", "touch " + f / "ran" + "\n", 0755);
             return bundle;
         }},
        {"executable outside the bundle",
         [](const TempFolder& f) {
             // The executable entry climbs out of the bundle with "..", to a real program placed
             // there.
             std::string bundle = makeBundle(f.path(), "A.app", "x.y", "../../../Escape");
             std::filesystem::copy_file("/bin/sleep", f / "Escape");
             return bundle;
         }},
        {"Info.plist is a named pipe",
         [](const TempFolder& f) {
             std::filesystem::create_directories(f / "A.app/Contents/MacOS");
             std::filesystem::copy_file("/bin/sleep", f / "A.app/Contents/MacOS/Run");
             ::mkfifo((f / "A.app/Contents/Info.plist").c_str(), 0600);
             return f / "A.app";
         }},
        {"name with a line break",
         [](const TempFolder& f) { return makeBundle(f.path(), "A\nB.app", "x.y", "Gone"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        // A fresh folder per case keeps files such as "ran" from leaking between cases.
        Outcome outcome = launch(c.make(folder));
        EXPECT_FALSE(outcome.application);
        ASSERT_TRUE(outcome.error);
        EXPECT_FALSE(outcome.error->description().empty());
        // The error must stay on one line, even when the bundle name contains a line break.
        EXPECT_EQ(outcome.error->description().find('\n'), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(folder / "ran"));
        // No child of ours is left, not even one waiting to be reaped.
        int status = 0;
        // With WNOHANG, -1 and ECHILD come back only when there is no child at all, including one
        // waiting to be reaped.
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// While it lives, this process can make no thread: the default stack of a new thread is larger
// than any address space.
class NoRoomForThreads {
public:
    // Saves the default thread attributes, then sets a default stack of 2^50 bytes, so creating a
    // thread fails.
    NoRoomForThreads() {
        EXPECT_EQ(::pthread_getattr_default_np(&saved_), 0);
        pthread_attr_t huge;
        ::pthread_attr_init(&huge);
        EXPECT_EQ(::pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
        EXPECT_EQ(::pthread_setattr_default_np(&huge), 0);
        ::pthread_attr_destroy(&huge);
    }
    // Restores the saved default and frees the saved attributes.
    ~NoRoomForThreads() {
        ::pthread_setattr_default_np(&saved_);
        ::pthread_attr_destroy(&saved_);
    }
    NoRoomForThreads(const NoRoomForThreads&) = delete;
    NoRoomForThreads& operator=(const NoRoomForThreads&) = delete;

private:
    pthread_attr_t saved_;
};

TEST(Workspace, LaunchWithoutRoomForItsThreadReportsAtOnceAndStartsNothing) {
    TempFolder folder;
    std::string bundle = makeBundle(folder.path(), "A.app", "x.y", "Run", "/bin/sleep");
    std::optional<Outcome> outcome;
    {
        NoRoomForThreads noRoom;
        Workspace::OpenConfiguration configuration;
        configuration.arguments = {"30"};
        // openApplication must neither throw nor return before it has called the completion.
        EXPECT_NO_THROW(Workspace::sharedWorkspace().openApplication(
            URL::fileURLWithPath(bundle), configuration,
            [&outcome](std::optional<RunningApplication> application, std::optional<Error> error) {
                outcome = {std::move(application), std::move(error), std::this_thread::get_id()};
            }));
    }
    ASSERT_TRUE(outcome) << "no completion before openApplication returned";
    EXPECT_FALSE(outcome->application);
    ASSERT_TRUE(outcome->error);
    // The failure to create the thread comes back as EAGAIN in the POSIX domain, with the bundle
    // path in the text.
    EXPECT_EQ(outcome->error->domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(outcome->error->code(), EAGAIN);
    EXPECT_EQ(outcome->error->description(),
              "The application " + bundle +
                  " cannot be launched: Resource temporarily unavailable");
    // With no thread available, the completion runs on the calling thread.
    EXPECT_EQ(outcome->thread, std::this_thread::get_id());
    // Nothing was started, so no child of ours waits to be reaped by a thread that never came.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
