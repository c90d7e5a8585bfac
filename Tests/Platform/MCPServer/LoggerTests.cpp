#include "Platform/MCPServer/Logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

using mcp::Logger;

TEST(Logger, FormatsOneLinePerEvent) {
    struct Case {
        Logger::Level level;
        Logger::Metadata metadata;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {Logger::Level::info, {}, "2025-01-02T03:04:05+0100 info app.label: [MCP] hello\n"},
        {Logger::Level::error,
         {{"zeta", "1"}, {"alpha", "two words"}},
         "2025-01-02T03:04:05+0100 error app.label: alpha=two words zeta=1 [MCP] hello\n"},
        {Logger::Level::critical,
         {{"k", ""}},
         "2025-01-02T03:04:05+0100 critical app.label: k= [MCP] hello\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Logger::format("2025-01-02T03:04:05+0100", c.level, "app.label", c.metadata,
                                 "MCP", "hello"),
                  c.expected);
    }
}

TEST(Logger, DefaultHandlerWritesInfoAndAboveToStandardError) {
    char path[] = "/tmp/mcp-logger-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);

    Logger logger("app.test");
    logger.debug("not written");
    logger.log(Logger::Level::trace, "not written either");
    logger.warning("written", {{"b", "2"}, {"a", "1"}});

    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    EXPECT_TRUE(std::regex_match(
        text.str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} warning app\.test: )"
                               R"(a=1 b=2 \[MCP\] written\n)")))
        << text.str();
}

// Standard error as a pipe that the client reads late: a line it has no room for is dropped,
// and a long line that is only partly taken is finished before any later line.
TEST(Logger, DefaultHandlerNeverWaitsAndKeepsLinesWhole) {
    if (sysconf(_SC_PAGESIZE) != 4096) {
        GTEST_SKIP() << "the steps below count the pipe's room in pages of 4 KiB";
    }
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const int reader = ends[0];
    ASSERT_EQ(fcntl(reader, F_SETFL, O_NONBLOCK), 0);
    auto take = [reader](std::size_t limit) {
        std::string bytes(limit, '\0');
        ssize_t n = read(reader, bytes.data(), limit);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    };
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
    close(ends[1]);
    // Full to the last page, through a description of the test's own; then one page is free.
    {
        int filler = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const std::string page(4096, 'x');
        while (write(filler, page.data(), page.size()) > 0) {
        }
        close(filler);
    }
    std::string stream = take(4096);

    // Each line is logged on a thread of its own: a logger that waits for room fails the test,
    // once the pipe is drained to set it free, rather than hanging it.
    Logger logger("app.test");
    auto atOnce = [&](const std::string& message) {
        auto logged = std::async(std::launch::async, [&] { logger.error(message); });
        if (logged.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the logger waited for room";
            while (logged.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                take(65536);
            }
        }
    };
    atOnce(std::string(6000, 'm')); // one page taken, the rest kept
    atOnce("dropped");              // no room for the rest, so none for this line
    stream += take(4096);
    atOnce("kept"); // the rest first, then this line
    const bool blocking = (fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK) == 0;
    dup2(saved, STDERR_FILENO);
    close(saved);
    for (std::string more; !(more = take(65536)).empty();) {
        stream += more;
    }
    close(reader);

    EXPECT_TRUE(blocking);
    const std::size_t filled = stream.find_first_not_of('x');
    ASSERT_NE(filled, std::string::npos);
    EXPECT_TRUE(std::regex_match(
        stream.substr(filled),
        std::regex(R"(\S+ error app\.test: \[MCP\] m{6000}\n\S+ error app\.test: \[MCP\] kept\n)")))
        << stream.substr(filled, 200) << " ... " << stream.substr(stream.size() - 200);
}

} // namespace
