/*
 * Runs the VelmoraFinderService executable as a child process through its command-line entry
 * points and checks its exit status, its standard error text, the heartbeat and lock files in the
 * state folder, and the inbox events the fixture records. Every test builds on AddonFixture's
 * temporary `state` folder, private session bus, installed add-on and music files. A test either
 * runs a self-test to completion or starts a long-lived provider. Each provider started that way
 * is retired with FinderProviderLifetime::retireIdle on the state root it serves, and must then
 * exit with status 0.
 */
#include "FinderService/FinderProviderLifetime.h"
#include "Tests/FinderService/AddonFixture.h"
#include "Tests/Support/PropertyLists.h"

namespace {

using namespace support::finder_service;
using ProgramEntry = AddonFixture;

// The test expects none of these argument lists to select a verification mode, so each start falls
// back to normal use. Its heartbeat then appears under the normal state root rather than under
// `state`, and the process keeps serving until it is retired.
TEST_F(ProgramEntry, CommandLinesThatFitNoVerificationModeRunNormalUse) {
    const std::vector<std::vector<std::string>> commandLines = {
        {"--verify-provider", state, "wav"},
        {"--verify-live-provider", state},
        {"--verify-hold-callback", "--verify-provider", state, "wav", music[0]},
        {},
    };
    std::string heartbeat = FinderConversion::stateRoot().path() + "/provider-state.json";
    for (const auto& arguments : commandLines) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        // Removing the old heartbeat makes the check below see a file written by this iteration's
        // process, not by the previous one.
        fs::remove(heartbeat);
        std::vector<std::string> argv{executable()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Process provider(argv);
        ASSERT_TRUE(eventually([&] { return fs::exists(heartbeat); }))
            << "no provider on the normal state root";
        EXPECT_FALSE(fs::exists(state + "/provider-state.json"));
        // An empty result from a 300 ms wait means the process is still running. An exit inside
        // that window would mean it took a verification path or failed.
        EXPECT_FALSE(provider.wait(300ms).has_value()) << "normal use must keep serving";
        // The main application's retirement request ends an idle provider with status 0.
        FinderProviderLifetime::retireIdle(FinderConversion::stateRoot());
        EXPECT_EQ(provider.wait(5s), 0);
    }
}

TEST_F(ProgramEntry, ProvidersQueueForATakenServicesNameAndServeOnceTheyOwnIt) {
    const std::string addonName = appkit::Services::busName(addonPortName);
    ServicesClient client(bus.address());
    auto normal = std::make_unique<Process>(std::vector<std::string>{executable()});
    // The condition also ends if the normal provider exits early, so a failed start does not leave
    // `eventually` spinning until it times out.
    ASSERT_TRUE(eventually([&] { return client.hasOwner(addonName) || normal->wait(0ms); }));

    // Verification beside the provider that owns the add-on's name.
    Outcome outcome = selfTest({music[0]});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.standardError, "");
    auto live = startLive("Velmora Queued Live Provider");
    EXPECT_FALSE(live->wait(0ms).has_value()) << readFile(temp / "live-stderr");
    // Two owners means the normal provider holds the name and the live provider waits in the queue
    // behind it.
    EXPECT_EQ(client.owners(addonName), 2u);

    // Once the normal provider retires, the live one owns the add-on's name and serves it.
    FinderProviderLifetime::retireIdle(FinderConversion::stateRoot());
    EXPECT_EQ(normal->wait(5s), 0);
    ServicesClient::Reply reply;
    // The conversion is retried because replies fail until the live provider has taken over the
    // name after the normal one exits.
    ASSERT_TRUE(eventually([&] {
        reply = client.convert(addonPortName, {}, {music[1]}, "ogg");
        return !reply.failed;
    })) << reply.message;
    // Two request events: one from the self-test above and one from this conversion.
    EXPECT_EQ(inboxEvents("request").size(), 2u);

    // Normal use started while a live test runs waits for the name too.
    normal = std::make_unique<Process>(std::vector<std::string>{executable()});
    // A count of 2 again shows the new normal provider queued behind the live one.
    EXPECT_TRUE(eventually([&] { return client.owners(addonName) == 2 || normal->wait(0ms); }));
    EXPECT_FALSE(normal->wait(0ms).has_value());
    FinderProviderLifetime::retireIdle(FinderConversion::stateRoot());
    EXPECT_EQ(normal->wait(5s), 0);
    // The live provider serves `state`, not the normal root, so it is retired through that root.
    FinderProviderLifetime::retireIdle(appkit::URL::fileURLWithPath(state));
    EXPECT_EQ(live->wait(5s), 0);
}

