// The inbound gate: rates, shapes, phases, request bookkeeping, initialize and forwarding.

#include "Tests/VelmoraMCP/TransportHarness.h"

namespace {

using namespace support::velmora_mcp;

// A named list of steps that runAll plays in a harness of its own.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// Each scenario starts from a new TransportHarness, so no state carries over; every harness gets
// the same `compatibility`.
void runAll(const std::vector<Scenario>& scenarios, bool compatibility = false) {
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        TransportHarness h(compatibility);
        h.run(s.steps);
    }
}

// `count` lines at t = 100, then one more at 100 + `later`.
TEST(BoundedMCPTransportGate, RateWindowsCountExactlyOneSecondBack) {
    // `line` is sent `count` times as one burst and then once more at t = 100 + `later`;
    // `lastRefused` says whether that last line must fail the transport.
    struct Case {
        const char* name;
        std::string line;
        int count;
        double later;
        bool lastRefused;
    };
    const std::string cancel = cancellation("\"x\"");
    // 1.0625 is 1 + 1/16 and exact in binary, so 101.0625 is just over a second with no rounding.
    // With 127 earlier lines the last is the 128th and passes; with 128 it is the 129th and is
    // refused. The id-less cases do the same around 64.
    const std::vector<Case> cases = {
        {"128 lines pass", "", 127, 0.0, false},
        {"129th line fails", "", 128, 0.0, true},
        {"a line exactly 1.0 s later still counts", "", 128, 1.0, true},
        {"a line just over 1.0 s later passes", "", 128, 1.0625, false},
        {"64 id-less messages pass", cancel, 63, 0.0, false},
        {"65th id-less message fails", cancel, 64, 0.0, true},
        {"an id-less message exactly 1.0 s later still counts", cancel, 64, 1.0, true},
        {"an id-less message just over 1.0 s later passes", cancel, 64, 1.0625, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportHarness h;
        // The whole burst goes in one feed, so every earlier line is taken at the same instant.
        std::string burst;
        for (int i = 0; i < c.count; ++i) {
            burst += c.line + "\n";
        }
        h.feed(burst);
        h.tick();
        // The burst itself must stay within the limits.
        EXPECT_FALSE(h.transport.failed());
        h.now = 100.0 + c.later;
        h.line(c.line);
        EXPECT_EQ(h.transport.failed(), c.lastRefused);
        // A refused line leaves parseError as the only output; a passing line leaves none.
        EXPECT_EQ(h.output(), c.lastRefused ? parseError : "");
    }
}

TEST(BoundedMCPTransportGate, RefusesWhatIsNotOneRequestOrNotification) {
    // Covers a bare carriage return, a blank, a cut-off object, a batch, a result, an error,
    // method and result together, a numeric jsonrpc, no jsonrpc, no method, a numeric method, and
    // ids that are null, fractional, empty or given twice.
    const std::vector<std::string> lines = {
        "\r",
        " ",
        "{",
        R"([{"id":1,"jsonrpc":"2.0","method":"ping"}])",
        R"({"id":1,"jsonrpc":"2.0","result":{}})",
        R"({"error":{"code":1,"message":"m"},"id":1,"jsonrpc":"2.0"})",
        R"({"id":1,"jsonrpc":"2.0","method":"ping","result":{}})",
        R"({"id":1,"jsonrpc":2.0,"method":"ping"})",
        R"({"id":1,"method":"ping"})",
        R"({"id":1,"jsonrpc":"2.0"})",
        R"({"id":1,"jsonrpc":"2.0","method":7})",
        R"({"id":null,"jsonrpc":"2.0","method":"ping"})",
        R"({"id":1.5,"jsonrpc":"2.0","method":"ping"})",
        R"({"id":"","jsonrpc":"2.0","method":"ping"})",
        R"({"id":1,"id":2,"jsonrpc":"2.0","method":"ping"})",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // A fresh harness for each, so every line is the first thing the transport sees.
        TransportHarness h;
        h.run({{line, Expect::refused}});
    }
}

TEST(BoundedMCPTransportGate, PhasesDecideWhatIsForwarded) {
    // Phase N is the state after the first N steps of operational(), followed by `step`.
    const auto inPhase = [](int phase, Step step) {
        std::vector<Step> steps = operational();
        steps.resize(static_cast<std::size_t>(phase));
        steps.push_back(std::move(step));
        return steps;
    };
    const std::string initialized = notification("notifications/initialized");
    const std::string other = notification("notifications/roots/list_changed");
    const std::string cancel = cancellation("5");
    const std::string ping = request("7", "ping");
    // Before the handshake completes, ping and tools/list are answered with initializeFirst under
    // their own id, while cancellations pass at phases 0 and 1. initialized is refused at phases
    // 0, 1 and 3, and other notifications are refused at phase 2. The reply to id 1.0 carries 1,
    // so the two spellings name one id.
    const std::vector<Scenario> scenarios = {
        {"initialized in phase 0", inPhase(0, {initialized, Expect::refused})},
        {"initialized in phase 1", inPhase(1, {initialized, Expect::refused})},
        {"second initialized", inPhase(3, {initialized, Expect::refused})},
        {"other notification in phase 2", inPhase(2, {other, Expect::refused})},
        {"other notification in phase 3", inPhase(3, {other, Expect::forwarded})},
        {"cancellation in phase 0", inPhase(0, {cancel, Expect::forwarded})},
        {"cancellation in phase 1", inPhase(1, {cancel, Expect::forwarded})},
        {"ping in phase 0", inPhase(0, {ping, Expect::replied, initializeFirst("7")})},
        {"ping in phase 1", inPhase(1, {ping, Expect::replied, initializeFirst("7")})},
        {"tools/list in phase 2", inPhase(2, {request("\"a/b\"", "tools/list"), Expect::replied,
                                              initializeFirst("\"a/b\"")})},
        {"ping in phase 3", inPhase(3, {ping, Expect::forwarded})},
        {"second initialize while the first is unanswered",
         inPhase(1, {request("9", "initialize", R"({"protocolVersion":"2025-06-18"})"),
                     Expect::refused})},
        {"initialize in phase 3",
         inPhase(3, {request("9", "initialize", R"({"protocolVersion":"2025-06-18"})"),
                     Expect::refused})},
        // The refused request was never recorded, so its id is free again.
        {"id answered with Initialize first is reused",
         std::vector<Step>{{request("1.0", "ping"), Expect::replied, initializeFirst("1")},
                           {request("1", "ping"), Expect::replied, initializeFirst("1")},
                           {initialize(), Expect::forwarded},
                           {initializeResult(), Expect::queued},
                           {initialized, Expect::forwarded},
                           {request("1", "ping"), Expect::forwarded}}},
    };
    runAll(scenarios);
}

TEST(BoundedMCPTransportGate, RequestsInFlightAndCancellations) {
    const auto call = [](std::string_view id) { return request(id, "tools/call"); };
    // After the handshake, eight calls are in flight; the scenarios show a ninth is refused until
    // one of them is answered.
    std::vector<Step> eight = operational();
    for (int i = 1; i <= 8; ++i) {
        eight.push_back({call(std::to_string(i)), Expect::forwarded});
    }
    // 1.0 is the same id as 1, so it is refused while 1 is in flight. A cancelled id stays taken:
    // every answer to it is dropped and a new call with it is refused. Cancelling an id that was
    // never sent records nothing. The malformed cancellations are refused from a fresh harness,
    // with no handshake.
    const std::vector<Scenario> scenarios = {
        {"ninth request in flight", eight + std::vector<Step>{{call("9"), Expect::refused}}},
        {"a slot frees once answered", eight + std::vector<Step>{{response("3"), Expect::queued},
                                                                 {call("9"), Expect::forwarded}}},
        {"id reused while in flight",
         operational() +
             std::vector<Step>{{call("1"), Expect::forwarded}, {call("1.0"), Expect::refused}}},
        {"cancelled request: late answers dropped, id never reused",
         operational() + std::vector<Step>{{call("\"c\""), Expect::forwarded},
                                           {cancellation("\"c\""), Expect::forwarded},
                                           {response("\"c\""), Expect::dropped},
                                           {response("\"c\""), Expect::dropped},
                                           {call("\"c\""), Expect::refused}}},
        {"cancellation of an id not in flight records nothing",
         operational() + std::vector<Step>{{cancellation("4"), Expect::forwarded},
                                           {call("4"), Expect::forwarded},
                                           {response("4"), Expect::queued}}},
        {"cancellation with an id of its own",
         {{R"({"id":2,"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
           Expect::refused}}},
        {"cancellation without params",
         {{notification("notifications/cancelled"), Expect::refused}}},
        {"cancellation with a third member in params",
         {{R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"r","requestId":1,"x":0}})",
           Expect::refused}}},
        {"cancellation of a null id", {{cancellation("null"), Expect::refused}}},
    };
    runAll(scenarios);
}

