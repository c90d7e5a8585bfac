// The time and peak memory of reading the hostile shapes of property lists that other programs
// may leave in their bundles, each read or refused: the fastest of five reads, and the most
// memory the reader held at once, counted at every allocation. Prints the figures against their
// goal; asserts nothing about them.

#include "Platform/AppKit/Bundle.h"
#include "Support/PropertyLists.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

// Each block carries its size ahead of it, so that a release knows what it gives back.
constexpr std::size_t header = alignof(std::max_align_t);

void* allocate(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + header));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *reinterpret_cast<std::size_t*>(block) = size;
    std::size_t now = live += size;
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return block + header;
}

void release(void* pointer) noexcept {
    if (pointer == nullptr) {
        return;
    }
    auto* block = static_cast<unsigned char*>(pointer) - header;
    live -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* pointer) noexcept {
    release(pointer);
}
void operator delete[](void* pointer) noexcept {
    release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    release(pointer);
}

int main() {
    namespace hostile = support::hostile;
    const std::map<std::string, std::string> entries = {{"CFBundleIdentifier", "app.velmora.Other"},
                                                        {"CFBundleExecutable", "Other"}};
    struct Shape {
        const char* name;
        std::string bytes;
    };
    const std::vector<Shape> shapes = {
        {"binary, a key holding U+0000", hostile::nulInKey(entries)},
        {"XML, nesting behind an unbalanced document type",
         hostile::hiddenNesting(entries, 2'000'000)},
        {"binary, arrays doubling 22 levels deep", hostile::doubling(22)},
        {"binary, arrays doubling 30 levels deep", hostile::doubling(30)},
        {"binary, a 1 MB text referred to 2,000 times", hostile::sharedText(1'000'000, 2'000)},
        {"binary, a flat list of 100,000 entries", hostile::flatBinary(100'000)},
        {"binary, a flat list of 200,000 entries", hostile::flatBinary(200'000)},
        {"binary, a version that is no text", hostile::versionNotText(entries)},
        {"XML, a flat list of 285,000 values filling the guard",
         hostile::flatXML(entries, 2'000'000)},
    };
    for (const Shape& shape : shapes) {
        double fastest = 1e9;
        bool readable = false;
        std::size_t held = 0;
        for (int round = 0; round < 5; ++round) {
            std::size_t before = live.load();
            peak.store(before);
            auto started = std::chrono::steady_clock::now();
            {
                auto info = appkit::Bundle::parseInfoDictionary(shape.bytes);
                readable = info.has_value();
            }
            std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - started;
            fastest = std::min(fastest, took.count());
            held = std::max(held, peak.load() - before);
        }
        std::printf("property list, %s (%zu bytes): %s in %.2f ms, peak %.2f MiB (goal: at most "
                    "50 ms and 64 MiB)\n",
                    shape.name, shape.bytes.size(), readable ? "read" : "refused", fastest,
                    static_cast<double>(held) / (1024 * 1024));
    }
    return 0;
}