TEST_F(ProgramEntry, WithoutASessionBusOnlyTheSelfTestRuns) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + temp / "no-bus").c_str(), 1);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        bool busError; // standard error holds the one-line refusal for the missing bus
    };
    const std::vector<Case> cases = {
        {"self-test", {"--verify-provider", state, "wav", music[0]}, 0, false},
        {"live test", {"--verify-live-provider", state, "Velmora No Bus"}, 1, true},
        {"normal use", {}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run(c.arguments, 20s);
        EXPECT_EQ(outcome.status, c.status);
        if (c.busError) {
            // Calling rfind with position 0 makes this a prefix check on the refusal text.
            EXPECT_EQ(outcome.standardError.rfind("The session bus is not available: ", 0), 0u)
                << outcome.standardError;
            // The only newline is the last character, so the refusal is exactly one line.
            EXPECT_EQ(outcome.standardError.find('\n'), outcome.standardError.size() - 1);
        } else {
            EXPECT_EQ(outcome.standardError, "");
        }
    }
    // Only the self-test case delivered a request; both refused cases delivered none.
    EXPECT_EQ(inboxEvents("request").size(), 1u);
}

TEST_F(ProgramEntry, SecondProviderOnTheSameStateFolderIsRefused) {
    auto first = startLive("Velmora First Provider");
    Outcome second = selfTest({music[0]});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.standardError,
              "Another conversion provider is still running. Retry after it finishes.\n");
    // The same refusal into a standard error whose reader has gone.
    support::Pipe unread;
    // With its read end closed, the pipe has no reader, so writes to standard error fail with
    // EPIPE or raise SIGPIPE. The program must still exit with status 1.
    unread.read.reset();
    support::ChildProcess unheard(
        {.arguments = {executable(), "--verify-provider", state, "wav", music[0]},
         .input = support::Stream::null(),
         .output = support::Stream::null(),
         .error = support::Stream::descriptor(unread.write.get()),
         .ending = support::Ending::kill});
    EXPECT_EQ(unheard.waitOrKill(), 1);
    EXPECT_TRUE(inboxEvents("request").empty());
    // The refused second run leaves the first provider running.
    EXPECT_FALSE(first->wait(0ms).has_value());
}

