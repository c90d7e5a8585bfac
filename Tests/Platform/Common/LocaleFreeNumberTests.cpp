#include "Platform/Common/LocaleFreeNumber.h"

#include "Tests/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct Case {
    std::string text;
    double value;
    std::size_t consumed;
};

const Case cases[] = {
    {"1.5", 1.5, 3}, {"0.25s", 0.25, 4}, {"1,5", 1, 1}, {"-2.5e1", -25, 6},
    {"3", 3, 1},     {" 2.5", 2.5, 4}, // strtod passes over leading white space
    {"abc", 0, 0},   {"", 0, 0},
};

// The rows that read otherwise, each written to standard error.
int mismatches() {
    int count = 0;
    for (const Case& c : cases) {
        std::size_t consumed = 99;
        auto value = platform::localeFreeNumber(c.text, &consumed);
        if (!value || *value != c.value || consumed != c.consumed ||
            platform::localeFreeNumber(c.text) != c.value) {
            std::fprintf(stderr, "\"%s\" reads as %g taking %zu\n", c.text.c_str(),
                         value.value_or(-1), consumed);
            ++count;
        }
    }
    return count;
}

// The rows run in a child whose locale has a decimal comma: the C library keeps what it loads
// for a locale until the process ends.
TEST(LocaleFreeNumberDeathTest, ReadsByThePOSIXRulesInALocaleWithADecimalComma) {
    support::TempFolder folder;
    const std::string made = folder / "de_DE.UTF-8";
    const std::string command = "localedef -i de_DE -f UTF-8 '" + made + "' >/dev/null 2>&1";
    // localedef may warn of the definition and still make the locale.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(std::filesystem::exists(made + "/LC_NUMERIC"))
        << "localedef made no locale, status " << status;
    EXPECT_EXIT(
        {
            ::setenv("LOCPATH", folder.path().c_str(), 1);
            if (!std::setlocale(LC_ALL, "de_DE.UTF-8") ||
                std::string(std::localeconv()->decimal_point) != ",") {
                std::fprintf(stderr, "no locale with a decimal comma\n");
                std::_Exit(100);
            }
            std::_Exit(mismatches());
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
