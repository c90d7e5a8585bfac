/*
 * Tests the integrity checks: SHA-256 hashing of whole files, the inventory walk that maps each
 * relative path below a root to a digest or "directory", matching an inventory against an expected
 * one in full or files-only form, and finding the app a receipt is bound to. The walk cases cover
 * hidden entries, links, special files, a root that is a link or a file, and a folder another user
 * cannot open, which runs only as root. One test grows a file while it is being walked and checks
 * that the walk still ends and reports a difference.
 */
#include "FinderService/FinderIntegrity.h"
#include "Platform/AppKit/Bookmark.h"
#include "Platform/AppKit/FileManager.h"
#include "Tests/Support/Descriptor.h"
#include "Tests/Support/Files.h"
#include "Tests/Support/OtherUser.h"
#include "Tests/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using appkit::URL;
using namespace FinderConversion;

namespace {

// Known digests of "abc" and of empty content, reused as expected values in later tests.
const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

URL at(const std::string& path) {
    return URL::fileURLWithPath(path);
}

TEST(FinderIntegrityTest, HashIsLowerCaseSHA256OfTheWholeFile) {
    support::TempFolder folder;
    // Sizes around the pieces in which the file is read, and the standard million a's.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", abcDigest},
        {"", emptyDigest},
        {std::string(65536, 'a'),
         "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a"},
        {std::string(65537, 'a'),
         "008ffc88d3c96a9f307524eb361e47c5222a887fc45fa0c1fb8d429c5c23b430"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Every case rewrites the same file before hashing it.
    for (const auto& [content, digest] : cases) {
        support::writeFile(folder / "file", content);
        EXPECT_EQ(hash(at(folder / "file")), digest) << content.size() << " bytes";
    }
    // A file that cannot be opened or read fails as reading its content fails.
    for (const std::string name : {"missing", "."}) {
        // "." is a folder, so reading its content fails like a missing file; hash must then fail
        // with the same domain, code and description that contentsAtPath gives for that path.
        const std::string path = folder / name;
        std::optional<appkit::Error> read;
        try {
            appkit::FileManager::defaultManager().contentsAtPath(path);
        } catch (const appkit::Error& error) {
            read = error;
        }
        ASSERT_TRUE(read) << name;
        try {
            hash(at(path));
            ADD_FAILURE() << name << " hashed";
        } catch (const appkit::Error& error) {
            EXPECT_EQ(error.domain(), read->domain()) << name;
            EXPECT_EQ(error.code(), read->code()) << name;
            EXPECT_EQ(error.description(), read->description()) << name;
        }
    }
}

TEST(FinderIntegrityTest, InventoryListsEveryItemOrRefuses) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> build;
        std::string refusal; // empty: the walk succeeds
        Inventory expected;
    };
    // Folder keys end in "/" and map to "directory", file keys map to their digest, and hidden
    // entries are listed like any other; a root with nothing in it is refused.
    const std::vector<Case> cases = {
        {"empty root", [](const std::string&) {}, "The add-on package is empty.", {}},
        {"only an empty folder",
         [](const std::string& root) { ::mkdir((root + "/x").c_str(), 0700); },
         "",
         {{"x/", "directory"}}},
        {"nested files with hidden ones",
         [](const std::string& root) {
             ::mkdir((root + "/Contents").c_str(), 0700);
             ::mkdir((root + "/Contents/.cache").c_str(), 0700);
             support::writeFile(root + "/Contents/Info.plist", "abc");
             support::writeFile(root + "/Contents/.cache/.x", "");
         },
         "",
         {{"Contents/", "directory"},
          {"Contents/.cache/", "directory"},
          {"Contents/.cache/.x", emptyDigest},
          {"Contents/Info.plist", abcDigest}}},
        {"a link",
         [](const std::string& root) {
             // The link is nested and points back inside the root, yet any link in the tree is
             // refused.
             support::writeFile(root + "/f", "abc");
             ::mkdir((root + "/d").c_str(), 0700);
             ::symlink("../f", (root + "/d/l").c_str());
         },
         "The add-on contains an unexpected symbolic link.",
         {}},
        {"a named pipe",
         [](const std::string& root) { ::mkfifo((root + "/p").c_str(), 0600); },
         "The add-on contains an unsupported special entry. Nothing was changed.",
         {}},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so no case sees another's entries.
        support::TempFolder folder;
        c.build(folder.path());
        if (c.refusal.empty()) {
            EXPECT_EQ(inventory(at(folder.path())), c.expected) << c.name;
            continue;
        }
        try {
            inventory(at(folder.path()));
            ADD_FAILURE() << c.name;
        } catch (const appkit::Error& error) {
            EXPECT_EQ(error.description(), c.refusal) << c.name;
        }
    }
}

