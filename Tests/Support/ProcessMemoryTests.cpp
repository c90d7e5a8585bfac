#include "Tests/Support/ProcessMemory.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(ProcessMemory, PeakKeepsWhatTheProcessGaveBackAndResidentDoesNot) {
    // 64 MiB mapped and touched by this process alone, outside any allocator, then unmapped.
    constexpr std::size_t size = std::size_t{64} << 20;
    constexpr long sizeKiB = static_cast<long>(size >> 10);
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    std::memset(memory, 1, size);
    const long held = support::residentKiB(::getpid());
    ASSERT_EQ(::munmap(memory, size), 0);
    const long peak = support::peakResidentKiB(::getpid());
    const long after = support::residentKiB(::getpid());

    // The kernel syncs its counters in batches, so the figures agree to within a few pages.
    EXPECT_GE(held, sizeKiB);
    EXPECT_GE(peak, after + sizeKiB * 15 / 16);
    EXPECT_LE(after, held - sizeKiB * 15 / 16);
}

TEST(ProcessMemory, ProcessThatIsGoneIsUnknown) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(support::peakResidentKiB(child), 0);
    EXPECT_EQ(support::residentKiB(child), 0);
}

} // namespace
