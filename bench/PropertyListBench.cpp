// The time and peak memory of reading the hostile shapes of property lists that other programs
// may leave in their bundles, each read or refused, as a first read in a fresh process: the
// benchmark runs itself once per shape, and that child makes the list, resets its peak resident
// size, reads the list once and reports the time and its peak. Prints the figures against their
// goal; asserts nothing about them.

#include "Platform/AppKit/Bundle.h"
#include "Tests/Support/ProcessMemory.h"
#include "Tests/Support/PropertyLists.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace hostile = support::hostile;
using support::BinaryList;

// The make function runs only in the child, after it has picked its shape by index, so no shape
// other than the one measured is ever built in that process.
struct Shape {
    const char* name;
    std::function<std::string()> make;
};

// Wraps fixed bytes as a builder that adds them to a list as one object; the bytes are captured by
// value so the builder outlives the argument.
std::function<std::size_t(BinaryList&)> object(std::string bytes) {
    return [bytes](BinaryList& list) { return list.add(bytes); };
}

// A dictionary of 1,000 keys, all of one small integer.
std::size_t thousandKeys(BinaryList& list) {
    // One value object shared by every entry, so the 1,000 keys are the only objects that grow
    // with the count.
    std::size_t value = list.add(std::string{0x10, 0x01});
    std::vector<std::pair<std::size_t, std::size_t>> entries;
    char key[8];
    for (int index = 0; index < 1'000; ++index) {
        // Keys run from "k000" to "k999", five bytes with the terminator, inside the 8-byte
        // buffer, and each key differs from the others.
        std::snprintf(key, sizeof key, "k%03d", index);
        entries.emplace_back(list.ascii(key), value);
    }
    return list.dictionary(entries);
}