TEST(BoundedMCPTransportGate, SixtyFifthTombstoneFails) {
    TransportHarness h;
    h.run(operational());
    // Each round forwards a request and then cancels it, keeping one more cancelled id; the 64th
    // is still accepted, and the 65th cancellation fails the transport.
    for (int i = 1; i <= 65; ++i) {
        h.now = h.now + 0.1; // stays within both rate windows
        const std::string id = std::to_string(i);
        h.run({{request(id, "tools/call"), Expect::forwarded},
               {cancellation(id), i <= 64 ? Expect::forwarded : Expect::refused}});
        // Stops at the first failure, so one broken round is not repeated through the rounds left.
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(BoundedMCPTransportGate, InitializeVersionsAndCompatibilityStripping) {
    struct Case {
        const char* name;
        bool compatibility;
        std::string params;
        std::string forwardedParams; // empty: refused
        std::string stderrLine = {};
    };
    // 33 members, "e0":{} to "e32":{}, with commas between them.
    const std::string many = [] {
        std::string members;
        for (int i = 0; i < 33; ++i) {
            members += (i ? ",\"e" : "\"e") + std::to_string(i) + "\":{}";
        }
        return members;
    }();
    // Forwarded params are re-encoded with whitespace dropped and members in key order, so b and a
    // come out as a then b. With compatibility on, experimental is removed and its names go to
    // standard error in key order, even when there are none; without it, experimental is kept.
    // Refused: 33 extensions, a 129-byte name, or an experimental that is not an object.
    const std::vector<Case> cases = {
        {"2025-06-18", false, R"({"protocolVersion":"2025-06-18"})",
         R"({"protocolVersion":"2025-06-18"})"},
        {"2025-11-25 re-encoded canonically", false,
         R"({ "protocolVersion" : "2025-11-25", "clientInfo":{"name":"c/1"} })",
         R"({"clientInfo":{"name":"c/1"},"protocolVersion":"2025-11-25"})"},
        {"other version", false, R"({"protocolVersion":"2024-11-05"})", ""},
        {"version as a number", false, R"({"protocolVersion":20250618})", ""},
        {"no version", false, R"({})", ""},
        {"params not an object", false, R"("2025-06-18")", ""},
        {"extensions kept without compatibility", false,
         R"({"capabilities":{"experimental":{"b":{},"a":{}}},"protocolVersion":"2025-06-18"})",
         R"({"capabilities":{"experimental":{"a":{},"b":{}}},"protocolVersion":"2025-06-18"})"},
        {"extensions stripped and named in order", true,
         R"({"capabilities":{"experimental":{"b":{},"a":1},"roots":{}},"protocolVersion":"2025-06-18"})",
         R"({"capabilities":{"roots":{}},"protocolVersion":"2025-06-18"})",
         "Ignored optional client extensions: [\"a\",\"b\"]\n"},
        {"empty extensions stripped", true,
         R"({"capabilities":{"experimental":{}},"protocolVersion":"2025-06-18"})",
         R"({"capabilities":{},"protocolVersion":"2025-06-18"})",
         "Ignored optional client extensions: []\n"},
        {"nothing to strip", true, R"({"protocolVersion":"2025-06-18"})",
         R"({"protocolVersion":"2025-06-18"})"},
        {"extensions not an object", true,
         R"({"capabilities":{"experimental":"x"},"protocolVersion":"2025-06-18"})", ""},
        {"33 extensions", true,
         R"({"capabilities":{"experimental":{)" + many + R"(}},"protocolVersion":"2025-06-18"})",
         ""},
        {"extension name of 129 bytes", true,
         R"({"capabilities":{"experimental":{")" + std::string(129, 'n') +
             R"(":{}}},"protocolVersion":"2025-06-18"})",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportHarness h(c.compatibility);
        // Created before the line, so it holds only what this case writes.
        StderrCapture err;
        h.line(request("0", "initialize", c.params));
        if (c.forwardedParams.empty()) {
            EXPECT_TRUE(h.transport.failed());
            EXPECT_EQ(h.output(), parseError);
        } else {
            EXPECT_FALSE(h.transport.failed());
            // The forwarded request also has its members in key order: id, jsonrpc, method,
            // params.
            EXPECT_EQ(h.take(), R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":)" +
                                    c.forwardedParams + "}");
        }
        EXPECT_EQ(err.text(), c.stderrLine);
    }
}

