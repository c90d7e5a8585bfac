/*
 * Checks isExecutableFile and readSymbolicLink against real files, folders and symbolic links made
 * inside a temporary folder that each test creates.
 */
#include "Platform/AppKit/FileSystem.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "Tests/Support/Files.h"
#include "Tests/Support/TempFolder.h"

namespace {

using namespace appkit;

// A link to an executable counts as executable, so the check follows links; a folder, a dangling
// link, a missing path and the empty path all give false.
TEST(FileSystem, ExecutableFileForTheCurrentUser) {
    support::TempFolder folder;
    support::writeFile(folder / "tool", "#!/bin/sh\n", 0755);
    support::writeFile(folder / "data", "x", 0644);
    std::filesystem::create_directory(folder / "dir");
    std::filesystem::create_symlink(folder / "tool", folder / "link");
    std::filesystem::create_symlink(folder / "missing", folder / "dangling");

    struct Case {
        std::string name;
        bool executable;
    };
    const std::vector<Case> cases = {
        {"tool", true}, {"link", true},      {"data", false},
        {"dir", false}, {"dangling", false}, {"missing", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isExecutableFile(folder / c.name), c.executable) << c.name;
    }
    EXPECT_FALSE(isExecutableFile(""));
}

TEST(FileSystem, ReadsSymbolicLinks) {
    support::TempFolder folder;
    // A target of 4,000 bytes must come back whole, and a path that is no link gives std::nullopt.
    std::string longTarget(4000, 'a');
    std::filesystem::create_symlink(longTarget, folder / "long");
    EXPECT_EQ(readSymbolicLink(folder / "long"), longTarget);
    EXPECT_EQ(readSymbolicLink(folder.path()), std::nullopt);
}

} // namespace