std::vector<Shape> shapes() {
    // Captured by copy in the lambdas below, since those run after this function has returned.
    const std::map<std::string, std::string> entries = {{"CFBundleIdentifier", "app.velmora.Other"},
                                                        {"CFBundleExecutable", "Other"}};
    // Each is a marker and 32 payload bytes; shared 124,999 times that is 3,999,968 payload bytes,
    // and 125,000 times it is exactly 4,000,000.
    const std::string text32 = BinaryList::marker(0x50, 32) + std::string(32, 't');
    const std::string data32 = BinaryList::marker(0x40, 32) + std::string(32, 'd');
    // Returns a builder for a text made of `units` copies of one UTF-16 unit.
    auto utf16 = [](std::size_t units, std::uint16_t unit) {
        return
            [=](BinaryList& list) { return list.utf16(std::vector<std::uint16_t>(units, unit)); };
    };
    // The order here is the index that parent and child agree on through --shape, since each
    // builds this table for itself.
    return {
        {"binary, a key holding U+0000", [=] { return hostile::nulInKey(entries); }},
        {"XML, nesting behind an unbalanced document type",
         [=] { return hostile::hiddenNesting(entries, 2'000'000); }},
        {"binary, arrays doubling 15 levels deep", [] { return hostile::doubling(15); }},
        {"binary, arrays doubling 22 levels deep", [] { return hostile::doubling(22); }},
        {"binary, arrays doubling 25 levels deep", [] { return hostile::doubling(25); }},
        {"binary, arrays doubling 30 levels deep", [] { return hostile::doubling(30); }},
        {"binary, a 1 MB text referred to 2,000 times",
         [] { return hostile::sharedText(1'000'000, 2'000); }},
        {"binary, a 1 MB text referred to 4 times",
         [] { return hostile::sharedText(1'000'000, 4); }},
        {"binary, a 500 KB text referred to 3 times",
         [] { return hostile::sharedText(500'000, 3); }},
        {"binary, 300,000 units of U+4E00 referred to 5 times",
         [=] { return hostile::shared(utf16(300'000, 0x4E00), 5); }},
        {"binary, 300,000 units of U+0061 referred to 13 times",
         [=] { return hostile::shared(utf16(300'000, 'a'), 13); }},
        {"binary, a flat list of 100,000 entries", [] { return hostile::flatBinary(100'000); }},
        {"binary, a flat list of 200,000 entries", [] { return hostile::flatBinary(200'000); }},
        {"binary, a version that is no text", [=] { return hostile::versionNotText(entries); }},
        {"XML, a flat list of 285,000 values filling the guard",
         [=] { return hostile::flatXML(entries, 2'000'000); }},
        {"XML, UTF-16 filling the guard with U+4E00",
         [] { return hostile::wideText(true, 2'000'000); }},
        {"XML, ISO-8859-1 filling the guard with U+00E9",
         [] { return hostile::wideText(false, 2'000'000); }},
        // The budgets filled by sharing, and just exceeded.
        {"binary, a 32-byte text referred to 124,999 times",
         [=] { return hostile::shared(object(text32), 124'999); }},
        {"binary, a 32-byte text referred to 125,000 times",
         [=] { return hostile::shared(object(text32), 125'000); }},
        {"binary, 32 bytes of data referred to 124,999 times",
         [=] { return hostile::shared(object(data32), 124'999); }},
        {"binary, a 5-unit UTF-16 text referred to 332,997 times",
         [=] { return hostile::shared(utf16(5, 'u'), 332'997); }},
        {"binary, a 5-unit UTF-16 text referred to 332,998 times",
         [=] { return hostile::shared(utf16(5, 'u'), 332'998); }},
        {"binary, a dictionary of 1,000 keys referred to 166 times",
         [] { return hostile::shared(thousandKeys, 166); }},
        {"binary, a dictionary of 1,000 keys referred to 167 times",
         [] { return hostile::shared(thousandKeys, 167); }},
    };
}

// The child: one first read of one shape, reported as "<read> <milliseconds> <peak KiB> <size>".
int measure(const Shape& shape) {
    // Made before the reset, so making the list is left out of the time, and the peak starts from
    // what is resident once the bytes exist.
    const std::string bytes = shape.make();
    // The peak counts from here: what the process holds with the list made, and the read.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto started = std::chrono::steady_clock::now();
    auto info = appkit::Bundle::parseInfoDictionary(bytes);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    // A refused list is an empty result; only whether a result exists is reported.
    bool readable = info.has_value();
    // Four fields in the order the parent's fscanf expects: 1 or 0, milliseconds, peak KiB, list
    // size in bytes.
    std::printf("%d %.3f %ld %zu\n", readable ? 1 : 0, took.count(),
                support::peakResidentKiB(::getpid()), bytes.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<Shape> table = shapes();
    if (argc == 3 && std::string(argv[1]) == "--shape") {
        // A non-numeric index makes stoul throw and an index past the table makes at() throw, so
        // the child ends without a report.
        return measure(table.at(std::stoul(argv[2])));
    }
    char self[4096];
    // readlink writes no terminator, so one byte is held back for the one added below; a result of
    // zero or less means no path.
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    self[length] = '\0';
    for (std::size_t index = 0; index < table.size(); ++index) {
        // The single quotes keep a path with spaces whole in the shell that popen runs.
        std::string command = "'" + std::string(self) + "' --shape " + std::to_string(index);
        FILE* child = ::popen(command.c_str(), "r");
        int readable = 0;
        double milliseconds = 0;
        long peak = 0;
        std::size_t size = 0;
        // Only a child that printed all four fields counts; one killed mid-read, for instance for
        // memory, leaves fewer and is reported as silent.
        bool reported = child != nullptr && std::fscanf(child, "%d %lf %ld %zu", &readable,
                                                        &milliseconds, &peak, &size) == 4;
        if (child != nullptr) {
            ::pclose(child);
        }
        if (!reported) {
            std::printf("property list, %s: the child reported nothing\n", table[index].name);
            continue;
        }
        // The goal is printed beside the figures, never compared; peak KiB over 1024 gives MiB, so
        // 65,536 KiB prints as 64.0.
        std::printf("property list, %s (%zu bytes), first read in a fresh process: %s in %.2f ms, "
                    "peak resident %.1f MiB (goal: at most 50 ms and 64 MiB)\n",
                    table[index].name, size, readable ? "read" : "refused", milliseconds,
                    static_cast<double>(peak) / 1024);
    }
    return 0;
}
