/*
 * Checks the provider lifetime against the files it keeps in a state root. Constructing one takes
 * provider.lock, hashes the executable and writes the heartbeat record provider-state.json, and
 * heartbeat() rewrites that record. shouldRetire() watches the executable and
 * provider-retire.json. The static retireIdle() writes a retire request for a fresh, live provider
 * and waits for its lock, while FinderConversion::withLock guards lifecycle.lock. Locks are taken
 * across processes by running the helper program as a child, which prints "ready" once it holds
 * its lock and stops when its input closes; each test works in a fresh Fixture folder.
 */
#include "FinderService/FinderFiles.h"
#include "FinderService/FinderIntegrity.h"
#include "FinderService/FinderProviderLifetime.h"
#include "Platform/AppKit/FileManager.h"
#include "Platform/Common/ReferenceDate.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/Descriptor.h"
#include "Tests/Support/Files.h"
#include "Tests/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using appkit::URL;
using namespace std::chrono_literals;

namespace {

// Exact descriptions of the refusals. Tests compare them whole, so any change of wording in the
// lifetime code must be made here as well.
const std::string providerRunning =
    "Another conversion provider is still running. Retry after it finishes.";
const std::string notResponding =
    "The conversion provider is not responding. The existing add-on was preserved.";
const std::string notRetired =
    "The conversion provider has not finished retiring. Retry; the existing add-on was preserved.";
const std::string lockTaken = "Another Velmora is changing the add-on. Try again shortly.";

URL at(const std::string& path) {
    return URL::fileURLWithPath(path);
}

// Runs `action` and returns the description of the appkit::Error it throws, or "(no error)" when
// it returns. An expected refusal that never comes therefore fails with a readable value;
// exceptions of other types pass through and fail the test.
template <class Action> std::string refusalOf(Action action) {
    try {
        action();
    } catch (const appkit::Error& error) {
        return error.description();
    }
    return "(no error)";
}

// The helper program in a child process, with pipes on its standard input, output and error;
// it ends once its input closes.
support::Launch holder(std::vector<std::string> arguments) {
    // The helper's path goes first, as the program to run. The helper's loops wait for its input
    // to end, so the closeInput ending is what lets the child be stopped.
    arguments.insert(arguments.begin(), FINDERLIFETIMEHOLDER_PROGRAM);
    return {.arguments = std::move(arguments), .ending = support::Ending::closeInput};
}

// True once the child reports that it holds its lock; false when it ended, or said nothing
// within a minute, instead.
bool ready(support::ChildProcess& child) {
    // A child that refuses writes only to standard error and exits 1, so its first line is not
    // "ready" and this returns false.
    return child.readLine(std::chrono::seconds(60)) == "ready";
}

// Ends the child's input and waits a minute at most for its exit status (a killed child
// gives no status the tests expect).
int finish(support::ChildProcess& child) {
    // Closing the input ends the helper's wait. Provider mode then returns 3 unless it has already
    // retired and returned 0; lifecycle mode returns 0.
    child.closeInput();
    return child.waitOrKill(std::chrono::seconds(60));
}

// A state root with a private copy of an executable, so that tests may replace it.
struct Fixture {
    support::TempFolder folder;
    // The root is not created here. Constructing a lifetime, withLock, retireIdle or
    // FinderConversion::prepare makes it, as the tests below rely on.
    URL root = at(folder / "root");
    URL executable = at(folder / "provider");

    // A small shell script that tests rewrite, rename over or remove, to change what the lifetime
    // hashed.
    Fixture() { support::writeFile(executable.path(), "#!/bin/sh\nexit 0\n"); }

    void writeState(std::int64_t version, const appkit::UUID& instance,
                    std::chrono::duration<double> age) {
        // The fields run in the order version, instance, pid, executableHash, payloadVersion,
        // updated. An `age` of 3.0 s dates the record three seconds before now; a negative age
        // dates it in the future.
        FinderProviderLifetime::State state{
            version,
            instance,
            1,
            "hash",
            "p",
            std::chrono::system_clock::now() -
                std::chrono::duration_cast<std::chrono::system_clock::duration>(age)};
        FinderConversion::write(state, root.appendingPathComponent("provider-state.json"));
    }

