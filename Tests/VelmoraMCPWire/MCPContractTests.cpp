/*
 * Checks MCPContract against fixed expectations: its constant lists, the canonical text of each
 * tool's argument schema, tool-argument validation by exact name, the keyword subset of
 * validateValue with its defaults, and the JSON of failure results. Every value is parsed with
 * WireJSON::parse under a 1 MiB limit before it is checked, and accepted() demands that each
 * refusal be a bare invalid failure. The allocation hook counts bytes requested on this thread
 * only while counting is set, which LargeArgumentsStayLinear uses to compare validation cost
 * across input sizes.
 */
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VelmoraMCPWire/MCPContract.h"

#include "Tests/Support/ReplacedAllocation.h"

// Bytes allocated on this thread while `counting` is set.
namespace {
// Thread-local, so allocations made by other threads never enter the count.
thread_local bool counting = false;
thread_local std::size_t allocated = 0;
} // namespace

// The hook declared in ReplacedAllocation.h: it adds each requested size while counting is set,
// then asks malloc for at least one byte, since malloc(0) may return null.
void* support::allocate(std::size_t size) noexcept {
    if (counting) {
        allocated += size;
    }
    return std::malloc(size == 0 ? 1 : size);
}

namespace {

// 1,048,576 bytes, the cap passed to every parse in these tests.
constexpr std::int64_t argumentLimit = 1 << 20;

std::string repeat(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += piece;
    }
    return text;
}

WireJSON json(const std::string& text) {
    return WireJSON::parse(text, argumentLimit);
}

// Whether the check accepted; a refusal must be a bare `invalid`.
bool accepted(const std::function<void()>& check) {
    try {
        check();
        return true;
    } catch (const WireFailure& failure) {
        EXPECT_EQ(failure, WireFailure::invalid());
        return false;
    }
}

// 76 bytes: an object schema that allows no members.
const std::string emptySchema =
    R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})";
const std::string str128 = R"({"maxLength":128,"minLength":1,"type":"string"})";
// 64 lowercase hex digits.
const std::string hex64 = repeat("0123456789abcdef", 4);
// 42 of them make 126 bytes and 43 make 129, on either side of 128.
const std::string euro = "\xE2\x82\xAC"; // one three-byte character

