// WireJSON::parse + data() against nlohmann::json::parse + dump() on the same documents.
// Prints the time per document for both and the ratio ours/theirs, then the time that
// argument validation takes on unique-item arrays of growing length.

#include "VelmoraMCPWire/MCPContract.h"
#include "VelmoraMCPWire/WireJSON.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <string>

namespace {

// 1,048,576 bytes, the target size of the generated documents.
constexpr std::size_t mebibyte = 1 << 20;

std::string objectHeavy() {
    // A fixed seed makes the same document on every run, so results compare across runs.
    std::mt19937 random(1);
    std::string out = "[";
    // The loop stops after the first append that reaches the mark, so the document ends at most
    // one object's length past it.
    for (int i = 0; out.size() < mebibyte - 200; ++i) {
        if (i)
            out += ',';
        out += "{\"id\":" + std::to_string(i) + ",\"name\":\"item" +
               std::to_string(random() % 1000) +
               "\",\"tags\":{\"kind\":\"asset\",\"enabled\":true,\"owner\":null},\"meta\":{\"a\":{}"
               ",\"b\":[]}}";
    }
    return out + "]";
}

std::string stringHeavy() {
    std::string out = "[";
    const std::string pieces[] = {
        "plain text of a sentence ", "caf\xC3\xA9 ",  "\xE6\x97\xA5\xE6\x9C\xAC ",
        "\\n\\t\\\"quoted\\\" ",     "path/to/file ", "\\u00e9\\ud83d\\ude00 "};
    for (int i = 0; out.size() < mebibyte - 300; ++i) {
        if (i)
            out += ',';
        out += '"';
        // Eight pieces per string, rotated by i: string 0 uses pieces 0 to 5 then 0 and 1, string
        // 1 starts at piece 1, and so on.
        for (int k = 0; k < 8; ++k)
            out += pieces[(i + k) % 6];
        out += '"';
    }
    return out + "]";
}

std::string numberHeavy() {
    std::mt19937_64 random(2);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    std::string out = "[";
    char buffer[64];
    for (int i = 0; out.size() < mebibyte - 64; ++i) {
        if (i)
            out += ',';
        // Odd positions are doubles printed with 17 significant digits, enough to round-trip them;
        // even positions are integers below 100,000,000.
        if (i % 2) {
            std::snprintf(buffer, sizeof buffer, "%.17g", real(random));
        } else {
            std::snprintf(buffer, sizeof buffer, "%lld",
                          static_cast<long long>(random() % 100000000));
        }
        out += buffer;
    }
    return out + "]";
}

std::string toolCall() {
    return R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"velmora_jobs_start",)"
           R"("arguments":{"requestKey":"a1b2c3d4-request","inputs":[{"assetId":"asset-0001"}],)"
           R"("operation":{"kind":"convert","format":"flac","sampleRate":48000,"bitDepth":24},)"
           R"("output":{"folder":"exports/2026","overwrite":false}}}})";
}

const std::map<std::string, std::string>& documents() {
    // Built once on first call; the map sorts by name, so the leading digit fixes the order, and
    // the table below drops it with the +2.
    static const std::map<std::string, std::string> all = {
        {"1 object-heavy", objectHeavy()},
        {"2 string-heavy", stringHeavy()},
        {"3 number-heavy", numberHeavy()},
        {"4 tool call", toolCall()},
    };
    return all;
}

void ours(benchmark::State& state, const std::string* document) {
    for (auto _ : state) {
        // The 2 MiB limit sits above each roughly 1 MiB document; both sides parse and serialize,
        // so the comparison covers output too.
        std::string text = WireJSON::parse(*document, 1 << 21).data();
        benchmark::DoNotOptimize(text);
    }
}

void theirs(benchmark::State& state, const std::string* document) {
    for (auto _ : state) {
        std::string text = nlohmann::json::parse(*document).dump();
        benchmark::DoNotOptimize(text);
    }
}

// Validation of a unique-item array of `range(0)` strings: the time per item stays flat when
// the check is linear.
void validation(benchmark::State& state) {
    std::string text = "[";
    // Builds ["0","1",...]: all items differ, so the uniqueness check cannot stop at an early
    // duplicate.
    for (int64_t index = 0; index < state.range(0); ++index) {
        text += (index ? ",\"" : "\"") + std::to_string(index) + '"';
    }
    const WireJSON value = WireJSON::parse(text + "]", 1 << 21);
    const WireJSON schema = WireJSON::parse(
        R"({"type":"array","maxItems":1e6,"uniqueItems":true,"items":{"type":"string"}})", 1024);
    for (auto _ : state) {
        MCPContract::validateValue(value, schema);
    }
    // Counting items lets the report give a rate per item for each length.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Collects the mean time per iteration of every run, for the ratio table.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Adjusted time is in the run's own unit; dividing by the unit's multiplier gives
            // seconds, so 2,500 ns becomes 2.5e-6.
            seconds[run.benchmark_name()] =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    for (const auto& [name, document] : documents()) {
        // The pointer is into the static map, so it stays valid while the benchmarks run.
        benchmark::RegisterBenchmark(("ours/" + name).c_str(), ours, &document);
        benchmark::RegisterBenchmark(("theirs/" + name).c_str(), theirs, &document);
    }
    benchmark::RegisterBenchmark("validate/unique items", validation)
        ->RangeMultiplier(10)
        ->Range(100, 100'000);
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    std::printf("\n%-16s %10s %14s %14s %8s\n", "document", "bytes", "WireJSON", "nlohmann",
                "ratio");
    for (const auto& [name, document] : documents()) {
        double a = collector.seconds["ours/" + name];
        double b = collector.seconds["theirs/" + name];
        // A name that did not run, for instance one left out by a filter, is read here as 0 by
        // operator[], and its row is skipped.
        if (a <= 0 || b <= 0)
            continue;
        // Seconds times 1e6 print as microseconds; a ratio above 1 means WireJSON took longer.
        std::printf("%-16s %10zu %12.1fus %12.1fus %8.2f\n", name.c_str() + 2, document.size(),
                    a * 1e6, b * 1e6, a / b);
    }
    return 0;
}