    // A state whose `updated` is the JSON number `updated`, as written.
    void writeState(std::int64_t version, const appkit::UUID& instance,
                    const std::string& updated) {
        // Written as raw text rather than through FinderConversion::write, so dates that no time
        // point could hold, such as -1.7e308, reach the reader as written.
        support::writeFile(root.appendingPathComponent("provider-state.json").path(),
                           "{\"version\":" + std::to_string(version) + ",\"instance\":\"" +
                               instance.uuidString() +
                               "\",\"pid\":1,\"executableHash\":\"hash\",\"payloadVersion\":\"p\","
                               "\"updated\":" +
                               updated + "}");
    }

    std::string retireFile() const {
        return root.appendingPathComponent("provider-retire.json").path();
    }
};

TEST(FinderProviderLifetimeTest, ConstructionTakesTheLockAndWritesTheFirstHeartbeat) {
    // With the umask of 022 set next, a file created with mode 0666 would get 0644. The 0600
    // checked below therefore comes from the code that makes the lock, not from the umask.
    Fixture f;
    ::umask(022);
    auto before = std::chrono::system_clock::now();
    FinderProviderLifetime lifetime(f.root, f.executable);
    // The lifetime's hash is the one FinderConversion::hash gives for the same file. Without a
    // payload version argument, it reports "unknown".
    EXPECT_EQ(lifetime.executableHash(), FinderConversion::hash(f.executable));
    EXPECT_EQ(lifetime.payloadVersion(), "unknown");

    URL stateFile = f.root.appendingPathComponent("provider-state.json");
    auto json = nlohmann::json::parse(support::readFile(stateFile.path()));
    // Exactly six keys: the record carries nothing beyond the State fields.
    EXPECT_EQ(json.size(), 6u);
    auto state = FinderConversion::read<FinderProviderLifetime::State>(stateFile);
    EXPECT_EQ(state.version, 1);
    EXPECT_EQ(state.instance, lifetime.instance());
    EXPECT_EQ(state.pid, ::getpid());
    EXPECT_EQ(state.executableHash, lifetime.executableHash());
    EXPECT_GE(state.updated, before - 1ms);
    EXPECT_LE(state.updated, std::chrono::system_clock::now() + 1ms);

    struct stat info {};
    ASSERT_EQ(::stat((f.folder / "root/provider.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The lock file stays empty, because the held lock alone marks a running provider and the
    // state lives in provider-state.json.
    EXPECT_EQ(info.st_size, 0);

    // A second lifetime in this process opens the file anew and cannot take the lock either.
    EXPECT_EQ(refusalOf([&] { FinderProviderLifetime second(f.root, f.executable); }),
              providerRunning);
}

TEST(FinderProviderLifetimeTest, HeartbeatsReplaceTheWholeRecordUnderAReaderInAnotherProcess) {
    Fixture f;
    // The child writes 5000 heartbeats back to back and then exits 0, so the loop below reads for
    // as long as it writes.
    support::ChildProcess beats(holder({"beats", f.root.path(), f.executable.path(), "5000"}));
    ASSERT_TRUE(ready(beats));
    pid_t writer = beats.pid();
    URL stateFile = f.root.appendingPathComponent("provider-state.json");
    // Reads as the main application does, all the while the record is being rewritten.
    std::optional<int> status;
    std::string torn;
    // wait(0ms) only polls, so the loop decodes the record again and again until the child's
    // status arrives. Any failed decode keeps its description in `torn`.
    while (!(status = beats.wait(0ms))) {
        try {
            FinderConversion::read<FinderProviderLifetime::State>(stateFile);
        } catch (const appkit::Error& error) {
            torn = error.description();
        }
    }
    EXPECT_EQ(status, 0) << beats.errorText();
    // No read failed: each heartbeat replaces the file whole, so a reader in another process never
    // sees a partial record.
    EXPECT_EQ(torn, "");
    auto state = FinderConversion::read<FinderProviderLifetime::State>(stateFile);
    EXPECT_EQ(state.pid, writer);
    EXPECT_EQ(state.payloadVersion, "test-payload");
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(f.root.path())) {
        left.insert(entry.path().filename().string());
    }
    // Only the lock and the record remain, so the rewrites leave no temporary file behind.
    EXPECT_EQ(left, (std::set<std::string>{"provider.lock", "provider-state.json"}));
}

TEST(FinderProviderLifetimeTest, StateIsWrittenInFieldOrderAndReadInAnyNumberForm) {
    Fixture f;
    URL file = f.root.appendingPathComponent("provider-state.json");
    FinderConversion::prepare(f.root);
    // A fixed instance makes the written text comparable byte for byte.
    const appkit::UUID instance = *appkit::UUID::fromString("0F0E0D0C-0B0A-4908-8706-050403020100");
    FinderProviderLifetime::State state{
        1, instance, 42, "hash", "7", platform::dateFromSecondsSinceReferenceDate(0.5)};
    FinderConversion::write(state, file);
    EXPECT_EQ(support::readFile(file.path()),
              "{\"version\":1,\"instance\":\"0F0E0D0C-0B0A-4908-8706-050403020100\",\"pid\":42,"
              "\"executableHash\":\"hash\",\"payloadVersion\":\"7\",\"updated\":0.5}");

    struct Case {
        const char* name;
        std::string version, pid, updated;
        bool decodes;
        double seconds = 0; // `updated` as decoded
    };
    // version and pid must be whole values, but may appear in any number form; a pid above
    // 2147483647 is refused even when written as a float. `updated` takes any finite double,
    // including -0. The value 1e400, which is beyond doubles, is refused, and so is a quoted text.
    const std::vector<Case> cases = {
        {"plain", "1", "42", "0.5", true, 0.5},
        {"integers as 1.0 and 4.2e1", "1.0", "4.2e1", "-0", true, 0},
        {"version 1e0", "1e0", "42", "1", true, 1},
        {"far future", "1", "42", "9e9", true, 9e9},
        {"far past", "1", "42", "-1e10", true, -1e10},
        {"largest double", "1", "42", "1.7976931348623157e308", true, 1.7976931348623157e308},
        {"date beyond doubles", "1", "42", "1e400", false},
        {"version 1.5", "1.5", "42", "0", false},
        {"pid 1.5", "1", "1.5", "0", false},
        {"pid 2^31", "1", "2147483648", "0", false},
        {"pid 2^31 as a float", "1", "2.147483648e9", "0", false},
        {"date as text", "1", "42", "\"0\"", false},
    };
    for (const Case& c : cases) {
        support::writeFile(file.path(), "{\"version\":" + c.version + ",\"instance\":\"" +
                                            instance.uuidString() + "\",\"pid\":" + c.pid +
                                            ",\"executableHash\":\"h\",\"payloadVersion\":\"p\","
                                            "\"updated\":" +
                                            c.updated + "}");
        if (!c.decodes) {
            EXPECT_THROW(FinderConversion::read<FinderProviderLifetime::State>(file), appkit::Error)
                << c.name;
            continue;
        }
        auto decoded = FinderConversion::read<FinderProviderLifetime::State>(file);
        EXPECT_EQ(decoded.version, 1) << c.name;
        EXPECT_EQ(decoded.pid, 42) << c.name;
        // Compared exactly: the decoded date must give back the very double that was written.
        EXPECT_EQ(platform::secondsSinceReferenceDate(decoded.updated), c.seconds) << c.name;
    }
}

TEST(FinderProviderLifetimeTest, SecondProviderInAnotherProcessIsRefusedAndChangesNothing) {
    Fixture f;
    // A provider in this process, with payload version "1.0". Its record is kept, to show that the
    // refused child writes nothing.
    auto lifetime = std::make_unique<FinderProviderLifetime>(f.root, f.executable, "1.0");
    std::string stateBefore = support::readFile(f.folder / "root/provider-state.json");

    support::ChildProcess second(holder({"provider", f.root.path(), f.executable.path()}));
    // The child is refused before it prints "ready". Its status 1 and its message line come from
    // the helper's catch of the refusal.
    EXPECT_FALSE(ready(second));
    EXPECT_EQ(finish(second), 1);
    EXPECT_EQ(second.errorText(), providerRunning + "\n");
    EXPECT_EQ(support::readFile(f.folder / "root/provider-state.json"), stateBefore);

    // Destruction releases the lock for the next provider.
    lifetime.reset();
    // Once this process's lifetime is destroyed, a child can take the lock. This process is then
    // the one refused, and the child, never asked to retire, returns 3 when its input closes.
    support::ChildProcess next(holder({"provider", f.root.path(), f.executable.path()}));
    EXPECT_TRUE(ready(next));
    EXPECT_EQ(refusalOf([&] { FinderProviderLifetime again(f.root, f.executable); }),
              providerRunning);
    EXPECT_EQ(finish(next), 3);
}

TEST(FinderProviderLifetimeTest, LinkedLockFilesCannotBeOpened) {
    Fixture f;
    FinderConversion::prepare(f.root);
    support::writeFile(f.folder / "target", "");
    // Both lock names are links to an ordinary file. Any refusal below therefore comes from the
    // link, not from a lock that is already held.
    for (const char* name : {"provider.lock", "lifecycle.lock"}) {
        ASSERT_EQ(::symlink((f.folder / "target").c_str(), (f.folder / "root/" + name).c_str()), 0);
    }
    // The constructor reports a lock it cannot open with the same sentence as a lock already held.
    // withLock and retireIdle each have their own sentence, and retireIdle writes no retire
    // request.
    EXPECT_EQ(refusalOf([&] { FinderProviderLifetime lifetime(f.root, f.executable); }),
              providerRunning);
    EXPECT_EQ(refusalOf([&] { FinderConversion::withLock(f.root, [] { return 0; }); }),
              "The add-on lock cannot be opened.");
    EXPECT_EQ(refusalOf([&] { FinderProviderLifetime::retireIdle(f.root); }),
              "The conversion provider lock cannot be opened.");
    EXPECT_FALSE(std::filesystem::exists(f.retireFile()));
}

TEST(FinderProviderLifetimeTest, ConstructionNeedsTheExecutable) {
    Fixture f;
    try {
        // There is no file at this path, so the constructor fails with an error outside the domain
        // of the lock refusals.
        FinderProviderLifetime lifetime(f.root, at(f.folder / "missing"));
        ADD_FAILURE();
    } catch (const appkit::Error& error) {
        EXPECT_NE(error.domain(), "Velmora.FinderConversion");
    }
    // Nothing was locked: a provider may start.
    FinderProviderLifetime lifetime(f.root, f.executable);
}

TEST(FinderProviderLifetimeTest, WithLockRunsOnceAndReleasesOnEveryPath) {
    Fixture f;
    // withLock returns the body's value and passes the body's exceptions on unchanged. A nested
    // withLock on the same root is refused even on the same thread, and after each of these paths
    // the lock can be taken again.
    EXPECT_EQ(FinderConversion::withLock(f.root, [] { return 42; }), 42);
    EXPECT_EQ(refusalOf([&] {
                  FinderConversion::withLock(
                      f.root, []() -> int { throw FinderConversion::failure("inner"); });
              }),
              "inner");
    EXPECT_EQ(refusalOf([&] {
                  FinderConversion::withLock(f.root,
                                             [&] { FinderConversion::withLock(f.root, [] {}); });
              }),
              lockTaken);
    EXPECT_EQ(FinderConversion::withLock(f.root, [] { return std::string("again"); }), "again");

    // A lifecycle holder in another process keeps the lock until its input closes; only after it
    // exits is the lock free again.
    support::ChildProcess other(holder({"lifecycle", f.root.path()}));
    ASSERT_TRUE(ready(other));
    EXPECT_EQ(refusalOf([&] { FinderConversion::withLock(f.root, [] {}); }), lockTaken);
    EXPECT_EQ(finish(other), 0);
    EXPECT_NO_THROW(FinderConversion::withLock(f.root, [] {}));
}

TEST(FinderProviderLifetimeTest, ShouldRetireWhenTheExecutableChangesOrThisInstanceIsAsked) {
    struct Case {
        const char* name;
        // Each change acts on a fresh fixture and on the lifetime made over it; `retire` is the
        // answer expected afterwards.
        std::function<void(Fixture&, const FinderProviderLifetime&)> change;
        bool retire;
    };
    const std::vector<Case> cases = {
        {"untouched", [](Fixture&, const FinderProviderLifetime&) {}, false},
        {"replaced by rename with equal bytes",
         [](Fixture& f, const FinderProviderLifetime&) {
             // The bytes are the same, but a new file now stands at the path, and the rename alone
             // is enough to retire.
             support::writeFile(f.folder / "new", support::readFile(f.executable.path()));
             ::rename((f.folder / "new").c_str(), f.executable.path().c_str());
         },
         true},
        {"rewritten in place",
         [](Fixture& f, const FinderProviderLifetime&) {
             // Different bytes of the same length, written into the existing file.
             support::writeFile(f.executable.path(), "#!/bin/sh\nexit 1\n");
         },
         true},
        // As many bytes again: only the status-change time, which nobody can set, tells.
        {"rewritten in place, its times put back",
         [](Fixture& f, const FinderProviderLifetime&) {
             struct stat before {};
             ::stat(f.executable.path().c_str(), &before);
             support::writeFile(f.executable.path(), "#!/bin/sh\nexit 1\n");
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, f.executable.path().c_str(), times, 0);
         },
         true},
        {"touched with the same bytes",
         [](Fixture& f, const FinderProviderLifetime&) {
             ::utimensat(AT_FDCWD, f.executable.path().c_str(), nullptr, 0);
         },
         false},
        {"removed",
         [](Fixture& f, const FinderProviderLifetime&) { ::unlink(f.executable.path().c_str()); },
         true},
        {"asked by instance",
         [](Fixture& f, const FinderProviderLifetime& l) {
             // Only this instance's UUID, as a JSON string, asks it to retire. Another instance's
             // UUID, the bare UUID text and a request reached through a link all leave it running,
             // and so does touching the times while the bytes stay the same.
             support::writeFile(f.retireFile(), "\"" + l.instance().uuidString() + "\"");
         },
         true},
        {"another instance asked",
         [](Fixture& f, const FinderProviderLifetime&) {
             support::writeFile(f.retireFile(), "\"" + appkit::UUID().uuidString() + "\"");
         },
         false},
        {"bare UUID",
         [](Fixture& f, const FinderProviderLifetime& l) {
             support::writeFile(f.retireFile(), l.instance().uuidString());
         },
         false},
        {"request behind a link",
         [](Fixture& f, const FinderProviderLifetime& l) {
             support::writeFile(f.folder / "request", "\"" + l.instance().uuidString() + "\"");
             ::symlink((f.folder / "request").c_str(), f.retireFile().c_str());
         },
         false},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, so one case's request or change cannot reach another
        // case.
        Fixture f;
        FinderProviderLifetime lifetime(f.root, f.executable);
        c.change(f, lifetime);
        EXPECT_EQ(lifetime.shouldRetire(), c.retire) << c.name;
    }

    // Again where the executable's status stands for its content, which it does only once it
    // is a few seconds old: the executables are left alone that long before the start, and
    // again after the change.
    std::vector<Fixture> fixtures(cases.size());
    // Every executable ages five seconds before its lifetime starts. The vector of fixtures is
    // never resized, so the references taken below stay valid.
    std::this_thread::sleep_for(5s);
    std::vector<std::unique_ptr<FinderProviderLifetime>> lifetimes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Fixture& f = fixtures[i];
        lifetimes.push_back(std::make_unique<FinderProviderLifetime>(f.root, f.executable));
        // Before any change, an executable that has settled must not ask for retirement.
        EXPECT_FALSE(lifetimes[i]->shouldRetire()) << cases[i].name << ", settled";
        cases[i].change(f, *lifetimes[i]);
    }
    // Asked twice each time: no answer rests on the status that an earlier asking saw.
    auto ask = [&](const char* when) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            for (const char* time : {"", ", again"}) {
                EXPECT_EQ(lifetimes[i]->shouldRetire(), cases[i].retire)
                    << cases[i].name << ", settled, " << when << time;
            }
        }
    };
    ask("at once");
    // Five seconds more let each change grow old as well, so the answers must still hold once the
    // status alone would look settled.
    std::this_thread::sleep_for(5s);
    ask("once the change is old");
}

