// Request keys and the outbound path: what the protocol server may send and how much is queued.

#include "Tests/VelmoraMCP/TransportHarness.h"

namespace {

using namespace support::velmora_mcp;

// The id text is parsed and id() either gives the key or throws. Numbers keep their value and
// strings their text, so "1" and "1.0" both give "n:1" and "-0" gives "n:0". Integers past
// 9007199254740991, fractions, 1e300 and every non-number, non-string form are refused.
TEST(BoundedMCPTransportKeys, RequestKeyOfEachIdForm) {
    struct Case {
        std::string id;
        std::optional<std::string> key;
        // A case that names no refusal expects invalid; only the too-long and empty strings expect
        // limit.
        WireFailure::Kind refusal = WireFailure::Kind::invalid;
    };
    // 128 bytes is the longest string id accepted here; one more 'k' makes 129 and a limit
    // refusal.
    const std::string s128(128, 'k');
    const std::vector<Case> cases = {
        {"1", "n:1"},
        {"1.0", "n:1"},
        {"\"1\"", "s:1"},
        {"-7", "n:-7"},
        {"-0", "n:0"},
        {"9007199254740991", "n:9007199254740991"},
        {"-9007199254740991", "n:-9007199254740991"},
        {"9007199254740992", std::nullopt},
        {"1.5", std::nullopt},
        {"1e300", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"{}", std::nullopt},
        {"[1]", std::nullopt},
        {"\"" + s128 + "\"", "s:" + s128},
        {"\"" + s128 + "k\"", std::nullopt, WireFailure::Kind::limit},
        {"\"\"", std::nullopt, WireFailure::Kind::limit},
    };
    for (const auto& c : cases) {
        // The trace is cut to 40 characters so the 130-byte ids do not fill the failure message.
        SCOPED_TRACE(c.id.substr(0, 40));
        const WireJSON value = WireJSON::parse(c.id, 1024);
        if (c.key) {
            EXPECT_EQ(BoundedMCPTransport::id(&value), c.key);
        } else {
            try {
                BoundedMCPTransport::id(&value);
                ADD_FAILURE() << "accepted";
            } catch (const WireFailure& failure) {
                EXPECT_EQ(failure.kind(), c.refusal);
            }
        }
    }
    // A missing id, passed as a null pointer, gives no key instead of throwing, unlike the JSON
    // literal null above.
    EXPECT_EQ(BoundedMCPTransport::id(nullptr), std::nullopt);
}

// Responses of the given sizes to requests 1..n in flight, queued without writing in between:
// every one but the last must be accepted; the last as `lastAccepted` says.
TEST(BoundedMCPTransportOutbound, LineAndQueueLimits) {
    // The queue counts each line with its line feed. Four lines of 49,999 take 4 × 50,000 =
    // 200,000, and 62,143 + 1 brings the total to exactly 262,144. Three largest lines take 3 ×
    // 65,537 = 196,611, so a fourth reaches 262,148 and is refused.
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        bool lastAccepted;
    };
    const std::vector<Case> cases = {
        {"largest message", {65'536}, true},
        {"one byte over", {65'537}, false},
        {"three largest lines and a fourth", {65'536, 65'536, 65'536, 65'536}, false},
        {"queue filled to exactly 262144", {49'999, 49'999, 49'999, 49'999, 62'143}, true},
        {"queue one byte over", {49'999, 49'999, 49'999, 49'999, 62'144}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportHarness h;
        h.run(operational());
        for (std::size_t i = 1; i <= c.sizes.size(); ++i) {
            // A response is only accepted for a request id in flight, so each id is forwarded
            // before any response is sent.
            h.run({{request(std::to_string(i), "tools/list"), Expect::forwarded}});
        }
        for (std::size_t i = 1; i <= c.sizes.size(); ++i) {
            const std::string message = response(std::to_string(i), c.sizes[i - 1]);
            // response() pads to exactly the given size, so the case sizes are the line sizes
            // without the line feed.
            ASSERT_EQ(message.size(), c.sizes[i - 1]);
            const bool last = i == c.sizes.size();
            if (!last || c.lastAccepted) {
                EXPECT_NO_THROW(h.transport.send(message));
                EXPECT_FALSE(h.transport.failed());
            } else {
                try {
                    h.transport.send(message);
                    ADD_FAILURE() << "accepted";
                } catch (const WireFailure& failure) {
                    EXPECT_EQ(failure.kind(), WireFailure::Kind::limit);
                }
                // A limit refusal also marks the transport failed, unlike the closed refusals in
                // SendWhileNotOpenThrowsClosedWithoutFailing.
                EXPECT_TRUE(h.transport.failed());
            }
        }
    }
}

// Each case is only a step list; run() sends each step and checks the outcome its Expect names.
TEST(BoundedMCPTransportOutbound, ResponsesMatchRequestsInFlight) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::string toolList = request("1", "tools/list");
    const std::vector<Case> cases = {
        {"ids 1 and 1.0 share a key",
         operational() +
             std::vector<Step>{{toolList, Expect::forwarded}, {response("1.0"), Expect::queued}}},
        {"string id does not answer a number id",
         operational() + std::vector<Step>{{toolList, Expect::forwarded},
                                           {response("\"1\""), Expect::rejected}}},
        {"never in flight", operational() + std::vector<Step>{{response("9"), Expect::rejected}}},
        {"second response to one request",
         operational() + std::vector<Step>{{toolList, Expect::forwarded},
                                           {response("1"), Expect::queued},
                                           {response("1"), Expect::rejected}}},
        {"a batch of responses",
         operational() + std::vector<Step>{{toolList, Expect::forwarded},
                                           {"[" + response("1") + "]", Expect::rejected}}},
        {"the server may not send requests",
         operational() + std::vector<Step>{{toolList, Expect::forwarded},
                                           {request("1", "ping"), Expect::rejected}}},
        {"a response without id",
         operational() + std::vector<Step>{{R"({"jsonrpc":"2.0","result":{}})", Expect::rejected}}},
        {"not JSON", operational() + std::vector<Step>{{"{", Expect::rejected}}},
        // An error answer to initialize keeps phase 1, so "initialized" is still too early.
        {"failed initialize result",
         std::vector<Step>{
             {initialize(), Expect::forwarded},
             {R"({"error":{"code":-1,"message":"no"},"id":0,"jsonrpc":"2.0"})", Expect::queued},
             {notification("notifications/initialized"), Expect::refused}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportHarness h;
        h.run(c.steps);
    }
}

// There are two ways to not be open: never connected, and input that ended after a complete line.
// Both throw closed and leave failed() false.
TEST(BoundedMCPTransportOutbound, SendWhileNotOpenThrowsClosedWithoutFailing) {
    TransportHarness unconnected(false, false);
    TransportHarness ended;
    ended.run({{initialize(), Expect::forwarded}});
    ended.in.write.reset();
    // This tick reads the end of input; the line before it was complete, so the stream ends
    // without failure.
    ended.tick();
    for (auto* h : {&unconnected, &ended}) {
        try {
            h->transport.send(initializeResult());
            ADD_FAILURE() << "accepted";
        } catch (const WireFailure& failure) {
            EXPECT_EQ(failure.kind(), WireFailure::Kind::closed);
        }
        EXPECT_FALSE(h->transport.failed());
    }
}

TEST(BoundedMCPTransportOutbound, ParseErrorReplyIsLostWhenTheQueueIsFull) {
    TransportHarness h;
    h.run(operational());
    for (int i = 1; i <= 4; ++i) {
        h.run({{request(std::to_string(i), "tools/list"), Expect::forwarded}});
    }
    // 262,144 bytes minus 40 queued; nothing is written because no tick runs.
    for (int i = 1; i <= 3; ++i) {
        h.transport.send(response(std::to_string(i), 65'536));
    }
    // 3 × 65,537 = 196,611 bytes are queued first. This line gets 262,144 − 196,611 − 40 − 1 =
    // 65,492 bytes, 65,493 with its line feed, which leaves 40 bytes free.
    h.transport.send(response("4", 262'144 - 3 * 65'537 - 40 - 1));
    // The refused empty batch fails the transport, and its "Invalid JSON frame" reply does not fit
    // in the 40 free bytes.
    h.feed("[]\n"); // refused by the gate
    h.tick();
    EXPECT_TRUE(h.transport.failed());
    // Everything queued goes out, and nothing behind it.
    const std::string written = h.flush();
    // 196,611 + 65,493 = 262,104: the four queued lines and nothing more.
    EXPECT_EQ(written.size(), 262'104u);
    EXPECT_EQ(written.find("Invalid JSON frame"), std::string::npos);
}

} // namespace
