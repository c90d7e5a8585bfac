/*
 * Tests bookmarks. Data made from an existing file's URL resolves back to that URL, is flagged
 * stale once another item takes that path, and throws appkit::Error once nothing is there;
 * creating a bookmark for a missing item or resolving malformed data also throws.
 */
#include "Platform/AppKit/Bookmark.h"
#include "Platform/AppKit/Error.h"
#include "Tests/Support/Files.h"
#include "Tests/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using appkit::Bookmark;
using appkit::URL;

TEST(BookmarkTest, ResolvesToThePathWhileSomethingIsThere) {
    support::TempFolder folder;
    support::writeFile(folder / "app", "one");
    URL url = URL::fileURLWithPath(folder / "app");
    auto data = Bookmark::create(url);

    // stale starts true so that the check below shows resolve clears it.
    bool stale = true;
    EXPECT_EQ(Bookmark::resolve(data, &stale), url);
    EXPECT_FALSE(stale);

    // Another item at the same path still resolves, flagged as stale. It is made while the
    // first still exists, so that it cannot reuse the inode.
    support::writeFile(folder / "other", "two");
    // rename replaces app with the other file in one step, so the path never goes empty.
    ASSERT_EQ(std::rename((folder / "other").c_str(), (folder / "app").c_str()), 0);
    EXPECT_EQ(Bookmark::resolve(data, &stale), url);
    EXPECT_TRUE(stale);

    ASSERT_EQ(std::remove((folder / "app").c_str()), 0);
    EXPECT_THROW(Bookmark::resolve(data), appkit::Error);
}

TEST(BookmarkTest, CreationNeedsAnItemAndResolutionWellFormedData) {
    support::TempFolder folder;
    EXPECT_THROW(Bookmark::create(URL::fileURLWithPath(folder / "missing")), appkit::Error);

    support::writeFile(folder / "f", "x");
    auto good = Bookmark::create(URL::fileURLWithPath(folder / "f"));
    // Empty data, the four bytes V L B M alone, good data cut to 21 bytes, and good data with its
    // first byte changed must each be refused.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {'V', 'L', 'B', 'M'},
        std::vector<std::uint8_t>(good.begin(), good.begin() + 21),
        [&] {
            auto d = good;
            d[0] = 'X';
            return d;
        }(),
    };
    for (const auto& data : bad) {
        // The size in the message tells which case failed to throw.
        EXPECT_THROW(Bookmark::resolve(data), appkit::Error) << data.size();
    }
}

} // namespace
