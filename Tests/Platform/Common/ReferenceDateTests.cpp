/*
 * Checks that secondsSinceReferenceDate and dateFromSecondsSinceReferenceDate convert both ways
 * between Unix time and seconds counted from a reference date 978,307,200 seconds after the Unix
 * epoch.
 */
#include "Platform/Common/ReferenceDate.h"

#include <gtest/gtest.h>

namespace {

TEST(ReferenceDate, SecondsCountFromTheFirstOf2001InUTC) {
    struct Case {
        double unixSeconds;
        double referenceSeconds;
    };
    const Case cases[] = {
        {978'307'200.0, 0},             // 2001-01-01 00:00:00 UTC
        {0, -978'307'200.0},            // 1970-01-01 00:00:00 UTC
        {978'307'200.5, 0.5},           // a fraction stays
        {1'700'000'000.0, 721'692'800}, // 2023-11-14 22:13:20 UTC
    };
    for (const Case& c : cases) {
        platform::Date date{std::chrono::duration<double>(c.unixSeconds)};
        // With that offset, 1,700,000,000 becomes 721,692,800, and exact equality also holds for
        // the half second in both directions.
        EXPECT_EQ(platform::secondsSinceReferenceDate(date), c.referenceSeconds) << c.unixSeconds;
        EXPECT_EQ(platform::dateFromSecondsSinceReferenceDate(c.referenceSeconds), date)
            << c.unixSeconds;
    }
}

} // namespace
