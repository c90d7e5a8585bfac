#include "Platform/Common/LocaleFreeNumber.h"

#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Makes a locale whose decimal point is a comma the process's own for the test's length.
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string made = folder_ / "de_DE.UTF-8";
        const std::string command = "localedef -i de_DE -f UTF-8 '" + made + "' >/dev/null 2>&1";
        // localedef may warn of the definition and still make the locale.
        const int status = std::system(command.c_str());
        ASSERT_TRUE(std::filesystem::exists(made + "/LC_NUMERIC"))
            << "localedef made no locale, status " << status;
        ::setenv("LOCPATH", folder_.path().c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
        ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }

private:
    support::TempFolder folder_;
};

TEST_F(CommaLocale, ReadsByThePOSIXRulesWhateverTheLocale) {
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
    for (const Case& c : cases) {
        std::size_t consumed = 99;
        auto value = platform::localeFreeNumber(c.text, &consumed);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(*value, c.value) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
        EXPECT_EQ(platform::localeFreeNumber(c.text), c.value) << c.text;
    }
}

} // namespace
