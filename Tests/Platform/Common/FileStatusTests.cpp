/*
 * Tests vl_same_file_status and vl_file_status_settled against one fixed stat record from
 * status(). Each case changes a fresh copy in a single field, then checks whether the two records
 * still count as the same, or whether the record counts as settled at a given time.
 */
#include "Platform/Common/FileStatus.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Device, inode, size and both times are nonzero, so a change to any one of them shows.
struct stat status() {
    struct stat s {};
    s.st_dev = 10;
    s.st_ino = 20;
    s.st_size = 30;
    s.st_mode = S_IFREG | 0755;
    s.st_mtim = {1'000, 400};
    s.st_ctim = {2'000, 500};
    return s;
}

TEST(FileStatus, SameStatusComparesDeviceInodeSizeAndBothTimesToTheNanosecond) {
    struct Case {
        std::string name;
        std::function<void(struct stat&)> change;
        bool same;
    };
    const Case cases[] = {
        {"unchanged", [](struct stat&) {}, true},
        {"device", [](struct stat& s) { ++s.st_dev; }, false},
        {"inode", [](struct stat& s) { ++s.st_ino; }, false},
        {"size", [](struct stat& s) { ++s.st_size; }, false},
        {"modification seconds", [](struct stat& s) { ++s.st_mtim.tv_sec; }, false},
        {"modification nanoseconds", [](struct stat& s) { ++s.st_mtim.tv_nsec; }, false},
        {"status-change seconds", [](struct stat& s) { ++s.st_ctim.tv_sec; }, false},
        {"status-change nanoseconds", [](struct stat& s) { ++s.st_ctim.tv_nsec; }, false},
        // Neither the mode nor the access time says anything of the content.
        {"mode", [](struct stat& s) { s.st_mode = S_IFREG | 0644; }, true},
        {"access time",
         [](struct stat& s) {
             s.st_atim = {5'000, 1};
         },
         true},
    };
    for (const Case& c : cases) {
        // Both records are rebuilt for each case, so no change carries into the next.
        struct stat before = status();
        struct stat after = status();
        c.change(after);
        EXPECT_EQ(vl_same_file_status(&before, &after), c.same ? 1 : 0) << c.name;
        // The reversed call checks that the result does not depend on argument order.
        EXPECT_EQ(vl_same_file_status(&after, &before), c.same ? 1 : 0) << c.name;
    }
}

TEST(FileStatus, StatusSettlesOnceItsStatusChangeIsMoreThanThreeSecondsOld) {
    struct Case {
        time_t seenAfterChange;
        bool settled;
    };
    const Case cases[] = {
        {-1, false}, {0, false}, {1, false}, {3, false}, {4, true}, {1'000, true},
    };
    for (const Case& c : cases) {
        struct stat s = status();
        // The time given is the status-change second plus the offset, so 3 seconds later is not
        // yet settled and 4 is; a time before the change (-1) is not settled.
        EXPECT_EQ(vl_file_status_settled(&s, s.st_ctim.tv_sec + c.seenAfterChange),
                  c.settled ? 1 : 0)
            << c.seenAfterChange;
    }
}

} // namespace
