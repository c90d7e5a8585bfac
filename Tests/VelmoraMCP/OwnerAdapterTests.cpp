// The owner relay against the stand-in owner process: failures as tools/call results of the
// real program, and cancellation and concurrency of the adapter in this process.

#include <sys/stat.h>

#include <future>
#include <map>

#include "Tests/Support/Files.h"
#include "Tests/VelmoraMCP/McpSession.h"
#include "VelmoraMCP/OwnerAdapter.h"
#include "VelmoraMCPWire/MCPContract.h"

namespace {

using namespace support::velmora_mcp;

// A complete argument object for velmora_jobs_start, with keys in sorted order. Its requestKey
// "key-1" is the value that failure objects echo when a start may already have been acted on.
const json startArguments = {{"expectedRevision", "r1"},
                             {"operation", {{"kind", "convert"}, {"format", "flac"}}},
                             {"outputDirectoryRef", "out"},
                             {"requestKey", "key-1"},
                             {"sourceRef", "src"}};
// Arguments for the job tools that take only a job id. Both velmora_jobs_cancel and
// velmora_jobs_get use them.
const json jobArguments = {{"jobId", "job-1"}};

// The failure object a client must see, written out rather than built by the contract code.
json expectedFailure(const std::string& code, const std::string& effect,
                     std::optional<std::string> requestKey = std::nullopt) {
    // The message always equals the code and retryable is always false. nextAction depends only on
    // the effect. For example, expectedFailure("APP_NOT_RUNNING", "unknown", "key-1") asks the
    // client to look up the existing receipt. Any other effect, such as "none", gives "Review in
    // Velmora".
    json object = {{"schemaVersion", 1},
                   {"code", code},
                   {"message", code},
                   {"retryable", false},
                   {"effect", effect},
                   {"nextAction", effect == "unknown"
                                      ? "Look up the existing receipt with the same requestKey or "
                                        "jobId; do not submit a new key"
                                      : "Review in Velmora"}};
    // requestKey is present only when the caller passes one. The cases pass "key-1" only for a
    // start whose request may have reached the owner.
    if (requestKey) {
        object["requestKey"] = *requestKey;
    }
    return object;
}

// OwnerAdapter::call returns WireJSON, so expected values are converted before tests compare them
// directly with the adapter's answers.
WireJSON wire(const json& value) {
    return WireJSON::fromGeneric(value);
}

enum class Setup { owner, noOwner, socketMode0644, foreignPeer };

struct FailureCase {
    std::string label;
    Setup setup;
    std::vector<std::string> options;
    std::string tool;
    json arguments;
    std::string code;
    std::string effect;
    // Set only for start cases whose effect is unknown, matching the key in startArguments.
    std::optional<std::string> requestKey = std::nullopt;
    // Whether the owner must have received the request; unchecked when absent.
    std::optional<bool> requestReceived = std::nullopt;
};

// Each case runs in its own fresh Bundle, so no socket, log or owner process carries over from one
// case to the next.
TEST(OwnerAdapterTest, RelayFailuresBecomeFailureObjects) {
    // These twelve cases fail at the socket, during the hello, or when the connection closes. They
    // leave requestReceived unset, so the request log is not checked for them.
    std::vector<FailureCase> cases = {
        {"no socket",
         Setup::noOwner,
         {},
         "velmora_capabilities_get",
         json::object(),
         "APP_NOT_RUNNING",
         "none"},
        {"no socket, job start",
         Setup::noOwner,
         {},
         "velmora_jobs_start",
         startArguments,
         "APP_NOT_RUNNING",
         "none"},
        {"socket mode 0644",
         Setup::socketMode0644,
         {},
         "velmora_capabilities_get",
         json::object(),
         "APP_NOT_RUNNING",
         "none"},
        {"peer is not the owner",
         Setup::foreignPeer,
         {},
         "velmora_jobs_start",
         startArguments,
         "COMPANION_INCOMPATIBLE",
         "none"},
        {"hello version 2",
         Setup::owner,
         {"--hello-version", "2"},
         "velmora_jobs_start",
         startArguments,
         "COMPANION_INCOMPATIBLE",
         "none"},
        {"hello version as text",
         Setup::owner,
         {"--hello-version", "\"1\""},
         "velmora_jobs_start",
         startArguments,
         "COMPANION_INCOMPATIBLE",
         "none"},
        {"epoch is a number",
         Setup::owner,
         {"--epoch-number"},
         "velmora_jobs_start",
         startArguments,
         "COMPANION_INCOMPATIBLE",
         "none"},
        {"wrong hash",
         Setup::owner,
         {"--wrong-hash"},
         "velmora_jobs_start",
         startArguments,
         "COMPANION_INCOMPATIBLE",
         "none"},
        {"closed after hello, job start",
         Setup::owner,
         {"--close-after-hello"},
         "velmora_jobs_start",
         startArguments,
         "APP_NOT_RUNNING",
         "unknown",
         "key-1"},
        {"closed instead of answer, job cancel",
         Setup::owner,
         {"--close-instead-of-answer"},
         "velmora_jobs_cancel",
         jobArguments,
         "APP_NOT_RUNNING",
         "unknown"},
        {"closed instead of answer, job status",
         Setup::owner,
         {"--close-instead-of-answer"},
         "velmora_jobs_get",
         jobArguments,
         "APP_NOT_RUNNING",
         "none"},
        {"died mid answer",
         Setup::owner,
         {"--die-mid-answer"},
         "velmora_capabilities_get",
         json::object(),
         "APP_NOT_RUNNING",
         "none"},
    };
    // Answer-side failures of each job tool. Past the hello the request may have been acted on:
    // start and cancel report an unknown effect, and start echoes its request key.
    struct JobTool {
        std::string name;
        json arguments;
        // The effect reported once the request has been written to the owner. Start and cancel may
        // have taken effect, while get changes nothing.
        std::string effectOnceSent;
        std::optional<std::string> requestKey;
    };
    const std::vector<JobTool> jobTools = {
        {"velmora_jobs_start", startArguments, "unknown", "key-1"},
        {"velmora_jobs_cancel", jobArguments, "unknown", std::nullopt},
        {"velmora_jobs_get", jobArguments, "none", std::nullopt},
    };
    // requestSent says whether the fault comes after the owner received the request (a bad answer)
    // or before it (a bad hello). Only in the first case can the effect be unknown.
    struct AnswerFault {
        std::string label;
        std::vector<std::string> options;
        bool requestSent;
    };
    const std::vector<AnswerFault> answerFaults = {
        // A valid answer follows the empty frame, so skipping it would be seen.
        {"answer frame of length 0", {"--answer-length", "0"}, true},
        {"answer frame of length 65,537", {"--answer-length", "65537"}, true},
        {"answer with a duplicate key", {"--answer-bytes", R"({"ok":true,"ok":true})"}, true},
        {"hello reply after the 2 s time-out", {"--hello-delay", "3"}, false},
        {"hello reply not an object", {"--hello-reply", R"([{"apiVersion":1}])"}, false},
        {"hello reply with a wrong helper hash", {"--wrong-helper-hash"}, false},
        {"hello reply without a helper hash", {"--no-helper-hash"}, false},
    };
    // Crossing seven faults with three tools appends 21 cases. Every generated case expects
    // COMPANION_INCOMPATIBLE. For "answer frame of length 0, velmora_jobs_start" it expects effect
    // unknown, key "key-1" and a logged request. For "hello reply not an object,
    // velmora_jobs_start" it expects effect none, no key and an empty log.
    for (const auto& fault : answerFaults) {
        for (const auto& tool : jobTools) {
            cases.push_back({fault.label + ", " + tool.name, Setup::owner, fault.options, tool.name,
                             tool.arguments, "COMPANION_INCOMPATIBLE",
                             fault.requestSent ? tool.effectOnceSent : "none",
                             fault.requestSent ? tool.requestKey : std::nullopt,
                             fault.requestSent});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bundle bundle;
        const fs::path log = bundle.root / "requests.log";
        std::vector<std::string> options = c.options;
        if (c.requestReceived) {
            options.insert(options.end(), {"--log", log.string()});
        }
        // Left empty for noOwner. In the other setups, the Owner is emplaced and stopped when the
        // loop iteration ends.
        std::optional<Owner> owner;
        // The socketMode0644 setup also reaches the else branch, which starts the bundle's own
        // owner.
        if (c.setup == Setup::foreignPeer) {
            // The bundle's owner differs by one byte from the program that listens.
            std::ofstream(bundle.owner, std::ios::app) << '\n';
            owner.emplace(bundle, options, builtStandIn);
        } else if (c.setup != Setup::noOwner) {
            owner.emplace(bundle, options);
        }
        if (c.setup == Setup::socketMode0644) {
            ASSERT_EQ(::chmod(bundle.socket().c_str(), 0644), 0);
        }
        // The session starts after the owner is prepared. Its HOME is bundle.home, so it looks for
        // the socket under that folder.
        Session session(bundle);
        session.initialize();
        auto outcome = session.tool(c.tool, c.arguments);
        // The whole parsed result text is compared, so any extra or missing key in the failure
        // object fails the case.
        EXPECT_EQ(outcome.value, expectedFailure(c.code, c.effect, c.requestKey));
        EXPECT_TRUE(outcome.isError);
        // An empty log means the owner never received the request. A non-empty log means it did.
        if (c.requestReceived) {
            // The owner logs a request before it answers, so the log is complete by now.
            EXPECT_EQ(support::readFile(log).empty(), !*c.requestReceived);
        }
    }
}

// A hello version written as "1.0" is accepted. Client text with unsorted keys, long number forms
// and an escaped slash reaches the owner in canonical form.
TEST(OwnerAdapterTest, RequestCarriesArgumentsAndEpochAndHelloPassesNumericVersion) {
    Bundle bundle;
    fs::path log = bundle.root / "requests.log";
    fs::path hellos = bundle.root / "hellos.log";
    Owner owner(bundle,
                {"--log", log.string(), "--hello-log", hellos.string(), "--hello-version", "1.0"});
    Session session(bundle);
    session.initialize();
    // Keys out of order, numbers in long forms and an escaped slash, as a client may write them.
    ASSERT_TRUE(session.process().write(
        R"({"params":{"arguments":{"sourceRef":"src","operation":{"rate":48000.0,"kind":"convert",)"
        R"("depth":2.4e1,"format":"wav"},"requestKey":"key-1","outputDirectoryRef":"out\/1",)"
        R"("expectedRevision":"r1"},"name":"velmora_jobs_start"},"method":"tools/call","id":7,)"
        R"("jsonrpc":"2.0"})"));
    // The raw line used id 7, not the session's counter, so the reply is matched by that id.
    json reply = session.reply();
    ASSERT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["result"]["isError"], false);
    const json arguments = {
        {"expectedRevision", "r1"},
        {"operation", {{"depth", 24}, {"format", "wav"}, {"kind", "convert"}, {"rate", 48000}}},
        {"outputDirectoryRef", "out/1"},
        {"requestKey", "key-1"},
        {"sourceRef", "src"}};
    EXPECT_EQ(json::parse(reply["result"]["content"][0]["text"].get<std::string>())["arguments"],
              arguments);
    // The call waits up to 10 s for one logged line.
    auto requests = loggedRequests(log);
    ASSERT_EQ(requests.size(), 1u);
    // Besides the method and the arguments, the logged request carries ownerEpoch "epoch-1".
    EXPECT_EQ(requests[0], (json{{"arguments", arguments},
                                 {"method", "velmora_jobs_start"},
                                 {"ownerEpoch", "epoch-1"}}));

    // The bytes on the owner socket: canonical text, keys sorted, integral numbers as digits.
    EXPECT_EQ(support::readFile(hellos), helloLine(bundle));
    // Comparing exact bytes, and not parsed JSON, checks the key order and the number forms that
    // reached the socket.
    EXPECT_EQ(support::readFile(log),
              R"({"arguments":{"expectedRevision":"r1","operation":{"depth":24,"format":"wav",)"
              R"("kind":"convert","rate":48000},"outputDirectoryRef":"out/1","requestKey":"key-1",)"
              R"("sourceRef":"src"},"method":"velmora_jobs_start","ownerEpoch":"epoch-1"})"
              "\n");
}

// The owner holds the start answer for 11 s. The relay gives up after about 8 s, inside the window
// of 7.9 s to 10.5 s. The request was sent, so the effect stays unknown and "key-1" is echoed. The
// session's 30 s limit keeps the test's own time-out out of the way.
TEST(OwnerAdapterTest, AnswerTimeOutAfterEightSecondsKeepsUnknownEffect) {
    Bundle bundle;
    Owner owner(bundle, {"--delay-tool", "velmora_jobs_start=11"});
    Session session(bundle);
    session.initialize();
    auto began = std::chrono::steady_clock::now();
    auto outcome = session.tool("velmora_jobs_start", startArguments, 30);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(outcome.value, expectedFailure("COMPANION_INCOMPATIBLE", "unknown", "key-1"));
    EXPECT_GE(took, 7.9);
    EXPECT_LT(took, 10.5);
}

// Both tools are held for 9 s. Media inspection waits and gets its echoed answer, while
// capabilities passes the 8 s limit and fails with effect none.
TEST(OwnerAdapterTest, OnlyMediaInspectionWaitsPastEightSecondsForItsAnswer) {
    struct Case {
        std::string tool;
        json arguments;
        json expected;
        bool isError;
    };
    const json inspect = {{"assetRef", "a"}, {"expectedRevision", "r1"}, {"fields", {"duration"}}};
    const std::vector<Case> cases = {
        {"velmora_media_inspect",
         inspect,
         {{"ok", true}, {"method", "velmora_media_inspect"}, {"arguments", inspect}},
         false},
        {"velmora_capabilities_get", json::object(),
         expectedFailure("COMPANION_INCOMPATIBLE", "none"), true},
    };
    // This builds "--delay-tool velmora_media_inspect=9" and "--delay-tool
    // velmora_capabilities_get=9".
    std::vector<std::string> options;
    for (const auto& c : cases)
        options.insert(options.end(), {"--delay-tool", c.tool + "=9"});
    Bundle bundle;
    Owner owner(bundle, options);
    Session session(bundle);
    session.initialize();
    // All calls wait at once, so the test takes one delay, not one per case.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The ids 100 and 101 let replies be matched to their cases whatever order they come back
        // in.
        ASSERT_TRUE(session.process().write(
            request(static_cast<int>(100 + i), "tools/call",
                    {{"name", cases[i].tool}, {"arguments", cases[i].arguments}})));
    }
    // Results are keyed by reply id, because the replies may come back in a different order from
    // the requests.
    std::map<int, json> results;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        json reply = session.reply(30);
        ASSERT_TRUE(reply.contains("result")) << reply.dump();
        results[reply["id"].get<int>()] = reply["result"];
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].tool);
        const json& result = results[static_cast<int>(100 + i)];
        ASSERT_TRUE(result.contains("content"));
        EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), cases[i].expected);
        EXPECT_EQ(result["isError"], cases[i].isError);
    }
}

