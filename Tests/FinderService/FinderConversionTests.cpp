/*
 * Tests the conversion records passed between the file-manager service and the app: request
 * validation, compact JSON writing and strict reading, the guarded read, atomic replacing writes,
 * folder creation on enqueue, same-file checks and the state roots. Small helpers build requests
 * from copies of one local input, catch the appkit::Error an action throws, read permission bits
 * and search parsed JSON for nulls. Each test works in its own TempFolder. Several tests fork: one
 * child reads under a tight memory limit, another writes while the parent reads.
 */
#include "FinderService/FinderFiles.h"
#include "Tests/Support/Files.h"
#include "Tests/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using appkit::URL;
using namespace FinderConversion;

namespace {

// Validation gives this refusal for a wrong input count, version or format, and the tests compare
// descriptions byte for byte.
const std::string chooseMessage =
    "Choose 1\u201316 audio files and WAV, MP3, AAC/M4A, FLAC or OGG Vorbis.";
const std::string localMessage = "Only local files are supported.";
const std::string recordRefusal = "The add-on record is invalid or too large.";

// A plain local file URL with no bookmark, the input most cases start from.
Input localInput(const std::string& name = "/tmp/a.wav") {
    return Input{URL::fileURLWithPath(name), std::nullopt};
}

// The text must parse as a URL because the optional is dereferenced unchecked; used for other
// schemes and hosts that fileURLWithPath cannot express.
Input inputAt(const std::string& text) {
    return Input{*URL::fromString(text), std::nullopt};
}

// Every input is a copy of the same local one, and version keeps its default, which the written
// JSON shows as 1.
Request requestWith(std::size_t count, std::string format = "wav") {
    return Request{.format = std::move(format), .inputs = std::vector<Input>(count, localInput())};
}

// The error that `action` throws; a test failure when it returns.
template <class Action> appkit::Error thrownBy(Action action) {
    try {
        action();
    } catch (const appkit::Error& error) {
        return error;
    }
    // When the action returns, a non-fatal failure is recorded and a placeholder error is
    // returned, so the caller's comparisons of its fields fail too instead of crashing.
    ADD_FAILURE() << "no error";
    return appkit::Error("none", 0, "");
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so modes compare directly with values such as 0700.
    return info.st_mode & 07777;
}

// Recurses through arrays and objects; iterating an object yields its values, so a null anywhere
// at any depth is found.
bool containsNull(const nlohmann::json& value) {
    if (value.is_null()) {
        return true;
    }
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (containsNull(item)) {
                return true;
            }
        }
    }
    return false;
}

TEST(FinderConversionTest, FailureCarriesTheSentenceUnchanged) {
    appkit::Error error = failure(chooseMessage);
    EXPECT_EQ(error.domain(), "Velmora.FinderConversion");
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.description(), chooseMessage);
    // The text has 66 characters, but the en dash takes three bytes in UTF-8, so std::string::size
    // reports 68.
    EXPECT_EQ(chooseMessage.size(), 68u);
    EXPECT_NE(chooseMessage.find("\xE2\x80\x93"), std::string::npos);
}

TEST(FinderConversionTest, ValidationChecksCountsFormatsAndLocality) {
    struct Case {
        const char* name;
        Request request;
        std::string message; // empty: valid
    };
    Request version2 = requestWith(1);
    version2.version = 2;
    // Both the format and the remote URL are wrong, and the expected text is the choose message,
    // so the count and format checks run before the locality check.
    Request bothFaults = requestWith(1, "m4a");
    bothFaults.inputs = {inputAt("https://example.com/a.wav")};
    // A localhost host counts as local, but the following case shows the host comparison is
    // case-sensitive.
    Request localhost = requestWith(1);
    localhost.inputs = {inputAt("file://localhost/tmp/a.wav")};
    Request upperHost = requestWith(1);
    upperHost.inputs = {inputAt("file://LOCALHOST/tmp/a.wav")};
    Request otherHost = requestWith(1);
    otherHost.inputs = {inputAt("file://server/tmp/a.wav")};
    // Only the third of three inputs is remote, so every input must be checked and not only the
    // first.
    Request lateRemote = requestWith(3);
    lateRemote.inputs[2] = inputAt("smb://server/a.wav");

    std::vector<Case> cases = {
        {"16 inputs", requestWith(16), ""},
        {"every format", requestWith(1, "ogg"), ""},
        {"17 inputs", requestWith(17), chooseMessage},
        {"no input", requestWith(0), chooseMessage},
        {"version 2", version2, chooseMessage},
        {"upper-case format", requestWith(1, "WAV"), chooseMessage},
        {"both faults", bothFaults, chooseMessage},
        {"localhost", localhost, ""},
        {"LOCALHOST", upperHost, localMessage},
        {"another host", otherHost, localMessage},
        {"another scheme after local ones", lateRemote, localMessage},
    };
    // Each entry of the header's formats list must validate on its own.
    for (const auto& format : formats) {
        cases.push_back({"listed format", requestWith(1, format), ""});
    }
    // An empty message means the request must validate without throwing.
    for (const auto& c : cases) {
        if (c.message.empty()) {
            EXPECT_NO_THROW(c.request.validate()) << c.name;
        } else {
            EXPECT_EQ(thrownBy([&] { c.request.validate(); }).description(), c.message) << c.name;
        }
    }
}