// A request accepted at t = 100 must be answered by its deadline; at it is still in time.
TEST(BoundedMCPTransportGate, DeadlinesCountFromAcceptance) {
    struct Case {
        std::string method;
        double deadline;
    };
    const std::vector<Case> cases = {
        {"tools/call", 35.0}, {"resources/read", 8.0}, {"initialize", 8.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        TransportHarness h;
        std::vector<Step> steps;
        // initialize goes to a fresh harness as its first message, while the others follow the
        // handshake. Every request carries the same params, which initialize needs to be
        // forwarded.
        if (c.method != "initialize") {
            steps = operational();
        }
        steps.push_back(
            {request("1", c.method, R"({"protocolVersion":"2025-06-18"})"), Expect::forwarded});
        h.run(steps);
        // Exactly at the deadline, the request is still in time.
        h.now = 100.0 + c.deadline;
        h.tick();
        EXPECT_FALSE(h.transport.failed());
        // At 0.0625 s past the deadline, a value exact in binary, the transport fails, writes
        // nothing and ends as invalid.
        h.now = 100.0 + c.deadline + 0.0625;
        h.tick();
        EXPECT_TRUE(h.transport.failed());
        EXPECT_EQ(h.output(), "");
        EXPECT_EQ(h.end(), TransportHarness::End::invalid);
    }
}

// A cancellation whose `reason` ends in `growing` copies of 9e99, which the canonical text
// writes as 9e+99: the forwarded text is that many bytes longer than the line.
std::string growingCancellation(std::size_t canonicalSize, std::size_t growing) {
    // Each ",9e99" is 5 bytes and gains one byte as ",9e+99".
    std::string numbers;
    for (std::size_t i = 0; i < growing; ++i) {
        numbers += ",9e99";
    }
    const std::string head =
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":[")";
    const std::string tail = "\"" + numbers + R"(],"requestId":1}})";
    // The line is one byte shorter than its canonical text per number: (1,048,576, 64) gives a
    // 1,048,512-byte line. 'r' padding in the reason fills the space between head and tail.
    const std::size_t lineSize = canonicalSize - growing;
    const std::string line = head + std::string(lineSize - head.size() - tail.size(), 'r') + tail;
    // Checks the canonical size with a parse limit of 2,097,152 bytes, which is above both sizes
    // used here.
    EXPECT_EQ(WireJSON::parse(line, 1 << 21).data().size(), canonicalSize);
    return line;
}