// The first call is made while the owner file is absent. The second call succeeds only if the
// adapter reads the owner file again after it is restored, instead of reusing the failed attempt.
TEST(OwnerAdapterTest, IdentityIsComputedAgainAfterAMissingOwner) {
    Bundle bundle;
    fs::path kept = bundle.root / "Velmora.kept";
    fs::rename(bundle.owner, kept);
    // The adapter runs in this process and takes the socket path, the owner file and the helper
    // file.
    OwnerAdapter adapter(bundle.socket(), bundle.owner, bundle.server);
    EXPECT_EQ(adapter.call("velmora_capabilities_get", WireJSON(WireJSON::Object{})),
              wire(expectedFailure("COMPANION_INCOMPATIBLE", "none")));

    fs::rename(kept, bundle.owner);
    Owner owner(bundle, {});
    WireJSON answer = adapter.call("velmora_capabilities_get", WireJSON(WireJSON::Object{}));
    // When ownerEpoch is absent, the check compares a null WireJSON, so it fails instead of
    // dereferencing nothing.
    EXPECT_EQ(answer["ownerEpoch"] ? *answer["ownerEpoch"] : WireJSON(), WireJSON("epoch-1"));
}

TEST(OwnerAdapterTest, OwnerFileThatKeepsGrowingFailsItsCallAtOnceAndLaterCallsAreServed) {
    Bundle bundle;
    // The owner listens from the program the bundle's owner file was copied from, so that the
    // file itself may grow.
    Owner owner(bundle, {}, builtStandIn);
    Session session(bundle);
    session.initialize();
    {
        support::GrowingFile growing(bundle.owner);
        const auto started = std::chrono::steady_clock::now();
        // The 3 s reply limit is only a backstop. The check after the call requires the failure
        // within 1 s.
        auto outcome = session.tool("velmora_capabilities_get", json::object(), 3);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_EQ(outcome.value, expectedFailure("COMPANION_INCOMPATIBLE", "none"));
        EXPECT_FALSE(growing.stop()) << "the call did not end while the owner file grew";
    }
    // Cut back to its content, the owner file is the listening program's again.
    auto outcome = session.tool("velmora_capabilities_get");
    EXPECT_FALSE(outcome.isError) << outcome.reply.dump();
    EXPECT_EQ(outcome.value.value("ownerEpoch", json()), "epoch-1") << outcome.reply.dump();
}