TEST_F(ProgramEntry, RefusalWithClosedStandardStreamsLeavesTheLockEmpty) {
    struct Case {
        std::vector<int> closed;
        std::vector<std::string> environment = {};
        std::string error = "";
    };
    const std::vector<Case> cases = {
        {{STDERR_FILENO}},
        {{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
        // No descriptor is left for /dev/null on the closed slot: the program ends before it
        // opens anything of its own.
        {{STDOUT_FILENO},
         support::descriptorLimit(DESCRIPTORLIMIT_PROGRAM, 1),
         "The file \"/dev/null\" cannot be opened: Too many open files\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.closed));
        // An unknown format: the delivery is refused and the refusal goes to standard error.
        support::ChildProcess refused(
            {.arguments = {executable(), "--verify-provider", state, "xyz", music[0]},
             .environment = c.environment,
             .closed = c.closed,
             .ending = support::Ending::kill});
        EXPECT_EQ(refused.waitOrKill(), 1);
        EXPECT_EQ(refused.errorText(), c.error);
        // With descriptors 0–2 closed, a file the program opens can receive one of those numbers,
        // so a refusal meant for standard error could land in provider.lock. A size of zero shows
        // that it did not.
        EXPECT_EQ(fs::file_size(state + "/provider.lock"), 0u);
    }
    EXPECT_TRUE(inboxEvents("request").empty());
}

TEST_F(ProgramEntry, HostileInfoPlistsAreReadOrCountAsUnreadable) {
    const std::map<std::string, std::string> entries = {
        {"CFBundleIdentifier", FinderConversion::bundleID}, {"CFBundleExecutable", "Velmora"}};
    // This list declares ISO-8859-1 and carries single bytes above 0x7F in a key and a value. A
    // parser that assumed UTF-8 would reject it.
    const std::string latin1 =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<plist><dict>"
        "<key>CFBundleIdentifier</key><string>" +
        FinderConversion::bundleID +
        "</string><key>Copyright\xA9</key><string>Jos\xE9</string>"
        "<key>CFBundleExecutable</key><string>Velmora</string></dict></plist>";
    struct List {
        const char* name;
        std::string bytes;
        bool readable;
    };
    // Only the deeply nested list and the list with nesting hidden behind an unbalanced document
    // type count as unreadable.
    const std::vector<List> lists = {
        {"nested 50,000 levels deep", support::nestedPropertyList(entries, 50'000, false), false},
        {"nesting behind an unbalanced document type",
         support::hostile::hiddenNesting(entries, 2'000'000), false},
        {"a key holding U+0000", support::hostile::nulInKey(entries), true},
        {"UTF-8 with a byte order mark", "\xEF\xBB\xBF" + support::propertyList(entries, false),
         true},
        {"UTF-16 big-endian", support::utf16WithMark(support::propertyList(entries, false), true),
         true},
        {"UTF-16 little-endian",
         support::utf16WithMark(support::propertyList(entries, false), false), true},
        {"ISO-8859-1 with a key beyond ASCII", latin1, true},
    };
    const std::string refusal = "The linked Velmora is missing or incompatible. Open the intended "
                                "Velmora and update the add-on in Settings.\n";
    struct Case {
        std::string name;
        std::string list;
        bool boundApplication; // else an unrelated running program carries the list
        int status;
        std::string standardError;
    };
    std::vector<Case> cases;
    // Each list yields two cases. In the bound application, an unreadable list is refused with
    // status 1. Carried by an unrelated running program, every list, readable or not, leaves the
    // self-test at status 0 with empty standard error.
    for (const List& list : lists) {
        cases.push_back({std::string("bound application, ") + list.name, list.bytes, true,
                         list.readable ? 0 : 1, list.readable ? "" : refusal});
        cases.push_back({std::string("running program, ") + list.name, list.bytes, false, 0, ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The application is installed again for each case before its Info.plist is overwritten.
        installApplication("Velmora");
        std::optional<Process> other;
        if (c.boundApplication) {
            support::writeFile(app + "/Contents/Info.plist", c.list);
        } else {
            std::string program = temp / "Other.app/Contents/MacOS/sleep";
            support::writeFile(temp / "Other.app/Contents/Info.plist", c.list);
            fs::create_directories(temp / "Other.app/Contents/MacOS");
            fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
            other.emplace(std::vector<std::string>{program, "60"});
            // The test waits until /proc/<pid>/exe names the copied program, so the self-test runs
            // only once the process is visible at that path.
            ASSERT_TRUE(eventually([&] {
                std::error_code error;
                return fs::read_symlink("/proc/" + std::to_string(other->pid()) + "/exe", error) ==
                       program;
            }));
        }
        Outcome outcome = selfTest({music[0]});
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.standardError, c.standardError);
    }
}

TEST_F(ProgramEntry, AddonVersionThatIsNoTextIsUnknown) {
    support::writeFile(
        addon + "/Contents/Info.plist",
        support::hostile::versionNotText({{"CFBundleIdentifier", "app.velmora.QuickConversion"},
                                          {"CFBundleExecutable", "VelmoraFinderService"},
                                          {"CFBundleName", addonPortName}}));
    writeReceipt();
    Outcome outcome = selfTest({music[0]});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.standardError, "");
    // Passing nullptr and false parses without throwing on malformed input.
    json heartbeat = json::parse(readFile(state + "/provider-state.json"), nullptr, false);
    EXPECT_EQ(heartbeat.value("payloadVersion", ""), "unknown");
}

TEST_F(ProgramEntry, ProviderStartedThroughALinkToItsExecutableHashesWhatTheLinkNames) {
    std::string link = temp / "VelmoraFinderService";
    fs::create_symlink(executable(), link);
    std::string errors = temp / "link-stderr";
    Process provider({link, "--verify-provider", state, "wav", music[0]}, errors);
    EXPECT_EQ(provider.wait(30s), 0);
    EXPECT_EQ(readFile(errors), "");
    json heartbeat = json::parse(readFile(state + "/provider-state.json"), nullptr, false);
    // The expected hash is computed from the executable the link points to.
    EXPECT_EQ(heartbeat.value("executableHash", ""),
              FinderConversion::hash(appkit::URL::fileURLWithPath(executable())));
}

TEST_F(ProgramEntry, SelfTestWithoutTheMarkerTimesOutAfterSeventySeconds) {
    configureInbox({{"marker", false}});
    auto started = std::chrono::steady_clock::now();
    // The 100-second budget exceeds the program's own 70-second timeout, so the program's timeout
    // fires first and gives status 2.
    Outcome outcome = run({"--verify-provider", state, "wav", music[0]}, 100s);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.standardError, "Packaged provider timed out.\n");
    EXPECT_GE(waited, 70s);
    EXPECT_EQ(inboxEvents("request").size(), 1u) << "the delivery itself must have succeeded";
}

TEST_F(ProgramEntry, SelfTestMarkerWaitKeepsItsSeventySecondsWhenTheWallClockSteps) {
    configureInbox({{"marker", false}});
    ASSERT_NO_FATAL_FAILURE(fakeWallClock());
    auto started = std::chrono::steady_clock::now();
    std::string errors = temp / "stderr-step";
    Process provider({executable(), "--verify-provider", state, "wav", music[0]}, errors);
    // Waiting for the delivery ensures the clock step falls inside the marker wait rather than
    // before it.
    ASSERT_TRUE(eventually([&] { return !inboxEvents("request").empty(); }));
    std::this_thread::sleep_for(2s);
    // Jumping the wall clock ahead by an hour would end a wait measured on that clock at once.
    // Status 2 after at least 70 steady seconds shows the timeout follows a monotonic clock.
    stepWallClock("+1h");
    EXPECT_EQ(provider.wait(100s), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 70s);
    EXPECT_EQ(readFile(errors), "Packaged provider timed out.\n");
}

} // namespace
