// Broken neighbours against the real VelmoraFinderService and its inbox files.

#include "FinderService/FinderProviderLifetime.h"
#include "Tests/FinderService/AddonFixture.h"

#include <sys/file.h>

namespace {

using namespace support::finder_service;
using FinderFaults = AddonFixture;

// A forked child that takes an exclusive lock on `path` and holds it until released.
class LockHolder {
public:
    // The `ready` pipe carries the child's lock result back, and the `release` pipe keeps the
    // child alive until the parent closes its write end. O_CLOEXEC keeps both pipes out of
    // programs launched later.
    explicit LockHolder(const std::string& path) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            // LOCK_NB makes the child report 'n' when the lock is already taken, instead of
            // blocking and stalling the constructor.
            char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 0;
        // The constructor blocks until the child reports. A failed or empty read counts as not
        // held.
        held_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
    }
    // Closing `release` gives the child end-of-file, so it exits and drops its lock. waitpid then
    // reaps it, so the lock is gone once the destructor returns.
    ~LockHolder() {
        ::close(release_);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

TEST_F(FinderFaults, ProviderKilledWithSIGKILLLeavesNoLockBehind) {
    auto first = startLive("Velmora Killed Provider");
    ASSERT_FALSE(first->wait(0ms).has_value());
    ::kill(first->pid(), SIGKILL);
    // The fixture's Process reports a death by signal as 128 plus the signal number.
    ASSERT_EQ(first->wait(5s), 128 + SIGKILL);
    // A successful self-test on the same state folder shows that the killed provider's lock ended
    // with it.
    Outcome next = selfTest({music[0]});
    EXPECT_EQ(next.status, 0) << next.standardError;
}

TEST_F(FinderFaults, ProviderWhoseSessionBusGoesRetiresOnceIdleAndFreesTheLock) {
    const std::string serviceName = "Velmora Orphaned Provider";
    auto first = startLive(serviceName, {"--verify-hold-callback", "3"});
    ServicesClient client(bus.address());
    std::string url = appkit::URL::fileURLWithPath(music[0]).absoluteString();
    // The bus goes while a delivery holds: the delivery still ends (its launch included),
    // and only then does the provider retire.
    client.post(serviceName, {url}, "wav");
    // Waiting for the request file makes the bus stop while the delivery is in progress.
    ASSERT_TRUE(eventually([&] { return !filesIn("requests").empty(); }));
    bus.stop();
    EXPECT_EQ(first->wait(20s), 0);
    EXPECT_EQ(inboxEvents("request").size(), 1u);

    // provider.lock is free again: a provider on a new bus starts and serves.
    PrivateBus next(temp / "next-bus");
    // An empty address means the second private bus did not start.
    ASSERT_FALSE(next.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", next.address().c_str(), 1);
    Process second({executable(), "--verify-live-provider", state, serviceName},
                   temp / "second-stderr");
    ServicesClient nextClient(next.address());
    ASSERT_TRUE(eventually([&] {
        return nextClient.hasOwner(appkit::Services::busName(serviceName)) ||
               second.wait(0ms).has_value();
    }));
    EXPECT_FALSE(second.wait(0ms).has_value()) << readFile(temp / "second-stderr");
    FinderProviderLifetime::retireIdle(appkit::URL::fileURLWithPath(state));
    EXPECT_EQ(second.wait(5s), 0);
}

TEST_F(FinderFaults, SelfTestKeepsWaitingForItsMarkerWhenItsSessionBusGoes) {
    configureInbox({{"marker", false}});
    Process selfTest({executable(), "--verify-provider", state, "wav", music[0]},
                     temp / "self-test-stderr");
    // The bus is stopped only after an acknowledgement exists, so the self-test is already waiting
    // for its marker.
    ASSERT_TRUE(eventually([&] { return !filesIn("acknowledgements").empty(); }));
    bus.stop();
    // Several retirement ticks pass: the self-test has not seen its marker, so it must not end.
    EXPECT_FALSE(selfTest.wait(1500ms).has_value()) << readFile(temp / "self-test-stderr");
    // The test expects the self-test to end with status 0 once packaged-inbox.json holds an empty
    // object instead of the marker setting.
    support::writeFile(state + "/packaged-inbox.json", "{}");
    EXPECT_EQ(selfTest.wait(10s), 0);
}

TEST_F(FinderFaults, LifecycleLockHeldElsewhereRefusesTheDeliveryAndWritesNothing) {
    // The lock is taken in a separate process, so to the provider it looks like another Velmora
    // changing the add-on.
    LockHolder holder(state + "/lifecycle.lock");
    ASSERT_TRUE(holder.held());
    Outcome outcome = selfTest({music[0]});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standardError,
              "Another Velmora is changing the add-on. Try again shortly.\n");
    EXPECT_TRUE(filesIn(state + "/requests").empty());
    EXPECT_TRUE(inboxEvents("request").empty());
}

TEST_F(FinderFaults, ReaderNeverSeesAPartialAcknowledgement) {
    const appkit::URL root = appkit::URL::fileURLWithPath(state);
    FinderConversion::prepare(FinderConversion::acknowledgements(root));
    FinderConversion::Acknowledgement small, large;
    small.accepted = true;
    small.message = "Queued.";
    large = small;
    // A 60,000-character message and 40 jobs make the file large enough that a write that is not
    // atomic would expose partial content.
    large.message = std::string(60'000, 'm');
    for (int i = 0; i < 40; ++i)
        large.jobs.emplace_back();
    // The shared id keeps both acknowledgements going to the same file.
    large.id = small.id;
    const appkit::URL file = FinderConversion::acknowledgements(root).appendingPathComponent(
        small.id.uuidString() + ".json");
    FinderConversion::write(small, file);

    pid_t writer = ::fork();
    // The child alternates writes of the two acknowledgements until the parent kills it.
    if (writer == 0) {
        for (int i = 0;; ++i)
            FinderConversion::write(i % 2 ? small : large, file);
    }
    int torn = 0, seenLarge = 0;
    for (int i = 0; i < 10'000; ++i) {
        auto read = FinderConversion::read<FinderConversion::Acknowledgement>(file);
        if (read == large) {
            ++seenLarge;
        } else if (!(read == small)) {
            ++torn;
        }
    }
    ::kill(writer, SIGKILL);
    int status;
    ::waitpid(writer, &status, 0);
    EXPECT_EQ(torn, 0);
    // Without at least one large read, a torn count of zero would prove nothing, because the
    // reader might never have overlapped the writer.
    EXPECT_GT(seenLarge, 0) << "the writer never got a turn";
}

} // namespace
