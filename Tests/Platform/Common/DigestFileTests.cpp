/*
 * Tests for vl_digest_regular_file_observed, which hashes an open descriptor chunk by chunk and
 * calls an observer after each chunk. Table cases cover sizes around the chunk size, descriptors
 * that are not regular files or not readable, and files changed between chunks, which must give
 * VL_DIGEST_CHANGED. waitPastStatusTime runs before each hash so that a change made by the
 * observer, even one that touches only the status-change time, lands at a later time than the
 * file's original status.
 */
#include "Platform/Common/DigestFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tests/Support/Descriptor.h"
#include "Tests/Support/Files.h"
#include "Tests/Support/TempFolder.h"

namespace {

const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string oneChunkDigest =
    "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a"; // 65,536 a's
const std::string pastOneChunkDigest =
    "008ffc88d3c96a9f307524eb361e47c5222a887fc45fa0c1fb8d429c5c23b430"; // 65,537 a's
const std::string millionDigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"; // 1,000,000 a's

// Compares whole seconds first and nanoseconds only when the seconds are equal; equal times are
// not later.
bool later(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Waits until a file changed now gets a later status-change time than `path` has, since file
// times follow a coarse clock; a change made to `path` afterwards then shows in its status.
void waitPastStatusTime(const std::string& path) {
    struct stat file {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    const std::string probe = path + ".probe";
    // Rewrites a probe file every 1 ms until its status-change time is past the file's.
    for (;;) {
        support::writeFile(probe, "");
        struct stat now {};
        ASSERT_EQ(::stat(probe.c_str(), &now), 0);
        if (later(now.st_ctim, file.st_ctim)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::unlink(probe.c_str());
}

struct Observer {
    std::function<void()> change; // run after the first chunk
    int calls = 0;
};

// Matches the C callback signature: `context` is the Observer. Every call is counted, but the
// change runs only on the first, right after the first chunk.
void observe(void* context) {
    auto* observer = static_cast<Observer*>(context);
    if (++observer->calls == 1 && observer->change) {
        observer->change();
    }
}

TEST(DigestFile, ReadsARegularFileWholeAndStopsAtTheFirstChange) {
    support::TempFolder folder;
    const std::string file = folder / "file";
    struct Case {
        std::string name;
        std::string content;
        // Opens what is hashed; by default `file` for reading.
        std::function<int()> open;
        // Done to `file` after the first chunk is read.
        std::function<void()> change;
        int outcome;
        std::string digest; // when the outcome is 0
        int chunks;         // chunks read
    };
    // Sized to the chunk, so the cases sit on the boundary. With 65,536-byte chunks, a million
    // bytes is 15 full chunks plus 16,960 bytes, which is 16 calls.
    const std::string chunk(VL_DIGEST_CHUNK_SIZE, 'a');
    const std::string threeChunks = chunk + chunk + chunk;
    const std::vector<Case> cases = {
        {"empty", "", nullptr, nullptr, 0, emptyDigest, 0},
        {"one chunk", chunk, nullptr, nullptr, 0, oneChunkDigest, 1},
        {"one byte past a chunk", chunk + "a", nullptr, nullptr, 0, pastOneChunkDigest, 2},
        {"a million bytes", std::string(1'000'000, 'a'), nullptr, nullptr, 0, millionDigest, 16},
        {"folder", "", [&] { return ::open(folder.path().c_str(), O_RDONLY | O_CLOEXEC); }, nullptr,
         EISDIR, "", 0},
        {"named pipe", "",
         [&] {
             ::mkfifo((folder / "pipe").c_str(), 0600);
             // O_NONBLOCK lets the open return without waiting for a writer on the pipe.
             return ::open((folder / "pipe").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
         },
         nullptr, VL_DIGEST_NOT_REGULAR, "", 0},
        {"character device", "", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }, nullptr,
         VL_DIGEST_NOT_REGULAR, "", 0},
        {"opened for writing only", "abc",
         [&] { return ::open(file.c_str(), O_WRONLY | O_CLOEXEC); }, nullptr, EBADF, "", 0},
        {"grows", threeChunks, nullptr,
         [&] { ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 30), 0); }, VL_DIGEST_CHANGED, "", 1},
        {"mode changed, status-change time alone", threeChunks, nullptr,
         [&] { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); }, VL_DIGEST_CHANGED, "", 1},
        {"hard link made, status-change time alone", chunk, nullptr,
         [&] { ASSERT_EQ(::link(file.c_str(), (folder / "link").c_str()), 0); }, VL_DIGEST_CHANGED,
         "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(file.c_str());
        ::unlink((folder / "link").c_str());
        ::unlink((folder / "pipe").c_str());
        // Mode 0644 is restored each time, so that the chmod to 0600 in its case is a real change.
        support::writeFile(file, c.content, 0644);
        // Ensures the observer's change gets a later status-change time than the freshly written
        // file.
        waitPastStatusTime(file);
        // UniqueFD closes the descriptor when the iteration ends, even after a failed assertion.
        platform::UniqueFD fd(c.open ? c.open() : ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        unsigned char digest[VL_DIGEST_SIZE] = {};
        Observer observer{c.change};
        EXPECT_EQ(vl_digest_regular_file_observed(fd.get(), digest, observe, &observer), c.outcome);
        // The "changed" cases make one call and stop. The error cases and the empty file make
        // none.
        EXPECT_EQ(observer.calls, c.chunks);
        if (c.outcome == 0) {
            char text[VL_DIGEST_TEXT_SIZE];
            vl_digest_text(digest, text);
            EXPECT_EQ(text, c.digest);
        }
    }
}

} // namespace
