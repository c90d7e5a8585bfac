/*
 * Tests mcp::InboundStream, which holds at most one message. offer reports whether a message was
 * accepted, dropped because one is already waiting, or refused after the end. next returns the
 * waiting message, or nullopt after a normal end or on a stop, or throws the error the end was
 * given.
 */
#include "Platform/MCPServer/InboundStream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using mcp::InboundStream;
using Offer = InboundStream::Offer;

TEST(InboundStream, HoldsOneMessageAndKeepsTheOldest) {
    InboundStream stream;
    EXPECT_EQ(stream.offer("first"), Offer::accepted);
    EXPECT_EQ(stream.offer("second"), Offer::dropped);
    EXPECT_EQ(stream.next(), "first");
    // Room comes back once next has taken the waiting message.
    EXPECT_EQ(stream.offer("third"), Offer::accepted);
    EXPECT_EQ(stream.next(), "third");
}

TEST(InboundStream, DeliversTheBufferedMessageBeforeItsEnd) {
    struct Case {
        const char* name;
        bool withError;
    };
    for (const Case& c : {Case{"normal end", false}, Case{"end with error", true}}) {
        SCOPED_TRACE(c.name);
        InboundStream stream;
        ASSERT_EQ(stream.offer("last"), Offer::accepted);
        if (c.withError) {
            stream.finish(std::make_exception_ptr(std::runtime_error("broken")));
        } else {
            stream.finish();
        }
        // This later end carries no error, yet the error given first still throws below.
        stream.finish(); // a later end changes nothing
        EXPECT_TRUE(stream.finished());
        EXPECT_EQ(stream.offer("late"), Offer::ended);
        EXPECT_EQ(stream.next(), "last");
        for (int repeat = 0; repeat < 2; ++repeat) {
            if (c.withError) {
                EXPECT_THROW(stream.next(), std::runtime_error);
            } else {
                EXPECT_EQ(stream.next(), std::nullopt);
            }
        }
    }
}

TEST(InboundStream, WaitEndsWithAMessageOrAStop) {
    InboundStream stream;
    std::jthread producer([&] { stream.offer("hello"); });
    EXPECT_EQ(stream.next(), "hello");

    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    // Nothing is offered here, so only the stop can end this wait.
    EXPECT_EQ(stream.next(stop.get_token()), std::nullopt);
    EXPECT_FALSE(stream.finished());
}

} // namespace