TEST(FinderConversionTest, WrittenRecordsFollowTheJSONConventions) {
    support::TempFolder folder;
    Request request = requestWith(2);
    // The bookmark holds a zero byte and 0xFF, so it must travel as Base64 text, not as a string
    // of raw bytes.
    request.inputs[1].bookmark = Data{0, 1, 2, 0xFF};
    URL file = URL::fileURLWithPath(folder / "request.json");
    write(request, file);

    std::string text = support::readFile(file.path());
    // No space or newline appears anywhere: records are written compact.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    auto json = nlohmann::json::parse(text);
    EXPECT_FALSE(containsNull(json));
    EXPECT_EQ(json["id"], request.id.uuidString());
    // uuidString yields upper-case hex, so the id text holds no lower-case letters.
    EXPECT_EQ(json["id"].get<std::string>().find_first_of("abcdef"), std::string::npos);
    // An absent bookmark is left out entirely rather than written as null.
    EXPECT_FALSE(json["inputs"][0].contains("bookmark"));
    EXPECT_EQ(json["inputs"][1]["bookmark"], "AAEC/w==");
    EXPECT_EQ(json["inputs"][0]["url"], "file:///tmp/a.wav");
    EXPECT_TRUE(json["version"].is_number_integer());
    // The record reads back equal to what was written, bookmark included.
    EXPECT_EQ(read<Request>(file), request);
    // Keys come in the order of each record's fields.
    EXPECT_EQ(text, "{\"version\":1,\"id\":\"" + request.id.uuidString() +
                        "\",\"format\":\"wav\",\"inputs\":[{\"url\":\"file:///tmp/a.wav\"},"
                        "{\"url\":\"file:///tmp/a.wav\",\"bookmark\":\"AAEC/w==\"}]}");

    // Without appPath the key is omitted; once it is set it is written as a file URL string
    // between appBundleID and files.
    Receipt receipt{.payloadVersion = "2.1",
                    .appBookmark = {1, 2, 3},
                    .appBundleID = bundleID,
                    .files = {{"a/", "directory"}}};
    write(receipt, file);
    auto written = nlohmann::json::parse(support::readFile(file.path()));
    EXPECT_FALSE(written.contains("appPath"));
    EXPECT_EQ(read<Receipt>(file), receipt);
    receipt.appPath = URL::fileURLWithPath("/Applications/Velmora.app");
    write(receipt, file);
    EXPECT_EQ(read<Receipt>(file), receipt);
    EXPECT_EQ(
        support::readFile(file.path()),
        "{\"version\":1,\"payloadVersion\":\"2.1\",\"appBookmark\":\"AQID\",\"appBundleID\":\"" +
            bundleID +
            "\",\"appPath\":\"file:///Applications/Velmora.app\","
            "\"files\":{\"a/\":\"directory\"}}");

    // The states are given as b then a but written as a then b, so the map's key order decides the
    // output, while the other keys keep field order.
    Acknowledgement ack{.id = *appkit::UUID::fromString("0F0E0D0C-0B0A-4908-8706-050403020100"),
                        .accepted = true,
                        .message = "Queued.",
                        .jobs = {*appkit::UUID::fromString("00000000-0000-4000-8000-000000000001")},
                        .terminal = true,
                        .states = {{"b", "2"}, {"a", "1"}},
                        .outputs = {URL::fileURLWithPath("/tmp/o.mp3")}};
    write(ack, file);
    EXPECT_EQ(support::readFile(file.path()),
              "{\"id\":\"0F0E0D0C-0B0A-4908-8706-050403020100\",\"accepted\":true,"
              "\"message\":\"Queued.\",\"jobs\":[\"00000000-0000-4000-8000-000000000001\"],"
              "\"terminal\":true,\"states\":{\"a\":\"1\",\"b\":\"2\"},"
              "\"outputs\":[\"file:///tmp/o.mp3\"]}");

    // A bare string is a record too: written as a JSON string with its quotes escaped.
    write(std::string("a \"quoted\" text"), file);
    EXPECT_EQ(support::readFile(file.path()), "\"a \\\"quoted\\\" text\"");
}