TEST(FinderProviderLifetimeTest, ShouldRetireHashesWhileTheExecutableStatusIsFresh) {
    // Writes through a shared mapping move a file's times only at the first write to a page;
    // later ones change its content under the same status, as a second write within one tick
    // of a coarse file clock does.
    for (bool atStart : {true, false}) {
        // Before the start, the content is changed and then put back. The lifetime therefore
        // hashes the original bytes under a status that the first write has already moved.
        const char* name = atStart ? "mapped write before the start" : "mapped write after it";
        Fixture f;
        std::optional<FinderProviderLifetime> lifetime;
        if (!atStart) {
            lifetime.emplace(f.root, f.executable);
        }
        platform::UniqueFD fd(::open(f.executable.path().c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        std::size_t size = support::readFile(f.executable.path()).size();
        void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        ASSERT_NE(mapping, MAP_FAILED);
        char* bytes = static_cast<char*>(mapping);
        // The offset of the exit status digit in "#!/bin/sh\nexit 0\n". Writing '1' and then '0'
        // moves the file's times but leaves its bytes as they were.
        const std::size_t digit = std::string("#!/bin/sh\nexit ").size();
        bytes[digit] = '1';
        bytes[digit] = '0';
        if (atStart) {
            lifetime.emplace(f.root, f.executable);
        } else {
            // After the start, the changed-and-restored bytes still match the hash, so the
            // provider should not retire yet.
            EXPECT_FALSE(lifetime->shouldRetire()) << name;
        }
        // This write changes the content without moving the status again. A true answer therefore
        // shows that shouldRetire hashed the file rather than trusting its status.
        bytes[digit] = '1';
        EXPECT_EQ(support::readFile(f.executable.path()), "#!/bin/sh\nexit 1\n") << name;
        EXPECT_TRUE(lifetime->shouldRetire()) << name;
        ::munmap(mapping, size);
    }
}

TEST(FinderProviderLifetimeTest, ExecutableThatKeepsGrowingEndsItsHashAtOnce) {
    // At the start the hash fails as an unreadable executable does; once running, the provider
    // retires.
    for (bool atStart : {true, false}) {
        const char* name = atStart ? "growing at the start" : "growing once running";
        Fixture f;
        std::optional<FinderProviderLifetime> lifetime;
        if (!atStart) {
            lifetime.emplace(f.root, f.executable);
        }
        // From here the executable keeps growing until stop() is called.
        support::GrowingFile growing(f.executable.path());
        if (atStart) {
            // Construction fails with the read error for EAGAIN on the executable, the same error
            // as for an executable that cannot be read.
            EXPECT_EQ(refusalOf([&] { FinderProviderLifetime(f.root, f.executable); }),
                      appkit::FileManager::readError(f.executable.path(), EAGAIN).description())
                << name;
        } else {
            EXPECT_TRUE(lifetime->shouldRetire()) << name;
        }
        // If stop() returns true, the test reports it as a hash that kept reading while the file
        // grew.
        EXPECT_FALSE(growing.stop()) << name << ": the hash did not end while the file grew";
    }
}

TEST(FinderProviderLifetimeTest, RetireIdleWithoutProviderReturnsAtOnce) {
    Fixture f;
    // With no provider holding the lock, retireIdle makes an empty lock file and returns.
    FinderProviderLifetime::retireIdle(f.root);
    EXPECT_TRUE(std::filesystem::exists(f.folder / "root/provider.lock"));
    EXPECT_EQ(std::filesystem::file_size(f.folder / "root/provider.lock"), 0u);
    // An unreadable state shows that it is not read when no provider holds the lock.
    support::writeFile(f.folder / "root/provider-state.json", "not json");
    // Even an undecodable state is not read, and no retire request is written, when the lock is
    // free.
    FinderProviderLifetime::retireIdle(f.root);
    EXPECT_FALSE(std::filesystem::exists(f.retireFile()));
}

TEST(FinderProviderLifetimeTest, RetireIdleRefusesAMissingOrStaleState) {
    struct Case {
        const char* name;
        std::int64_t version;
        double age;
        bool written; // whether a state file exists
        std::string refusal;
        std::string updated{}; // when set, the date as written instead of `age`
    };
    // A record three seconds old is already too old; the next test shows 2.9 s passing. A version
    // other than 1, or a date far in the past, is refused the same way.
    const std::vector<Case> cases = {
        {"missing state", 1, 0, false, ""},
        {"3.0 s old", 1, 3.0, true, notResponding},
        {"an hour old", 1, 3600, true, notResponding},
        {"version 2", 2, 0, true, notResponding},
        {"dated 1684", 1, 0, true, notResponding, "-1e10"},
        {"dated at the far end of doubles", 1, 0, true, notResponding, "-1.7e308"},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The lifetime holds the lock, so retireIdle must judge the state. The lifetime's own
        // first record is removed, so that each case's file, or no file, is what gets read.
        FinderProviderLifetime lifetime(f.root, f.executable);
        ::unlink((f.folder / "root/provider-state.json").c_str());
        if (!c.updated.empty()) {
            f.writeState(c.version, lifetime.instance(), c.updated);
        } else if (c.written) {
            f.writeState(c.version, lifetime.instance(), std::chrono::duration<double>(c.age));
        }
        try {
            FinderProviderLifetime::retireIdle(f.root);
            ADD_FAILURE() << c.name;
        } catch (const appkit::Error& error) {
            if (c.refusal.empty()) {
                // A missing state fails with the read error, not with a sentence of the
                // FinderConversion domain.
                EXPECT_NE(error.domain(), "Velmora.FinderConversion") << c.name;
            } else {
                EXPECT_EQ(error.description(), c.refusal) << c.name;
            }
        }
        // A refusal writes no request and leaves the running provider untouched.
        EXPECT_FALSE(std::filesystem::exists(f.retireFile())) << c.name;
        EXPECT_FALSE(lifetime.shouldRetire()) << c.name;
    }
}

TEST(FinderProviderLifetimeTest, RetireIdleAsksAFreshProviderAndWaitsForItsLock) {
    // Ages in seconds, then dates as written far in the future.
    for (std::string age : {"2.9", "-60", "@9e9", "@1.7e308"}) {
        Fixture f;
        auto lifetime = std::make_unique<FinderProviderLifetime>(f.root, f.executable);
        appkit::UUID instance = lifetime->instance();
        // Strings starting with "@" are written as the raw `updated` number; the others are parsed
        // as an age. "-60" therefore dates the record a minute in the future, which still counts
        // as fresh.
        if (age.front() == '@') {
            f.writeState(1, instance, age.substr(1));
        } else {
            f.writeState(1, instance, std::chrono::duration<double>(std::stod(age)));
        }
        // Plays the provider: retires once it sees the request.
        std::thread provider([&] {
            // Polls every 5 ms for up to 2 s, then destroys the lifetime. That releases the lock
            // retireIdle waits for, whether or not the request was seen.
            auto end = std::chrono::steady_clock::now() + 2s;
            while (!lifetime->shouldRetire() && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(5ms);
            }
            lifetime.reset();
        });
        EXPECT_NO_THROW(FinderProviderLifetime::retireIdle(f.root)) << age;
        provider.join();
        // The request is this instance's UUID, written as a JSON string.
        EXPECT_EQ(support::readFile(f.retireFile()), "\"" + instance.uuidString() + "\"");

        // The old request does not touch a provider started later.
        FinderProviderLifetime next(f.root, f.executable);
        // A later provider has a new instance, so the request left behind does not match it.
        EXPECT_FALSE(next.shouldRetire());
    }
}

TEST(FinderProviderLifetimeTest, RetireIdleWithProviderProcesses) {
    Fixture f;
    support::ChildProcess provider(holder({"provider", f.root.path(), f.executable.path()}));
    ASSERT_TRUE(ready(provider));
    // The helper checks for retirement every 50 ms and beats every 0.2 s, so retireIdle returns
    // well within 3 s and the child exits 0.
    auto start = std::chrono::steady_clock::now();
    FinderProviderLifetime::retireIdle(f.root);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(provider.wait(2000ms), 0);

    support::ChildProcess stubborn(
        holder({"provider", f.root.path(), f.executable.path(), "--never-retire"}));
    ASSERT_TRUE(ready(stubborn));
    start = std::chrono::steady_clock::now();
    // A provider that keeps beating but never retires is refused after a wait of at least 3 s. It
    // still holds its lock afterwards, and it returns 3 when its input closes.
    EXPECT_EQ(refusalOf([&] { FinderProviderLifetime::retireIdle(f.root); }), notRetired);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(finish(stubborn), 3);
}

} // namespace