// Pins the list sizes, the exact order of methods and resources, and an sdkPin of 40 lowercase hex
// characters.
TEST(MCPContractConstants, ListsAndProfile) {
    EXPECT_EQ(MCPContract::compatibility.size(), 48u);
    EXPECT_EQ(MCPContract::apiVersion, 1);
    EXPECT_EQ(MCPContract::sdkPin.size(), 40u);
    EXPECT_EQ(MCPContract::sdkPin.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    const std::vector<std::string_view> methods(MCPContract::methods.begin(),
                                                MCPContract::methods.end());
    EXPECT_EQ(methods, (std::vector<std::string_view>{
                           "velmora_capabilities_get", "velmora_assets_list",
                           "velmora_media_inspect", "velmora_preset_validate", "velmora_jobs_start",
                           "velmora_jobs_get", "velmora_jobs_cancel"}));
    const std::vector<std::string_view> resources(MCPContract::resources.begin(),
                                                  MCPContract::resources.end());
    EXPECT_EQ(resources,
              (std::vector<std::string_view>{"velmora://capabilities", "velmora://schemas/jobs-v1",
                                             "velmora://schemas/preset-summary-v1"}));
}

// The schemas reach clients byte for byte: length and text pin member orders, enumeration
// orders, the arm order and every required list.
TEST(MCPContractSchema, CanonicalTexts) {
    // Properties appear in name order, while each required list keeps its own order, such as kind,
    // format, rate, depth.
    const std::string jobsStart =
        R"({"additionalProperties":false,"properties":{"expectedRevision":)" + str128 +
        R"(,"operation":{"oneOf":[)"
        R"({"additionalProperties":false,"properties":{"depth":{"enum":[16,24]},"format":{"enum":["wav"]},"kind":{"enum":["convert"]},"rate":{"enum":[44100,48000,96000]}},"required":["kind","format","rate","depth"],"type":"object"},)"
        R"({"additionalProperties":false,"properties":{"bitrate":{"enum":[192,256,320]},"format":{"enum":["mp3"]},"kind":{"enum":["convert"]}},"required":["kind","format","bitrate"],"type":"object"},)"
        R"({"additionalProperties":false,"properties":{"format":{"enum":["ogg"]},"kind":{"enum":["convert"]},"quality":{"enum":[3,6,9]}},"required":["kind","format","quality"],"type":"object"},)"
        R"({"additionalProperties":false,"properties":{"format":{"enum":["aiff","aac","alac","flac"]},"kind":{"enum":["convert"]}},"required":["kind","format"],"type":"object"},)"
        R"({"additionalProperties":false,"properties":{"expectedSHA256":{"pattern":"^[a-f0-9]{64}$","type":"string"},"kind":{"enum":["processing"]},"presetRef":{"maxLength":128,"type":"string"}},"required":["kind","presetRef","expectedSHA256"],"type":"object"}]},)"
        R"("outputDirectoryRef":)" +
        str128 + R"(,"requestKey":)" + str128 + R"(,"sourceRef":)" + str128 +
        R"(},"required":["expectedRevision","operation","outputDirectoryRef","requestKey","sourceRef"],"type":"object"})";
    const std::string jobId =
        R"({"additionalProperties":false,"properties":{"jobId":{"maxLength":36,"minLength":1,"type":"string"}},"required":["jobId"],"type":"object"})";
    struct Case {
        std::string name;
        std::size_t length;
        std::string text;
    };
    // Names outside the method list (the internal report name, a trailing space, other letter
    // case, the empty name) all get the 76-byte empty schema from schema().
    const std::vector<Case> cases = {
        {"velmora_capabilities_get", 76, emptySchema},
        {"velmora_job_report", 76, emptySchema},
        {"velmora_assets_list ", 76, emptySchema},
        {"Velmora_assets_list", 76, emptySchema},
        {"", 76, emptySchema},
        {"velmora_assets_list", 229,
         R"({"additionalProperties":false,"properties":{"cursor":)" + str128 +
             R"(,"kind":{"enum":["input","preset","output"]},"limit":{"maximum":100,"minimum":1,"type":"integer"}},"required":[],"type":"object"})"},
        {"velmora_media_inspect", 367,
         R"({"additionalProperties":false,"properties":{"assetRef":)" + str128 +
             R"(,"expectedRevision":)" + str128 +
             R"(,"fields":{"items":{"enum":["duration","sampleRate","channels","codec","bytes"]},"maxItems":6,"type":"array","uniqueItems":true}},"required":["assetRef","expectedRevision","fields"],"type":"object"})"},
        {"velmora_preset_validate", 227,
         R"({"additionalProperties":false,"properties":{"expectedSHA256":{"maxLength":64,"minLength":1,"type":"string"},"presetRef":)" +
             str128 + R"(},"required":["presetRef","expectedSHA256"],"type":"object"})"},
        {"velmora_jobs_get", 137, jobId},
        {"velmora_jobs_cancel", 137, jobId},
        {"velmora_jobs_start", 1439, jobsStart},
    };
    for (const Case& c : cases) {
        const std::string text = MCPContract::schema(c.name).data();
        EXPECT_EQ(text.size(), c.length) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

TEST(MCPContractValidate, ToolArguments) {
    struct Case {
        std::string tool;
        std::string arguments;
        bool accepted;
    };
    // 128 bytes, the string maximum of str128.
    const std::string a128 = repeat("a", 128);
    // Unlike schema(), which answers unknown names with the empty schema, validate refuses them;
    // the last case fails for its missing outputDirectoryRef.
    const std::vector<Case> cases = {
        // The name is checked first and exactly; the internal report read borrows jobs_get.
        {"velmora_job_report", R"({"jobId":"x"})", true},
        {"velmora_job_report", R"({"jobId":")" + repeat("A", 36) + R"("})", true},
        {"velmora_job_report", R"({"jobId":")" + repeat("A", 37) + R"("})", false},
        {"velmora_job_reports", R"({"jobId":"x"})", false},
        {"velmora_unknown", "{}", false},
        {"velmora_capabilities_get ", "{}", false},
        {"VELMORA_CAPABILITIES_GET", "{}", false},
        {"velmora_capabilities_get", "{}", true},
        {"velmora_capabilities_get", R"({"a":1})", false},
        {"velmora_capabilities_get", "[]", false},
        {"velmora_capabilities_get", "null", false},
        {"velmora_jobs_cancel", R"({"jobId":"x"})", true},
        {"velmora_jobs_cancel", "{}", false},
        // Integer bounds: 1 and 100 inclusive, whole numbers only, no strings.
        {"velmora_assets_list", "{}", true},
        {"velmora_assets_list", R"({"limit":1})", true},
        {"velmora_assets_list", R"({"limit":100})", true},
        {"velmora_assets_list", R"({"limit":100.0})", true},
        {"velmora_assets_list", R"({"limit":0})", false},
        {"velmora_assets_list", R"({"limit":101})", false},
        {"velmora_assets_list", R"({"limit":2.5})", false},
        {"velmora_assets_list", R"({"limit":"5"})", false},
        {"velmora_assets_list", R"({"kind":"input"})", true},
        {"velmora_assets_list", R"({"kind":"Input"})", false},
        {"velmora_assets_list", R"({"page":1})", false},
        // Lengths are UTF-8 bytes; only scalars below U+0020 are refused.
        {"velmora_assets_list", R"({"cursor":")" + a128 + R"("})", true},
        {"velmora_assets_list", R"({"cursor":")" + a128 + R"(a"})", false},
        {"velmora_assets_list", R"({"cursor":")" + repeat(euro, 42) + R"("})", true},
        {"velmora_assets_list", R"({"cursor":")" + repeat(euro, 43) + R"("})", false},
        {"velmora_assets_list", R"({"cursor":""})", false},
        {"velmora_assets_list", R"({"cursor":"a\tb"})", false},
        {"velmora_assets_list", R"({"cursor":"a\nb"})", false},
        {"velmora_assets_list", R"({"cursor":"a\u001fb"})", false},
        {"velmora_assets_list", R"({"cursor":"a\u007fb"})", true},
        // fields: unique members of the enumeration, none required.
        {"velmora_media_inspect", R"({"assetRef":"a","expectedRevision":"r","fields":[]})", true},
        {"velmora_media_inspect",
         R"({"assetRef":"a","expectedRevision":"r","fields":["duration","sampleRate","channels","codec","bytes"]})",
         true},
        {"velmora_media_inspect",
         R"({"assetRef":"a","expectedRevision":"r","fields":["codec","codec"]})", false},
        {"velmora_media_inspect",
         R"({"assetRef":"a","expectedRevision":"r","fields":["Duration"]})", false},
        {"velmora_media_inspect", R"({"assetRef":"a","fields":[]})", false},
        {"velmora_media_inspect",
         R"({"assetRef":"a","expectedRevision":"r","fields":[],"extra":1})", false},
        // This expectedSHA256 is any short text; only the processing arm wants hex digits.
        {"velmora_preset_validate", R"({"presetRef":"p","expectedSHA256":"xyz"})", true},
        {"velmora_preset_validate", R"({"presetRef":"p","expectedSHA256":")" + hex64 + R"("})",
         true},
        {"velmora_preset_validate", R"({"presetRef":"p","expectedSHA256":")" + hex64 + R"(a"})",
         false},
        {"velmora_preset_validate", R"({"expectedSHA256":"xyz"})", false},
        {"velmora_jobs_start",
         R"({"requestKey":"k","sourceRef":"s","expectedRevision":"r","operation":{"kind":"convert","format":"flac"}})",
         false},
    };
    // Parsing happens outside accepted(), so only the verdict of validate is compared.
    for (const Case& c : cases) {
        const WireJSON arguments = json(c.arguments);
        EXPECT_EQ(accepted([&] { MCPContract::validate(c.tool, arguments); }), c.accepted)
            << c.tool << " " << c.arguments;
    }
}

TEST(MCPContractValidate, JobOperationArms) {
    struct Case {
        std::string operation;
        bool accepted;
    };
    const std::string processing = R"({"kind":"processing","presetRef":"p","expectedSHA256":")";
    // Each arm competes under oneOf: wav with bitrate is refused by additionalProperties in every
    // arm, and flac with rate fails the format-only arm.
    const std::vector<Case> cases = {
        {R"({"kind":"convert","format":"wav","rate":48000,"depth":24})", true},
        {R"({"kind":"convert","format":"wav","rate":44100.0,"depth":16})", true},
        {R"({"kind":"convert","format":"wav","rate":22050,"depth":24})", false},
        {R"({"kind":"convert","format":"wav","rate":"48000","depth":24})", false},
        {R"({"kind":"convert","format":"wav","rate":48000})", false},
        {R"({"kind":"convert","format":"wav","rate":48000,"depth":24,"bitrate":320})", false},
        {R"({"kind":"convert","format":"mp3","bitrate":320})", true},
        {R"({"kind":"convert","format":"mp3","bitrate":128})", false},
        {R"({"kind":"convert","format":"wav","bitrate":320})", false},
        {R"({"kind":"convert","format":"ogg","quality":6})", true},
        {R"({"kind":"convert","format":"ogg","quality":5})", false},
        {R"({"kind":"convert","format":"ogg"})", false},
        {R"({"kind":"convert","format":"aiff"})", true},
        {R"({"kind":"convert","format":"aac"})", true},
        {R"({"kind":"convert","format":"alac"})", true},
        {R"({"kind":"convert","format":"flac"})", true},
        {R"({"kind":"convert","format":"flac","rate":48000})", false},
        {R"({"kind":"convert","format":"opus"})", false},
        {R"({"kind":"Convert","format":"flac"})", false},
        {R"({"format":"flac"})", false},
        {processing + hex64 + R"("})", true},
        {R"({"kind":"processing","presetRef":")" + repeat("p", 128) + R"(","expectedSHA256":")" +
             hex64 + R"("})",
         true},
        {R"({"kind":"processing","presetRef":")" + repeat("p", 129) + R"(","expectedSHA256":")" +
             hex64 + R"("})",
         false},
        {R"({"kind":"processing","presetRef":"","expectedSHA256":")" + hex64 + R"("})", false},
        {processing + repeat("0123456789ABCDEF", 4) + R"("})", false},
        {processing + hex64.substr(1) + R"("})", false},
        {processing + hex64 + R"(0"})", false},
        {processing + hex64.substr(1) + R"(g"})", false},
        {R"({"kind":"processing","presetRef":"p"})", false},
        {R"({"kind":"convert","presetRef":"p","expectedSHA256":")" + hex64 + R"("})", false},
        {"[]", false},
    };
    // The operation is wrapped in otherwise complete arguments, so only the operation decides.
    for (const Case& c : cases) {
        const WireJSON arguments = json(
            R"({"requestKey":"k","sourceRef":"s","expectedRevision":"r","outputDirectoryRef":"o","operation":)" +
            c.operation + "}");
        EXPECT_EQ(accepted([&] { MCPContract::validate("velmora_jobs_start", arguments); }),
                  c.accepted)
            << c.operation;
    }
}