// One line per 20 ms keeps the id-less rate at 50 a second. The server takes only the first
// message into the stream, so the rest stay queued. Every line but the last must pass.
TEST(BoundedMCPTransportGate, ForwardQueueBounds) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool lastRefused;
    };
    std::vector<std::string> messages;
    // 4,098 cancellations: the first is taken into the stream, the next 4,096 fill the queue, and
    // the last is one too many.
    for (int i = 0; i < 4098; ++i) {
        messages.push_back(cancellation(std::to_string(i)));
    }
    const std::string first = cancellation("0");
    const std::string largest = paddedCancellation(1'048'576);
    // Three queued messages leave 200 bytes of the 3,145,728.
    const std::string third = paddedCancellation(3'145'728 - 2 * 1'048'576 - 200);
    // The byte cases queue three messages and then one of 200 or 201 bytes, which reaches
    // 3,145,728 exactly or passes it by one. Each growing case sends one line within the line
    // limit, whose canonical text is exactly 1,048,576 bytes or one byte more.
    const std::vector<Case> cases = {
        {"4,096 messages queued", messages, true},
        {"3,145,728 bytes queued",
         {first, largest, largest, third, paddedCancellation(200)},
         false},
        {"one byte more", {first, largest, largest, third, paddedCancellation(201)}, true},
        {"canonical text grows to 1,048,576 bytes", {growingCancellation(1'048'576, 64)}, false},
        {"canonical text grows to 1,048,577 bytes", {growingCancellation(1'048'577, 1)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportHarness h;
        std::size_t i = 0;
        // Feeding stops once the transport fails, so i counts the lines sent; reaching the end
        // shows that no line before the last was refused.
        for (; i < c.lines.size() && !h.transport.failed(); ++i) {
            EXPECT_LE(c.lines[i].size(), 1'048'576u); // within the line limit of the loop
            h.now = 100.0 + static_cast<double>(i) * 0.02;
            h.feed(c.lines[i] + "\n");
            h.tick();
        }
        EXPECT_EQ(i, c.lines.size()) << "refused early";
        EXPECT_EQ(h.transport.failed(), c.lastRefused);
        EXPECT_EQ(h.output(), c.lastRefused ? parseError : "");
    }
}

} // namespace
