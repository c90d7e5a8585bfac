#include "Logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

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