// The keyword subset with its defaults, on schemas beyond the contract's own.
TEST(MCPContractValidateValue, KeywordsAndDefaults) {
    // For oneOf, "a" passes both arms and is refused, while "c" passes only the string arm. With
    // oneOf [{}] the single empty arm accepts and the check ends, so enum and type never see 5; a
    // oneOf that is not an array is skipped, and type string then refuses 5.
    struct Case {
        std::string schema;
        std::string value;
        bool accepted;
    };
    // Exactly 100 zeros; prefixing one more zero makes 101 items.
    const std::string list100 = "[" + repeat("0,", 99) + "0]";
    // maxLength 2.9 acts as 2. A maxLength given as a string falls back to the default 128, so 100
    // letters pass. For integers a minimum of 0.5 is not cut to 0, so 0 is refused.
    const std::vector<Case> cases = {
        // A schema that is not an object, or empty, accepts anything.
        {"5", R"({"x":[1]})", true},
        {"[]", "null", true},
        {"{}", R"(["x",{}])", true},
        // oneOf needs exactly one accepting arm and then ends the check.
        {R"({"oneOf":[{"type":"string"},{"enum":["a","b"]}]})", R"("a")", false},
        {R"({"oneOf":[{"type":"string"},{"enum":["a","b"]}]})", R"("c")", true},
        {R"({"oneOf":[{"type":"string"},{"enum":["a","b"]}]})", "5", false},
        {R"({"oneOf":[]})", R"("a")", false},
        {R"({"oneOf":[{}],"enum":[1],"type":"string"})", "5", true},
        {R"({"oneOf":"x","type":"string"})", "5", false},
        // enum compares structurally; type still applies after it.
        {R"({"enum":[16]})", "16.0", true},
        {R"({"enum":[16]})", R"("16")", false},
        {R"({"enum":[{"a":[1,2]}]})", R"({"a":[1,2]})", true},
        {R"({"enum":[{"a":[1,2]}]})", R"({"a":[2,1]})", false},
        {R"({"enum":[5],"type":"string"})", "5", false},
        {R"({"enum":"x"})", "5", true},
        // Types outside the subset, or not text, check nothing further.
        {R"({"type":"number"})", R"("x")", true},
        {R"({"type":"String"})", "5", true},
        {R"({"type":5})", "5", true},
        // String defaults: 1 to 128 bytes; bounds truncate; a non-number bound is absent.
        {R"({"type":"string"})", R"(")" + repeat("a", 128) + R"(")", true},
        {R"({"type":"string"})", R"(")" + repeat("a", 129) + R"(")", false},
        {R"({"type":"string"})", R"("")", false},
        {R"({"type":"string","minLength":0})", R"("")", true},
        {R"({"type":"string","maxLength":2.9})", R"("ab")", true},
        {R"({"type":"string","maxLength":2.9})", R"("abc")", false},
        {R"({"type":"string","maxLength":"3"})", R"(")" + repeat("a", 100) + R"(")", true},
        {R"({"type":"string","maxLength":1e300})", R"(")" + repeat("a", 300) + R"(")", true},
        {R"({"type":"string"})", "5", false},
        // pattern acts on presence alone.
        {R"({"type":"string","pattern":null})", R"(")" + hex64 + R"(")", true},
        {R"({"type":"string","pattern":".*"})", R"("abc")", false},
        // Integer defaults: 0 to 100 inclusive.
        {R"({"type":"integer"})", "0", true},
        {R"({"type":"integer"})", "100", true},
        {R"({"type":"integer"})", "-1", false},
        {R"({"type":"integer"})", "101", false},
        {R"({"type":"integer"})", "1e300", false},
        {R"({"type":"integer","minimum":-5,"maximum":1e300})", "-5", true},
        {R"({"type":"integer","minimum":0.5})", "0", false},
        // Array defaults: at most 100 items; uniqueness by canonical text.
        {R"({"type":"array"})", list100, true},
        {R"({"type":"array"})", "[0," + list100.substr(1), false},
        {R"({"type":"array","uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])", false},
        {R"({"type":"array","uniqueItems":true})", "[1,1.0]", false},
        {R"({"type":"array","uniqueItems":true})", R"([1,"1",[1],{"1":1}])", true},
        {R"({"type":"array","uniqueItems":"true"})", "[1,1]", true},
        {R"({"type":"array","uniqueItems":false})", "[1,1]", true},
        {R"({"type":"array","uniqueItems":1})", "[1,1]", true},
        {R"({"type":"array","items":5})", R"([{"x":[]}])", true},
        {R"({"type":"array","items":{"type":"string"}})", R"(["a",1])", false},
        {R"({"type":"array"})", "{}", false},
        // Object: only described members; only string names in required count.
        {R"({"type":"object","properties":{"a":{}},"required":[1,"a"]})", R"({"a":[1]})", true},
        {R"({"type":"object","properties":{"a":{}},"required":[1,"a"]})", "{}", false},
        {R"({"type":"object","required":"a"})", "{}", true},
        {R"({"type":"object","properties":[]})", R"({"a":1})", false},
        {R"({"type":"object"})", "[]", false},
    };
    // uniqueItems counts only the literal true. Key order and 1 against 1.0 make no distinct
    // items, while 1, "1", [1] and {"1":1} are four. Non-string names in required are skipped, and
    // a required that is not an array is ignored.
    for (const Case& c : cases) {
        const WireJSON schema = json(c.schema);
        const WireJSON value = json(c.value);
        EXPECT_EQ(accepted([&] { MCPContract::validateValue(value, schema); }), c.accepted)
            << c.schema << " with " << c.value;
    }
}