TEST(FinderIntegrityTest, InventoryRootMustBeARealFolder) {
    support::TempFolder folder;
    ::mkdir((folder / "bundle").c_str(), 0700);
    support::writeFile(folder / "bundle/f", "abc");
    ASSERT_EQ(::symlink("bundle", (folder / "link").c_str()), 0);
    // A trailing "/" must not make the link count as the folder it names.
    for (const std::string& root : {folder / "link", folder / "link/"}) {
        try {
            inventory(at(root));
            ADD_FAILURE() << root;
        } catch (const appkit::Error& error) {
            // The walk refuses a root that is a link, with or without a trailing slash.
            EXPECT_EQ(error.description(), "The add-on root is an unexpected symbolic link.")
                << root;
        }
    }
    try {
        inventory(at(folder / "missing"));
        ADD_FAILURE();
    } catch (const appkit::Error& error) {
        // A missing root fails with an error outside the service's domain, while a plain file as
        // root gets the service's own cannot-be-read text.
        EXPECT_NE(error.domain(), "Velmora.FinderConversion");
    }
    // A root that exists but cannot be walked as a folder.
    support::writeFile(folder / "file", "abc");
    try {
        inventory(at(folder / "file"));
        ADD_FAILURE();
    } catch (const appkit::Error& error) {
        EXPECT_EQ(error.description(), "The add-on package cannot be read.");
    }
}

TEST(FinderIntegrityTest, InventoryFailsWithThePlatformErrorOfAFolderItCannotOpen) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a folder that the walk cannot open needs another user, which needs root";
    }
    support::TempFolder folder;
    // Open to nobody, except for the folder that root keeps to itself and what it holds.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string root = folder / "bundle";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/Locked").c_str(), 0700), 0);
    support::writeFile(root + "/Locked/unlisted", "abc");
    // What nobody's walks of the bundle and of the folder itself end with, one line each.
    support::Pipe report;
    // runAsNobody gives no status when root cannot become nobody, and the test then skips; the
    // child writes one line per walk to the pipe and exits 1 if the write is short.
    std::optional<int> status = support::runAsNobody([&] {
        std::string lines;
        for (const std::string& walked : {root, root + "/Locked"}) {
            try {
                inventory(at(walked));
                lines += "no error\n";
            } catch (const appkit::Error& error) {
                lines += error.domain() + " " + std::to_string(error.code()) + " " +
                         error.description() + "\n";
            }
        }
        return ::write(report.write.get(), lines.data(), lines.size()) ==
                       static_cast<ssize_t>(lines.size())
                   ? 0
                   : 1;
    });
    if (!status) {
        GTEST_SKIP() << "this system does not let root become nobody";
    }
    EXPECT_EQ(status, 0);
    // Closing the parent's write end lets reading the pipe reach its end once the child's copy is
    // gone too.
    report.write.reset();
    // Walking the bundle fails with the platform's EACCES error naming Locked, while walking
    // Locked itself fails with the service's own cannot-be-read text.
    EXPECT_EQ(support::drain(report.read.get()),
              "NSPOSIXErrorDomain " + std::to_string(EACCES) + " The folder \"" + root +
                  "/Locked\" cannot be opened: " + std::strerror(EACCES) +
                  "\nVelmora.FinderConversion 1 The add-on package cannot be read.\n");
}

