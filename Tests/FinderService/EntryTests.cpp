#include "AddonFixture.h"
#include "FinderProviderLifetime.h"

namespace finder::testing {
namespace {

using ProgramEntry = AddonFixture;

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
        fs::remove(heartbeat);
        std::vector<std::string> argv{executable()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Process provider(argv);
        ASSERT_TRUE(eventually([&] { return fs::exists(heartbeat); }))
            << "no provider on the normal state root";
        EXPECT_FALSE(fs::exists(state + "/provider-state.json"));
        EXPECT_FALSE(provider.wait(300ms).has_value()) << "normal use must keep serving";
        // The main application's retirement request ends an idle provider with status 0.
        FinderProviderLifetime::retireIdle(FinderConversion::stateRoot());
        EXPECT_EQ(provider.wait(5s), 0);
    }
}

TEST_F(ProgramEntry, SecondProviderOnTheSameStateFolderIsRefused) {
    auto first = startLive("Velmora First Provider");
    Outcome second = selfTest({music[0]});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.standardError,
              "Another conversion provider is still running. Retry after it finishes.\n");
    EXPECT_TRUE(inboxEvents("request").empty());
    EXPECT_FALSE(first->wait(0ms).has_value());
}

TEST_F(ProgramEntry, SelfTestWithoutTheMarkerTimesOutAfterSeventySeconds) {
    configureInbox({{"marker", false}});
    auto started = std::chrono::steady_clock::now();
    Outcome outcome = run({"--verify-provider", state, "wav", music[0]}, 100s);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.standardError, "Packaged provider timed out.\n");
    EXPECT_GE(waited, 70s);
    EXPECT_EQ(inboxEvents("request").size(), 1u) << "the delivery itself must have succeeded";
}

} // namespace
} // namespace finder::testing