TEST(FinderConversionTest, DecodingIsStrictAboutRequiredKeysAndKinds) {
    support::TempFolder folder;
    URL file = URL::fileURLWithPath(folder / "record.json");
    // These fragments are complete record bodies except for jobs in ack, so each case changes or
    // adds just the key it tests.
    const std::string id = "\"id\":\"0F0E0D0C-0B0A-4908-8706-050403020100\"";
    const std::string ack = id + ",\"accepted\":false,\"message\":\"No.\",\"terminal\":false,"
                                 "\"states\":{},\"outputs\":[\"file:///tmp/o.mp3\"]";
    const std::string receipt =
        "\"version\":1,\"payloadVersion\":\"1\",\"appBookmark\":\"AQI=\",\"appBundleID\":\"x\","
        "\"files\":{\"a\":\"b\"}";
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    // An unknown key may nest as deep as 64 levels with the record around it, no deeper;
    // brackets inside a text do not count.
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // These brackets sit inside strings, after an escaped quote, before an escaped backslash and
    // as a key, and must not count toward the depth.
    const std::string brackets(100, '[');
    const std::vector<Case> acknowledgements = {
        {"an unknown key nested to depth 64", "{" + ack + ",\"jobs\":[],\"x\":" + nested(63) + "}",
         true},
        {"an unknown key nested to depth 65", "{" + ack + ",\"jobs\":[],\"x\":" + nested(64) + "}",
         false},
        {"brackets in texts",
         "{" + ack + ",\"jobs\":[],\"x\":\"" + brackets + "\",\"y\":\"\\\"" + brackets +
             "\\\\\",\"" + brackets + "\":" + nested(63) + "}",
         true},
        {"complete, an extra key and white space",
         "{ " + ack + ", \"jobs\": [], \"extra\": {\"x\": null} }", true},
        {"lower-case id",
         "{" + ack + ",\"jobs\":[]," + "\"id\":\"0f0e0d0c-0b0a-4908-8706-050403020100\"}", true},
        {"jobs null", "{" + ack + ",\"jobs\":null}", false},
        {"jobs missing", "{" + ack + "}", false},
        {"message missing",
         "{" + id +
             ",\"accepted\":true,\"jobs\":[],\"terminal\":false,"
             "\"states\":{},\"outputs\":[]}",
         false},
        {"job no UUID", "{" + ack + ",\"jobs\":[\"x\"]}", false},
        {"accepted as number", "{" + ack + ",\"jobs\":[],\"accepted\":0}", false},
        {"top level no object", "[]", false},
        {"no JSON", "{", false},
    };
    // A refused acknowledgement must fail with an error outside the service's own domain, so
    // decoding faults are kept apart from the service's own refusals.
    for (const auto& c : acknowledgements) {
        support::writeFile(file.path(), c.text);
        if (c.decodes) {
            EXPECT_NO_THROW(read<Acknowledgement>(file)) << c.name;
        } else {
            auto error = thrownBy([&] { read<Acknowledgement>(file); });
            EXPECT_NE(error.domain(), "Velmora.FinderConversion") << c.name;
        }
    }

    // A null appPath counts as absent, and any JSON spelling of the number one is accepted as the
    // version; a fraction, 2^63 and text are refused.
    const std::vector<Case> receipts = {
        {"appPath null", "{" + receipt + ",\"appPath\":null}", true},
        {"appPath missing", "{" + receipt + "}", true},
        {"version as 1.0", "{" + receipt + ",\"version\":1.0}", true},
        {"version as 1e0", "{" + receipt + ",\"version\":1e0}", true},
        {"version as 0.1e1", "{" + receipt + ",\"version\":0.1e1}", true},
        {"version with fraction", "{" + receipt + ",\"version\":1.5}", false},
        {"version 2^63", "{" + receipt + ",\"version\":9223372036854775808}", false},
        {"version 2^63 as a float", "{" + receipt + ",\"version\":9.223372036854775808e18}", false},
        {"version as text", "{" + receipt + ",\"version\":\"1\"}", false},
        {"bookmark not Base64", "{" + receipt + ",\"appBookmark\":\"AQI\"}", false},
        {"bookmark missing",
         "{\"version\":1,\"payloadVersion\":\"1\",\"appBundleID\":\"x\","
         "\"files\":{}}",
         false},
        {"files with a number", "{" + receipt + ",\"files\":{\"a\":1}}", false},
        {"appPath no URL", "{" + receipt + ",\"appPath\":\"relative/path\"}", false},
    };
    for (const auto& c : receipts) {
        support::writeFile(file.path(), c.text);
        if (c.decodes) {
            // Every accepted receipt case lacks a usable appPath and carries version 1.
            Receipt decoded = read<Receipt>(file);
            EXPECT_FALSE(decoded.appPath) << c.name;
            EXPECT_EQ(decoded.version, 1) << c.name;
        } else {
            EXPECT_THROW(read<Receipt>(file), appkit::Error) << c.name;
        }
    }

    // An input without a bookmark key decodes with the bookmark empty.
    support::writeFile(file.path(), "{\"url\":\"file:///tmp/a.wav\"}");
    EXPECT_FALSE(read<Input>(file).bookmark);
}