TEST(FinderIntegrityTest, ListedFileThatKeepsGrowingWhileItIsReadIsFinishedAndDiffers) {
    // Through the inventory the receipt is compared with, and through the inventory alone.
    const std::vector<std::pair<const char*, std::function<bool(const URL&, const Inventory&)>>>
        walks = {{"inventoryMatches", inventoryMatches},
                 {"inventory", [](const URL& root, const Inventory& expected) {
                      return matchesInventory(inventory(root), expected);
                  }}};
    for (const auto& [name, matches] : walks) {
        support::TempFolder folder;
        const std::string file = folder / "grows";
        // Holes, which read fast, so that the content is still being read when it grows.
        const off_t listed = off_t{32} << 20;
        support::writeFile(file, "");
        ASSERT_EQ(::truncate(file.c_str(), listed), 0);
        const Inventory expected = inventory(at(folder.path()));
        ASSERT_TRUE(matches(at(folder.path()), expected)) << name;

        // Once the walk has opened the file, it grows by far more than it can be read, until the
        // walk ends or the grower gives up and puts the listed size back.
        platform::UniqueFD opened(::inotify_init1(IN_CLOEXEC));
        // An inotify watch on opens lets the grower start only once the walk has opened the file.
        ASSERT_GE(::inotify_add_watch(opened.get(), file.c_str(), IN_OPEN), 0);
        std::atomic<bool> walked{false};
        bool gaveUp = false;
        std::thread grower([&] {
            pollfd ready{opened.get(), POLLIN, 0};
            // If nothing opens the file within 5000 ms the grower returns without growing it.
            if (::poll(&ready, 1, 5000) != 1) {
                return;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The file grows by 1 GiB about every millisecond until the walk ends; after 5 seconds
            // the grower gives up and restores the listed size.
            for (off_t size = listed; !walked;) {
                if (std::chrono::steady_clock::now() > deadline) {
                    gaveUp = true;
                    ::truncate(file.c_str(), listed);
                    return;
                }
                size += off_t{1} << 30;
                ::truncate(file.c_str(), size);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // The walk must return while the file is still growing and must report the file as
        // different.
        const bool same = matches(at(folder.path()), expected);
        walked = true;
        // Joining before gaveUp is read makes the grower's write to that plain bool visible here.
        grower.join();
        EXPECT_FALSE(gaveUp) << name << ": the walk did not end while the file grew";
        EXPECT_FALSE(same) << name;
    }
}

TEST(FinderIntegrityTest, MatchingFullAndFilesOnlyForms) {
    const Inventory actual = {
        {"a/", "directory"}, {"a/b/", "directory"}, {"a/b/c", abcDigest}, {"top", emptyDigest}};
    struct Case {
        const char* name;
        Inventory actual, expected;
        bool matches;
    };
    Inventory otherDigest = actual;
    otherDigest["top"] = abcDigest;
    Inventory extra = actual;
    extra["more"] = abcDigest;
    Inventory missing = actual;
    missing.erase("top");
    const Inventory filesOnly = {{"a/b/c", abcDigest}, {"top", emptyDigest}};
    const Inventory withEmptyFolder = {{"e/", "directory"}, {"top", emptyDigest}};
    // In files-only form, paths with "..", a leading "/" or an empty component never match; in
    // full form keys are compared as they stand, so a "../" key can match.
    const std::vector<Case> cases = {
        {"full form exact", actual, actual, true},
        {"full form digest differs", actual, otherDigest, false},
        {"full form extra entry", actual, extra, false},
        {"full form missing entry", actual, missing, false},
        {"full form compares a .. key", {{"../", "directory"}}, {{"../", "directory"}}, true},
        {"files-only implies folders", actual, filesOnly, true},
        {"files-only missing file", actual, {{"a/b/c", abcDigest}}, false},
        {"files-only ../x", {{"../x", abcDigest}}, {{"../x", abcDigest}}, false},
        {"files-only a/../b",
         {{"a/", "directory"}, {"a/../b", abcDigest}},
         {{"a/../b", abcDigest}},
         false},
        {"files-only /a", {{"/a", abcDigest}}, {{"/a", abcDigest}}, false},
        {"files-only a//b",
         {{"a/", "directory"}, {"a/b", abcDigest}},
         {{"a//b", abcDigest}},
         false},
        {"files-only cannot describe an empty folder",
         withEmptyFolder,
         {{"top", emptyDigest}},
         false},
        {"full form lists the empty folder", withEmptyFolder, withEmptyFolder, true},
        {"empty expected, empty actual", {}, {}, true},
        {"empty expected", actual, {}, false},
    };
    // An empty expected inventory matches only an empty actual one, so it cannot describe a
    // non-empty tree.
    for (const auto& c : cases) {
        EXPECT_EQ(matchesInventory(c.actual, c.expected), c.matches) << c.name;
    }

    using Maybe = std::optional<Inventory>;
    // For optional inventories, two absent ones match, one absent never matches, and two present
    // ones compare as above.
    EXPECT_TRUE(matchesInventory(Maybe(), Maybe()));
    EXPECT_FALSE(matchesInventory(Maybe(actual), Maybe()));
    EXPECT_FALSE(matchesInventory(Maybe(), Maybe(actual)));
    EXPECT_TRUE(matchesInventory(Maybe(actual), Maybe(filesOnly)));
}

TEST(FinderIntegrityTest, BoundAppPrefersAPresentPathOverTheBookmark) {
    support::TempFolder folder;
    ::mkdir((folder / "Installed.app").c_str(), 0700);
    ::mkdir((folder / "Moved.app").c_str(), 0700);
    // Both targets exist; the present path is chosen over the bookmark.
    Receipt receipt{.appBookmark = appkit::Bookmark::create(at(folder / "Moved.app")),
                    .appPath = at(folder / "Installed.app")};
    EXPECT_EQ(boundApp(receipt), at(folder / "Installed.app"));

    // A path that no longer exists, or no path at all, falls back to the bookmark.
    receipt.appPath = at(folder / "Gone.app");
    EXPECT_EQ(boundApp(receipt), at(folder / "Moved.app"));
    receipt.appPath.reset();
    EXPECT_EQ(boundApp(receipt), at(folder / "Moved.app"));

    ::rmdir((folder / "Moved.app").c_str());
    // Once the bookmark's target is removed too, there is nothing left to bind, and boundApp
    // throws.
    EXPECT_THROW(boundApp(receipt), appkit::Error);
}

} // namespace