// Hostile arguments near the 1 MiB argument limit cost a pass over their bytes at most,
// never a pass per item or per pair of items. Copies, encodings and digests all allocate
// their size, so the bytes a validation allocates follow its work: four times the items may
// cost about four times the bytes, never sixteen.
TEST(MCPContractValidateValue, LargeArgumentsStayLinear) {
    // An empty tool selects validateValue with the generic schema.
    struct Shape {
        const char* name;
        std::string tool; // empty: the generic schema below
        std::function<std::string(int)> arguments;
        bool accepted;
    };
    // Builds an array left open after its last comma, such as ["0","1",; each shape closes it.
    const auto items = [](int count) {
        std::string text = "[";
        for (int index = 0; index < count; ++index) {
            text += '"' + std::to_string(index) + "\",";
        }
        return text;
    };
    // The same for an object, open after its last member.
    const auto members = [](int count) {
        std::string text = "{";
        for (int index = 0; index < count; ++index) {
            text += "\"m" + std::to_string(index) + "\":" + std::to_string(index) + ',';
        }
        return text;
    };
    // The three tool shapes stay refused at every size: a cursor over 128 bytes, fields outside
    // the enumeration, and an operation with members no arm allows. The generic shape passes,
    // since its items are distinct and its long string of 7.5 bytes per count stays under 1e6.
    const std::vector<Shape> shapes = {
        {"long cursor", "velmora_assets_list",
         [](int count) { return R"({"cursor":")" + repeat("a", 25 * count) + R"("})"; }, false},
        {"many fields", "velmora_media_inspect",
         [&](int count) {
             return R"({"assetRef":"a","expectedRevision":"r","fields":)" + items(count) +
                    "\"codec\"]}";
         },
         false},
        {"many operation members", "velmora_jobs_start",
         [&](int count) { return R"({"operation":)" + members(count) + R"("kind":"convert"}})"; },
         false},
        {"many unique items and a long one", "",
         [&](int count) { return items(count) + '"' + repeat(euro, 5 * count / 2) + "\"]"; }, true},
    };
    const WireJSON schema = json(
        R"({"oneOf":[{"type":"array","maxItems":1e6,"uniqueItems":true,"items":{"type":"string","maxLength":1e6}},{"type":"object"}]})");

    // The largest count brings the arguments close to the limit.
    const std::vector<int> counts = {100, 400, 40'000};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::size_t previous = 0;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            // Parsing runs before counting starts, so only validation allocations are measured.
            const WireJSON value = json(shape.arguments(counts[k]));
            const std::size_t before = allocated;
            counting = true;
            const bool passed = accepted([&] {
                if (shape.tool.empty()) {
                    MCPContract::validateValue(value, schema);
                } else {
                    MCPContract::validate(shape.tool, value);
                }
            });
            counting = false;
            const std::size_t cost = allocated - before;
            EXPECT_EQ(passed, shape.accepted) << counts[k] << " items";
            // An eighth more covers the growth steps of the digest set.
            if (k > 0) {
                // growth is 4 from 100 to 400 items and 100 from 400 to 40,000.
                const auto growth = static_cast<std::size_t>(counts[k] / counts[k - 1]);
                // For example, if 400 items cost 10,000 bytes, 40,000 items may cost at most 100 ×
                // 10,000 / 8 × 9 + 1,024 = 1,126,024 bytes.
                ASSERT_LE(cost, growth * previous / 8 * 9 + 1024)
                    << counts[k - 1] << " items: " << previous << " bytes allocated, " << counts[k]
                    << " items: " << cost;
            }
            previous = cost;
        }
    }
}