TEST(FinderConversionTest, ReadGuardRefusesLinksAndOversizedFiles) {
    support::TempFolder folder;
    const std::string uuid = "\"0F0E0D0C-0B0A-4908-8706-050403020100\"";
    // The quoted UUID padded with spaces, JSON whitespace, is exactly maximumRecordSize bytes and
    // still parses; "over" is one byte longer.
    support::writeFile(folder / "exact", uuid + std::string(maximumRecordSize - uuid.size(), ' '));
    support::writeFile(folder / "over",
                       uuid + std::string(maximumRecordSize + 1 - uuid.size(), ' '));
    support::writeFile(folder / "small", uuid);
    // The link names a small valid file, so refusing it shows the read does not follow links at
    // all.
    ASSERT_EQ(::symlink("small", (folder / "link").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", (folder / "zero link").c_str()), 0);
    ASSERT_EQ(::mkdir((folder / "folder").c_str(), 0700), 0);

    // The size limit is inclusive; substr(1, 36) drops the quotes around the UUID.
    EXPECT_EQ(read<appkit::UUID>(URL::fileURLWithPath(folder / "exact")).uuidString(),
              uuid.substr(1, 36));
    // A device reports no size and never ends: only the bounded read can refuse it.
    std::vector<std::string> refused = {folder / "over", folder / "link", folder / "zero link",
                                        "/dev/zero"};
    // The same device as a node of its own, where this user may make one and the folder
    // allows devices.
    if (::mknod((folder / "zero node").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) {
        // Only a node that actually opens is added, since a node that cannot be opened would test
        // nothing about the bounded read.
        int fd = ::open((folder / "zero node").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            refused.push_back(folder / "zero node");
        }
    }
    // Each of these is refused by the service itself, with the same record-refusal text.
    for (const std::string& path : refused) {
        auto error = thrownBy([&] { read<appkit::UUID>(URL::fileURLWithPath(path)); });
        EXPECT_EQ(error.domain(), "Velmora.FinderConversion") << path;
        EXPECT_EQ(error.description(), recordRefusal) << path;
    }
    // A missing file and a folder fail with an error from outside the service's domain.
    for (const char* name : {"missing", "folder"}) {
        auto error = thrownBy([&] { read<appkit::UUID>(URL::fileURLWithPath(folder / name)); });
        EXPECT_NE(error.domain(), "Velmora.FinderConversion") << name;
    }
}

TEST(FinderConversionTest, DeepNestingIsRefusedWithoutBuildingIt) {
    support::TempFolder folder;
    // A file of maximumRecordSize opening brackets passes the size guard, so only the depth check
    // can refuse it.
    const std::string open(maximumRecordSize, '[');
    support::writeFile(folder / "open", open);
    // Half opening then half closing brackets: well-formed, but still far deeper than the limit.
    support::writeFile(folder / "balanced", open.substr(0, maximumRecordSize / 2) +
                                                std::string(maximumRecordSize / 2, ']'));
    for (const char* name : {"open", "balanced"}) {
        // Each read runs in a child that may allocate only 32 MB more than it holds already:
        // the file and its bytes fit, a tree of a million levels does not.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // VmData is given in kB; for a line "VmData:    2048 kB", stoull skips the spaces,
            // stops at " kB" and yields 2048, which becomes 2,097,152 bytes.
            std::ifstream status("/proc/self/status");
            std::string line;
            rlim_t data = 0;
            while (std::getline(status, line)) {
                if (line.rfind("VmData:", 0) == 0) {
                    data = std::stoull(line.substr(7)) * 1024;
                }
            }
            // 32u << 20 is 33,554,432 bytes of headroom over the data the child already uses.
            rlimit limit{data + (32u << 20), data + (32u << 20)};
            // Exit status 3 means the limit could not be set, which fails the test instead of
            // letting it pass without the limit.
            if (data == 0 || ::setrlimit(RLIMIT_DATA, &limit) != 0) {
                ::_exit(3);
            }
            // The child exits 0 only for the parser error with the domain and code checked here; 1
            // covers another appkit::Error or no error, 2 any other exception.
            try {
                read<appkit::UUID>(URL::fileURLWithPath(folder / name));
            } catch (const appkit::Error& error) {
                ::_exit(error.domain() == "NSCocoaErrorDomain" && error.code() == 3840 ? 0 : 1);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(1);
        }
        int status = 0;
        // The parent accepts only a normal exit with status 0.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": status " << status;
    }
}

TEST(FinderConversionTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    support::TempFolder folder;
    URL file = URL::fileURLWithPath(folder / "state.json");
    // The file starts holding "old", which every failed write below must leave as it is.
    write(std::string("old"), file);

    // Text outside UTF-8 cannot be encoded; a folder in the way cannot be replaced.
    EXPECT_THROW(write(std::string("\xFF"), file), appkit::Error);
    // A non-empty folder stands where the record should go, so it cannot be replaced.
    ASSERT_EQ(::mkdir((folder / "busy").c_str(), 0700), 0);
    support::writeFile(folder / "busy/inside", "x");
    EXPECT_THROW(write(std::string("new"), URL::fileURLWithPath(folder / "busy")), appkit::Error);
    // The parent folder does not exist, so this write fails as well.
    EXPECT_THROW(write(std::string("new"), URL::fileURLWithPath(folder / "none/x.json")),
                 appkit::Error);

    EXPECT_EQ(support::readFile(file.path()), "\"old\"");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Only the folder and the original file remain: no failed write leaves a temporary file
    // behind.
    EXPECT_EQ(names, (std::vector<std::string>{"busy", "state.json"}));
}

TEST(FinderConversionTest, WriteOntoALinkReplacesTheLinkNotItsTarget) {
    support::TempFolder folder;
    support::writeFile(folder / "target.json", "\"old\"");
    ASSERT_EQ(::symlink("target.json", (folder / "state.json").c_str()), 0);
    write(std::string("new"), URL::fileURLWithPath(folder / "state.json"));

    struct stat info {};
    // lstat looks at the path itself, so a regular file here means the link was replaced rather
    // than written through.
    ASSERT_EQ(::lstat((folder / "state.json").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link is still there";
    EXPECT_EQ(support::readFile(folder / "state.json"), "\"new\"");
    EXPECT_EQ(support::readFile(folder / "target.json"), "\"old\"");
}

TEST(FinderConversionTest, ReaderInAnotherProcessNeverSeesAPartialRecord) {
    support::TempFolder folder;
    URL file = URL::fileURLWithPath(folder / "big.json");
    // Both values are large and written alternately, so a reader that could ever see a
    // half-replaced file would meet a mixed or truncated value.
    const std::string a(300'000, 'a');
    const std::string b(300'000, 'b');
    write(a, file);

    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Two hundred writes alternate between b and a, starting with b.
        for (int i = 0; i < 200; ++i) {
            write(i % 2 == 0 ? b : a, file);
        }
        ::_exit(0);
    }
    int status = 0;
    int reads = 0;
    // The parent keeps reading until the writer exits; every read must be exactly one whole value.
    while (::waitpid(writer, &status, WNOHANG) == 0) {
        std::string value = read<std::string>(file);
        ASSERT_TRUE(value == a || value == b) << value.size();
        ++reads;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // At least one read must have overlapped the writer.
    EXPECT_GT(reads, 0);
}

TEST(FinderConversionTest, EnqueueMakesPrivateFoldersAndKeepsExistingOnes) {
    support::TempFolder folder;
    ::umask(022);
    // With umask 022 a plain mkdir would give 0755, so the 0700 modes below show enqueue sets them
    // itself, for each level it creates.
    URL root = URL::fileURLWithPath(folder / "state/root");
    Request request = requestWith(1);
    enqueue(request, root);

    EXPECT_EQ(modeOf(folder / "state"), 0700u);
    EXPECT_EQ(modeOf(folder / "state/root"), 0700u);
    EXPECT_EQ(modeOf(folder / "state/root/requests"), 0700u);
    EXPECT_EQ(modeOf(folder / "state/root/acknowledgements"), 0700u);
    // The request lands in requests(root) under its UUID string plus ".json".
    URL file = requests(root).appendingPathComponent(request.id.uuidString() + ".json");
    EXPECT_EQ(read<Request>(file), request);

    // Folders that already exist keep their 0755 mode; only the missing acknowledgements folder is
    // created with 0700.
    URL other = URL::fileURLWithPath(folder / "other");
    ASSERT_EQ(::mkdir(other.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(requests(other).path().c_str(), 0755), 0);
    enqueue(request, other);
    EXPECT_EQ(modeOf(requests(other).path()), 0755u);
    EXPECT_EQ(modeOf(acknowledgements(other).path()), 0700u);

    // A request with no input fails validation before any folder is created.
    URL untouched = URL::fileURLWithPath(folder / "untouched");
    EXPECT_THROW(enqueue(requestWith(0), untouched), appkit::Error);
    EXPECT_FALSE(std::filesystem::exists(untouched.path()));
}

TEST(FinderConversionTest, SameFileComparesDeviceAndInode) {
    support::TempFolder folder;
    support::writeFile(folder / "a", "same");
    support::writeFile(folder / "copy", "same");
    ASSERT_EQ(::symlink("a", (folder / "link").c_str()), 0);
    ASSERT_EQ(::link((folder / "a").c_str(), (folder / "hard").c_str()), 0);
    struct Case {
        const char *first, *second;
        bool same;
    };
    // A symbolic link and a hard link both match the file, a copy with equal content does not, and
    // a missing path gives false rather than throwing.
    const std::vector<Case> cases = {
        {"a", "link", true},     {"a", "hard", true},     {"a", "copy", false},
        {"missing", "a", false}, {"a", "missing", false}, {"a", "a", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sameFile(URL::fileURLWithPath(folder / c.first),
                           URL::fileURLWithPath(folder / c.second)),
                  c.same)
            << c.first << " " << c.second;
    }
}

TEST(FinderConversionTest, RootsLieBelowTheHomeFolderAndAreNotCreated) {
    support::TempFolder folder;
    ::setenv("HOME", folder.path().c_str(), 1);
    // The roots are built from HOME; the space in "Application Support" is percent-encoded in the
    // URL string, and computing the roots creates no folder.
    EXPECT_EQ(stateRoot().path(), folder / "Library/Application Support/Velmora/FinderConversion");
    EXPECT_EQ(servicesRoot().path(), folder / "Library/Services");
    EXPECT_NE(stateRoot().absoluteString().find("Application%20Support"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder / "Library"));
}

} // namespace