// A numeric jobId and an unknown tool are both refused inside the adapter with effect none.
TEST(OwnerAdapterTest, RefusedArgumentsNeverReachTheOwner) {
    Bundle bundle;
    fs::path log = bundle.root / "requests.log";
    Owner owner(bundle, {"--log", log.string()});
    OwnerAdapter adapter(bundle.socket(), bundle.owner, bundle.server);
    EXPECT_EQ(adapter.call("velmora_jobs_get", wire({{"jobId", 5}})),
              wire(expectedFailure("COMPANION_INCOMPATIBLE", "none")));
    EXPECT_EQ(adapter.call("velmora_unknown", WireJSON(WireJSON::Object{})),
              wire(expectedFailure("COMPANION_INCOMPATIBLE", "none")));
    // With a 0.3 s wait, an empty result means no line was logged in that window.
    EXPECT_TRUE(loggedRequests(log, 1, 0.3).empty());
}

// The owner holds every answer for 30 s, so the call started on another thread is still waiting
// when the stop is requested.
TEST(OwnerAdapterTest, CancellationInterruptsTheWaitingExchange) {
    Bundle bundle;
    fs::path log = bundle.root / "requests.log";
    Owner owner(bundle, {"--log", log.string(), "--delay", "30"});
    OwnerAdapter adapter(bundle.socket(), bundle.owner, bundle.server);

    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] {
        return adapter.call("velmora_jobs_start", wire(startArguments), stop.get_token());
    });
    // Waiting for the logged request makes the stop arrive mid-exchange. The request was sent, so
    // the effect is unknown and "key-1" is echoed.
    ASSERT_EQ(loggedRequests(log).size(), 1u);
    auto cancelled = std::chrono::steady_clock::now();
    stop.request_stop();
    // The 2 s bound is far below the owner's 30 s delay, so the result must come from
    // cancellation.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(pending.get(), wire(expectedFailure("APP_NOT_RUNNING", "unknown", "key-1")));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));

    // Cancelled before the exchange began: nothing was attempted.
    std::stop_source early;
    // Stopped before the call, the start never reaches the socket. The result then has effect none
    // and no requestKey.
    early.request_stop();
    EXPECT_EQ(adapter.call("velmora_jobs_start", wire(startArguments), early.get_token()),
              wire(expectedFailure("APP_NOT_RUNNING", "none")));
}

// Four get calls run on their own threads against one adapter, each with a distinct jobId. Each
// call must get back the arguments it sent.
TEST(OwnerAdapterTest, ConcurrentCallsKeepTheirOwnAnswers) {
    Bundle bundle;
    Owner owner(bundle, {"--delay", "0.3"});
    OwnerAdapter adapter(bundle.socket(), bundle.owner, bundle.server);
    std::vector<std::future<WireJSON>> calls;
    for (int i = 0; i < 4; ++i) {
        // i is captured by value, so each thread sends its own job id, from "job-0" to "job-3".
        calls.push_back(std::async(std::launch::async, [&adapter, i] {
            return adapter.call("velmora_jobs_get", wire({{"jobId", "job-" + std::to_string(i)}}));
        }));
    }
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        WireJSON answer = calls[i].get();
        // ASSERT_NE stops the test before a missing arguments field is dereferenced.
        ASSERT_NE(answer["arguments"], nullptr);
        EXPECT_EQ(*answer["arguments"], wire({{"jobId", "job-" + std::to_string(i)}}));
    }
    // The exchanges overlap: four answers delayed 0.3 s each take well under 1.2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000));
}

} // namespace