TEST(MCPContractFailure, MembersAndAdvice) {
    const std::string lookUp =
        "Look up the existing receipt with the same requestKey or jobId; do not submit a new key";
    // Sixteen bytes that appear in the text in order as uppercase hex, hyphen-grouped 8-4-4-4-12.
    const MCPContract::UUID job = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67,
                                   0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98};
    struct Case {
        std::string code;
        std::string effect;
        std::optional<MCPContract::UUID> job;
        std::optional<std::string> requestKey;
        std::string text;
    };
    // In every case message repeats code, retryable is false and schemaVersion is 1. nextAction is
    // the look-up advice only for effect exactly "unknown" ("Unknown" gets the review advice), and
    // MCP_MODE_DISABLED with effect none has its own advice. An absent job or requestKey leaves
    // its member out.
    const std::vector<Case> cases = {
        {"APP_NOT_RUNNING", "none", std::nullopt, std::nullopt,
         R"({"code":"APP_NOT_RUNNING","effect":"none","message":"APP_NOT_RUNNING","nextAction":"Review in Velmora","retryable":false,"schemaVersion":1})"},
        {"COMPANION_INCOMPATIBLE", "unknown", std::nullopt, "s:42",
         R"({"code":"COMPANION_INCOMPATIBLE","effect":"unknown","message":"COMPANION_INCOMPATIBLE","nextAction":")" +
             lookUp + R"(","requestKey":"s:42","retryable":false,"schemaVersion":1})"},
        {"MCP_MODE_DISABLED", "none", std::nullopt, std::nullopt,
         R"({"code":"MCP_MODE_DISABLED","effect":"none","message":"MCP_MODE_DISABLED","nextAction":"Use Velmora local mode controls","retryable":false,"schemaVersion":1})"},
        {"MCP_MODE_DISABLED", "unknown", std::nullopt, std::nullopt,
         R"({"code":"MCP_MODE_DISABLED","effect":"unknown","message":"MCP_MODE_DISABLED","nextAction":")" +
             lookUp + R"(","retryable":false,"schemaVersion":1})"},
        {"COMPANION_INCOMPATIBLE", "Unknown", std::nullopt, std::nullopt,
         R"({"code":"COMPANION_INCOMPATIBLE","effect":"Unknown","message":"COMPANION_INCOMPATIBLE","nextAction":"Review in Velmora","retryable":false,"schemaVersion":1})"},
        {"APP_NOT_RUNNING", "none", std::nullopt, "k/1",
         R"({"code":"APP_NOT_RUNNING","effect":"none","message":"APP_NOT_RUNNING","nextAction":"Review in Velmora","requestKey":"k/1","retryable":false,"schemaVersion":1})"},
        {"COMPANION_INCOMPATIBLE", "none", job, "n:7",
         R"({"code":"COMPANION_INCOMPATIBLE","effect":"none","jobId":"DEADBEEF-0123-4567-89AB-CDEFFEDCBA98","message":"COMPANION_INCOMPATIBLE","nextAction":"Review in Velmora","requestKey":"n:7","retryable":false,"schemaVersion":1})"},
    };
    for (const Case& c : cases) {
        // Members come out in name order, compared byte for byte with the expected text.
        EXPECT_EQ(MCPContract::failure(c.code, c.effect, c.job, c.requestKey).data(), c.text);
    }
}

} // namespace
