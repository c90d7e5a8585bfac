/*
 * Tests the conversion provider, from its argument and file checks up to whole deliveries. The
 * pure functions come first: holdSeconds, protocolMatches, inputs and selectedFiles. Deliveries
 * then run the provider executable through AddonFixture, either once in self-test mode
 * (--verify-provider with root, format and files) or live on a message bus through startLive and
 * ServicesClient. A delivery checks the receipt against the installed add-on, the linked
 * application and its protocol file, queues a request in the state folder, launches or reuses the
 * application and waits for its acknowledgement; refusals are printed and recorded as a JSON
 * string in provider-error.json. ProviderRetirement plays the main application to check when a
 * live provider may retire.
 */
#include "FinderService/Provider.h"

#include "FinderService/FinderProviderLifetime.h"
#include "Platform/AppKit/FileManager.h"
#include "Platform/Common/UTF8.h"
#include "Tests/FinderService/AddonFixture.h"
#include "Tests/Support/OtherUser.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <future>
#include <map>
#include <sstream>
#include <utility>

namespace {

using namespace support::finder_service;

// Exact sentences the provider reports. Tests compare them whole: on standard error, in bus
// replies and in provider-error.json.
const std::string finishingText =
    "The conversion add-on is finishing an update. Retry in a moment.";
const std::string repairText = "The installed add-on needs repair from Velmora Settings.";
const std::string linkedAppText =
    "The linked Velmora is missing or incompatible. Open the intended "
    "Velmora and update the add-on in Settings.";
const std::string chooseLocalText = "Choose local audio files in Finder.";
const std::string notConfirmedText = "The request was queued but Velmora has not confirmed it. "
                                     "Open the linked app and check its queue before retrying.";
// Split into two literals so that the hex escape ends before the digits "16" instead of taking
// them in.
const std::string requestText = "Choose 1\xE2\x80\x93"
                                "16 audio files and WAV, MP3, AAC/M4A, FLAC or OGG Vorbis.";
// The application's refusal may hold U+0000; it is reported whole wherever a text can hold it.
const std::string refusalWithNUL = std::string("Velmora refused") + '\0' + " and the rest";

TEST(ProviderHold, ReadsOnlyACompleteNumberWithinThreeSeconds) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<double> hold;
    };
    const std::string flag = "--verify-hold-callback";
    // holdSeconds reads the value after the first occurrence of the flag, wherever that stands,
    // even as the first argument. It accepts the value only as a whole plain number above 0 and at
    // most 3, and exponent form counts. Leading whitespace, units, a decimal comma, nan, inf, or
    // an empty or missing value give no hold.
    const std::vector<Case> cases = {
        {{"prog", flag, "3"}, 3.0},
        {{"prog", flag, "0.5"}, 0.5},
        {{flag, "1e0"}, 1.0},
        {{"prog", flag, "2", flag, "0.5"}, 2.0},
        {{"prog", flag, "0"}, std::nullopt},
        {{"prog", flag, "-1"}, std::nullopt},
        {{"prog", flag, "3.5"}, std::nullopt},
        {{"prog", flag, "3.0000001"}, std::nullopt},
        {{"prog", flag, "nan"}, std::nullopt},
        {{"prog", flag, "inf"}, std::nullopt},
        {{"prog", flag, "1s"}, std::nullopt},
        {{"prog", flag, " 1"}, std::nullopt},
        {{"prog", flag, "\t1"}, std::nullopt},
        {{"prog", flag, "1,5"}, std::nullopt},
        {{"prog", flag, ""}, std::nullopt},
        {{"prog", flag}, std::nullopt},
        {{"prog", "3"}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Provider::holdSeconds(c.arguments), c.hold)
            << ::testing::PrintToString(c.arguments);
    }
}

TEST(ProviderProtocol, AcceptsOnlyAnObjectOfIntegersAtVersionOne) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // Whitespace and extra integer members pass, but every member must be an integer and version
    // must be exactly 1. Texts, floats, booleans, null, arrays, other top-level values, and
    // truncated or empty input all fail.
    const std::vector<Case> cases = {
        {R"({"version":1})", true},
        {R"( {"minimum": 0, "version": 1} )", true},
        {R"({"version":"1"})", false},
        {R"({"version":2})", false},
        {R"({"version":1.5})", false},
        {R"({"version":1,"name":"x"})", false},
        {R"({"version":1,"flag":true})", false},
        {R"({"version":1,"more":null})", false},
        {R"({"other":1})", false},
        {R"([1])", false},
        {R"({})", false},
        {R"(1)", false},
        {R"({"version":1)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        FinderConversion::Data bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(Provider::protocolMatches(bytes), c.accepted) << c.text;
    }
}

TEST(ProviderInputs, MoreThanSixteenFilesAreRefusedBeforeAnyBookmark) {
    support::TempFolder folder;
    support::writeFile(folder / "a.wav", "RIFF");
    // Fifteen missing files and one real one make 16, which is within the limit, so all become
    // inputs. Only the file that exists gets a bookmark, and that bookmark resolves back to its
    // URL.
    std::vector<appkit::URL> files(15, appkit::URL::fileURLWithPath(folder / "missing.wav"));
    files.push_back(appkit::URL::fileURLWithPath(folder / "a.wav"));
    std::vector<FinderConversion::Input> inputs = Provider::inputs(files);
    ASSERT_EQ(inputs.size(), 16u);
    EXPECT_EQ(inputs[0].url, files[0]);
    EXPECT_FALSE(inputs[0].bookmark);
    ASSERT_TRUE(inputs[15].bookmark);
    EXPECT_EQ(appkit::Bookmark::resolve(*inputs[15].bookmark), files[15]);

    for (std::size_t count : {17u, 1000u}) {
        // resize pads the list with copies of the real file. Both 17 and 1000 files are refused in
        // the FinderConversion domain with the request sentence.
        files.resize(count, files[15]);
        try {
            Provider::inputs(files);
            ADD_FAILURE() << count << " files made inputs";
        } catch (const appkit::Error& error) {
            EXPECT_EQ(error.domain(), "Velmora.FinderConversion");
            EXPECT_EQ(error.description(), requestText) << count;
        }
    }
}

TEST(ProviderFiles, EntriesThatCannotNameAFileAreRefused) {
    // A URL of a path with every byte escaped; `plain` bytes at its end are not.
    auto escaped = [](std::size_t escapes, std::size_t plain) {
        // Each "%61" is three bytes of text for one byte of path. So escaped(4093, 1) is 8 +
        // 12,279 + 1 = 12,288 bytes of text, naming a path of 4,095 bytes.
        std::string text = "file:///";
        for (std::size_t index = 0; index < escapes; ++index) {
            text += "%61";
        }
        return text + std::string(plain, 'a');
    };
    const std::string longestURL = escaped(4093, 1);
    // 4,096 bytes, the longest path the cases accept; one byte more is refused.
    const std::string longestPath = "/" + std::string(4095, 'a');
    // `count` paths "/0.wav", "/1.wav", ... and their file URLs.
    auto paths = [](std::size_t count) {
        std::vector<std::string> made;
        for (std::size_t index = 0; index < count; ++index) {
            made.push_back("/" + std::to_string(index) + ".wav");
        }
        return made;
    };
    auto urls = [&](std::size_t count) {
        std::vector<std::string> made;
        for (const std::string& path : paths(count)) {
            made.push_back("file://" + path);
        }
        return made;
    };
    auto with = [](std::vector<std::string> texts, const std::vector<std::string>& more) {
        texts.insert(texts.end(), more.begin(), more.end());
        return texts;
    };
    // `paths` is the file-name list set beside the URL texts, absent when none is set. `selected`
    // is the expected selection, absent when the selection is refused with `refusal`.
    struct Case {
        const char* name;
        std::vector<std::string> urls;
        std::optional<std::vector<std::string>> paths;
        std::optional<std::vector<std::string>> selected; // the files' paths; none: refused
        std::string refusal = chooseLocalText;
    };
    // Non-file URLs among the texts are skipped, and a file URL counts whatever the case of its
    // scheme. More than 16 files gives the request sentence. An overlong URL text (over 12,288
    // bytes) or path (over 4,096), or a relative path, is refused with chooseLocalText even after
    // 17 files. While the texts hold a URL, even a non-file one, the path list is not read; a lone
    // text that is no URL lets the 17 paths be read and counted.
    const std::vector<Case> cases = {
        {"16 file URLs among texts that name no file",
         with(urls(16), {"https://example.com/a.wav", "not a url", "file:///%G1.wav"}),
         std::nullopt, paths(16)},
        {"17 file URLs", urls(17), std::nullopt, std::nullopt, requestText},
        {"17th file URL with its scheme in upper case", with(urls(16), {"FILE:///16.wav"}),
         std::nullopt, std::nullopt, requestText},
        {"17 file URLs, then a long URL text", with(urls(17), {escaped(4093, 2)}), paths(1),
         std::nullopt},
        {"17 file URLs and a relative path", urls(17), std::vector<std::string>{"a.wav"},
         std::nullopt, requestText},
        {"an item that is no file URL, before 17 absolute paths",
         {"https://example.com/a.wav"},
         paths(17),
         std::vector<std::string>{}},
        {"a text that is no URL, before 17 absolute paths",
         {"not a url"},
         paths(17),
         std::nullopt,
         requestText},
        {"17 paths with a relative one", {}, with(paths(16), {"a.wav"}), std::nullopt},
        {"17 paths with one of 4,097 bytes",
         {},
         with(paths(16), {longestPath + "a"}),
         std::nullopt},
        {"URL text of 12,288 bytes",
         {longestURL},
         std::nullopt,
         std::vector<std::string>{"/" + std::string(4094, 'a')}},
        {"URL text of 12,289 bytes", {escaped(4093, 2)}, std::nullopt, std::nullopt},
        {"long URL text after a sound one",
         {"file:///a.wav", escaped(4093, 2)},
         std::vector<std::string>{"/b.wav"},
         std::nullopt},
        {"long text refused unparsed, whatever it holds",
         {"https://" + std::string(12281, 'a')},
         std::vector<std::string>{"/b.wav"},
         std::nullopt},
        {"path of 4,096 bytes",
         {},
         std::vector<std::string>{longestPath},
         std::vector<std::string>{longestPath}},
        {"path of 4,097 bytes",
         {},
         std::vector<std::string>{"/b.wav", longestPath + "a"},
         std::nullopt},
        {"long path in a path list that is not the file list",
         {"file:///a.wav"},
         std::vector<std::string>{longestPath + "a"},
         std::vector<std::string>{"/a.wav"}},
    };
    ASSERT_EQ(longestURL.size(), 12288u);
    ASSERT_EQ(longestPath.size(), 4096u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a pasteboard of its own, so no case sees another case's items.
        auto pasteboard = appkit::Pasteboard::withUniqueName();
        pasteboard->writeURLTexts(std::vector<std::string_view>(c.urls.begin(), c.urls.end()));
        if (c.paths) {
            pasteboard->setPropertyList(*c.paths, appkit::filenamesPboardType);
        }
        std::optional<std::vector<std::string>> selected;
        try {
            // Emplaced before the call, so a selection of no files reads as an empty list. That is
            // distinct from a refusal, which resets it.
            selected.emplace();
            for (const appkit::URL& file : Provider::selectedFiles(*pasteboard)) {
                selected->push_back(file.path());
            }
        } catch (const appkit::Error& error) {
            EXPECT_EQ(error.description(), c.refusal);
            selected.reset();
        }
        EXPECT_EQ(selected, c.selected);
    }
}

using ProviderDelivery = AddonFixture;

// The forms the self-test runs in: a full or files-only receipt, and a root given with a trailing
// slash.
struct SelfTestForm {
    const char* name;
    bool filesOnlyReceipt;
    const char* rootSuffix; // appended to the state folder on the command line
};

// Lets GoogleTest name the form in failure messages.
void PrintTo(const SelfTestForm& form, std::ostream* out) {
    *out << form.name;
}

class ProviderSelfTest : public AddonFixture, public ::testing::WithParamInterface<SelfTestForm> {};

TEST_P(ProviderSelfTest, QueuesTheFilesAndLaunchesTheBoundApplication) {
    writeReceipt(GetParam().filesOnlyReceipt);
    std::vector<std::string> arguments{"--verify-provider", state + GetParam().rootSuffix, "flac"};
    arguments.insert(arguments.end(), music.begin(), music.end());
    Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.standardError, "");

    std::vector<json> starts = inboxEvents("start");
    ASSERT_EQ(starts.size(), 1u);
    // In every form, the application is started with `state` itself, with or without the trailing
    // slash.
    EXPECT_EQ(starts[0]["arguments"], json({"--finder-service", "--verify-finder-inbox", state}));
    // The provider ignores SIGPIPE; the application it launches starts with it at its default.
    std::uint64_t ignored = std::stoull(starts[0].value("ignored", "?"), nullptr, 16);
    // `ignored` is a hexadecimal signal mask in which bit SIGPIPE − 1 stands for SIGPIPE. A
    // missing value gives "?", which makes stoull throw and fails the test.
    EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << starts[0]["ignored"];
    std::vector<json> requests = inboxEvents("request");
    ASSERT_EQ(requests.size(), 1u);
    const json& request = requests[0]["request"];
    EXPECT_EQ(request["version"], 1);
    EXPECT_EQ(request["format"], "flac");
    ASSERT_EQ(request["inputs"].size(), music.size());
    for (std::size_t index = 0; index < music.size(); ++index) {
        EXPECT_EQ(request["inputs"][index]["url"],
                  appkit::URL::fileURLWithPath(music[index]).absoluteString());
        EXPECT_TRUE(request["inputs"][index].contains("bookmark"));
    }
    std::string id = request["id"];
    // The id must be a UUID in the form uuidString gives, and an acknowledgement file named by it
    // must exist.
    EXPECT_EQ(appkit::UUID::fromString(id)->uuidString(), id);
    EXPECT_TRUE(fs::exists(state + "/acknowledgements/" + id + ".json"));
    // A successful delivery writes no error record.
    EXPECT_FALSE(fs::exists(state + "/provider-error.json"));
}

INSTANTIATE_TEST_SUITE_P(Forms, ProviderSelfTest,
                         ::testing::Values(SelfTestForm{"FullReceipt", false, ""},
                                           SelfTestForm{"FilesOnlyReceipt", true, ""},
                                           SelfTestForm{"RootWithTrailingSlash", false, "/"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProviderDelivery, SelfTestReportsEachRefusalWithItsSentence) {
    struct Case {
        std::string name;
        std::function<void(ProviderDelivery&)> arrange;
        std::string expected;
        std::size_t files = 1;
        std::string format = "wav";
        bool queued = false;
        bool missing = false; // the files do not exist
    };
    auto protocol = [](const std::string& text) {
        // Each protocol case writes its own text into the application's protocol.json.
        return [text](ProviderDelivery& f) {
            support::writeFile(f.app + "/Contents/Resources/FinderAddon/protocol.json", text);
        };
    };
    // An add-on that differs from its receipt needs repair, whether by version, a changed byte or
    // an extra hidden file. Flaws in the linked application or its protocol file give
    // linkedAppText, and a delivery facing a named pipe or a link to an endless device must still
    // end with that sentence. Seventeen files, even missing ones, and an upper-case format give
    // the request sentence. The application's own refusal is reported as it came, and its request
    // stays queued.
    const std::vector<Case> cases = {
        {"receipt version", [](ProviderDelivery& f) { f.writeReceipt(false, 2); }, repairText},
        {"changed add-on file",
         [](ProviderDelivery& f) {
             std::ofstream(f.addon + "/Contents/Resources/services.json", std::ios::app) << " ";
         },
         repairText},
        {"extra hidden file",
         [](ProviderDelivery& f) {
             support::writeFile(f.addon + "/Contents/Resources/.DS_Store", "");
         },
         repairText},
        {"application executable missing",
         [](ProviderDelivery& f) { fs::remove(f.app + "/Contents/MacOS/Velmora"); }, linkedAppText},
        {"application of another identifier",
         [](ProviderDelivery& f) {
             support::writeFile(f.app + "/Contents/Info.plist",
                                support::propertyList({{"CFBundleIdentifier", "app.velmora.Other"},
                                                       {"CFBundleExecutable", "Velmora"}},
                                                      false));
         },
         linkedAppText},
        {"protocol version 2", protocol(R"({"version":2})"), linkedAppText},
        {"protocol version as text", protocol(R"({"version":"1"})"), linkedAppText},
        {"protocol file missing",
         [](ProviderDelivery& f) {
             fs::remove(f.app + "/Contents/Resources/FinderAddon/protocol.json");
         },
         linkedAppText},
        {"protocol file is a named pipe",
         [](ProviderDelivery& f) {
             std::string protocol = f.app + "/Contents/Resources/FinderAddon/protocol.json";
             fs::remove(protocol);
             ASSERT_EQ(::mkfifo(protocol.c_str(), 0600), 0);
         },
         linkedAppText},
        {"protocol file links to an endless device",
         [](ProviderDelivery& f) {
             std::string protocol = f.app + "/Contents/Resources/FinderAddon/protocol.json";
             fs::remove(protocol);
             fs::create_symlink("/dev/zero", protocol);
         },
         linkedAppText},
        {"application Info.plist is a named pipe",
         [](ProviderDelivery& f) {
             fs::remove(f.app + "/Contents/Info.plist");
             ASSERT_EQ(::mkfifo((f.app + "/Contents/Info.plist").c_str(), 0600), 0);
         },
         linkedAppText},
        {"add-on Info.plist is a named pipe",
         [](ProviderDelivery& f) {
             fs::remove(f.addon + "/Contents/Info.plist");
             ASSERT_EQ(::mkfifo((f.addon + "/Contents/Info.plist").c_str(), 0600), 0);
         },
         "The add-on contains an unsupported special entry. Nothing was changed."},
        {"17 files", nullptr, requestText, 17},
        {"17 files that cannot be bookmarked", nullptr, requestText, 17, "wav", false, true},
        {"upper-case format", nullptr, requestText, 1, "WAV"},
        {"refusing acknowledgement",
         [](ProviderDelivery& f) {
             f.configureInbox({{"acknowledge", "refuse"}, {"message", "Velmora is busy: retry."}});
         },
         "Velmora is busy: retry.", 1, "wav", true},
        {"refusal holding U+0000",
         [](ProviderDelivery& f) {
             // The stand-in of the refusal before still serves with that refusal's text.
             f.endStandIns();
             f.configureInbox({{"acknowledge", "refuse"}, {"message", refusalWithNUL}});
         },
         refusalWithNUL, 1, "wav", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the sound installation.
        fs::remove_all(app);
        installApplication("Velmora");
        // An Info.plist that an earlier case turned into a named pipe is removed before
        // installAddon writes the add-on again. The hidden file another case added is removed
        // afterwards.
        fs::remove(addon + "/Contents/Info.plist");
        installAddon();
        fs::remove(addon + "/Contents/Resources/.DS_Store");
        writeReceipt();
        configureInbox(json::object());
        // Requests queued by an earlier case would spoil the empty-queue check below.
        fs::remove_all(state + "/requests");
        if (c.arrange) {
            c.arrange(*this);
        }
        std::vector<std::string> files;
        for (std::size_t index = 0; index < c.files; ++index) {
            // Missing files are paths under `temp` that are never created; otherwise the fixture's
            // music files are reused in turn.
            files.push_back(c.missing ? temp / ("missing-" + std::to_string(index) + ".wav")
                                      : music[index % music.size()]);
        }
        Outcome outcome = selfTest(files, c.format);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.standardError, c.expected + "\n");
        // The record holds the same sentence, as a JSON string.
        EXPECT_EQ(readFile(state + "/provider-error.json"), json(c.expected).dump());
        // Cases whose application refused keep their request queued, so only the other cases check
        // that nothing was queued.
        if (!c.queued) {
            EXPECT_TRUE(filesIn("requests").empty()) << "a refused delivery queued a request";
        }
    }
}

TEST_F(ProviderDelivery, MissingApplicationPassesTheBookmarkErrorOn) {
    // The receipt's own bookmark of the application. With the application gone, resolving it
    // fails, and that failure's description is what the provider must print.
    FinderConversion::Receipt receipt = FinderConversion::read<FinderConversion::Receipt>(
        appkit::URL::fileURLWithPath(state + "/receipt.json"));
    fs::remove_all(app);
    std::string expected;
    try {
        appkit::Bookmark::resolve(receipt.appBookmark);
        FAIL() << "the bookmark still resolves";
    } catch (const appkit::Error& error) {
        expected = error.description();
    }
    Outcome outcome = selfTest(music);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standardError, expected + "\n");
}

// Turns the receipt into the files-only form with the key ../x, which no inventory can match,
// and lists `file` with some digest.
void writeNeverMatchingReceipt(ProviderDelivery& f, const std::string& file) {
    const appkit::URL at = appkit::URL::fileURLWithPath(f.state + "/receipt.json");
    auto receipt = FinderConversion::read<FinderConversion::Receipt>(at);
    // Folder entries, whose keys end in '/', are what the files-only form leaves out.
    std::erase_if(receipt.files, [](const auto& entry) { return entry.first.back() == '/'; });
    receipt.files["../x"] = std::string(64, '0');
    receipt.files[file] = std::string(64, '0');
    FinderConversion::write(receipt, at);
}

TEST_F(ProviderDelivery, UnlistedSparseFileIsRefusedWithoutBeingRead) {
    struct Case {
        const char* name;
        off_t size;
        bool neverMatching; // the receipt lists the file beside a key no inventory matches
    };
    // Holes: no disk, but far more than a delivery could read within the second.
    const std::vector<Case> cases = {
        {"unlisted file of 8 GiB", off_t{8} << 30, false},
        {"listed file of 32 GiB beside a key that can never match", off_t{32} << 30, true},
    };
    const std::string sparse = addon + "/Contents/Resources/sparse";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(sparse);
        writeReceipt();
        support::writeFile(sparse, "");
        // truncate makes a sparse file of the case's size, 8 GiB or 32 GiB, with no data on disk.
        // Reading it within the one-second limit below is out of reach, so the refusal must come
        // without reading it.
        ASSERT_EQ(::truncate(sparse.c_str(), c.size), 0);
        if (c.neverMatching) {
            // Here the file is listed, but beside "../x", so the inventory cannot match.
            writeNeverMatchingReceipt(*this, "Contents/Resources/sparse");
        }
        const auto started = std::chrono::steady_clock::now();
        Outcome outcome = selfTest(music);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.standardError, repairText + "\n");
        EXPECT_TRUE(filesIn("requests").empty());
    }
}

TEST_F(ProviderDelivery, ListedFileSwappedOnceLookedAtIsRefusedWithoutBeingRead) {
    // The walk looks at the listed file, and then, just before it opens it, the file trades
    // places with another item.
    struct Case {
        const char* name;
        std::function<bool(const std::string& path)> make; // false: cannot be made here
        bool neverMatching; // the receipt holds a key no inventory matches
        std::function<std::string(const std::string& listed)> expected;
    };
    // The device case needs root to make its node and is skipped without it. The link case is
    // refused with the platform's ELOOP read error, because the listed file is opened without
    // following links.
    const std::vector<Case> cases = {
        {"a device that reads without end",
         [](const std::string& path) {
             // /dev/zero's numbers; making a device node needs root.
             return ::geteuid() == 0 && ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
         },
         false,
         [](const std::string&) {
             return std::string(
                 "The add-on contains an unsupported special entry. Nothing was changed.");
         }},
        // Once a name is unexpected no file is read, but each is still opened.
        {"a link, beside a key that can never match",
         [](const std::string& path) { return ::symlink("/dev/zero", path.c_str()) == 0; }, true,
         [](const std::string& listed) {
             return appkit::FileManager::readError(listed, ELOOP).description();
         }},
    };
    const std::string listed = addon + "/Contents/Resources/listed";
    const std::string other = temp / "other";
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(listed);
        fs::remove(other);
        support::writeFile(listed, "abc");
        writeReceipt();
        if (c.neverMatching) {
            writeNeverMatchingReceipt(*this, "Contents/Resources/listed");
        }
        // A case that cannot be made here is marked as skipped, but the loop goes on, so the other
        // case still runs before the test reports the skip.
        if (!c.make(other)) {
            skipped = true;
            continue;
        }
        // The preloaded program trades `listed` with `other` when `listed` is first opened.
        swapOnFirstOpen(SWAPONOPEN_PROGRAM, listed, other);
        // A 10 s limit: a run that reads the endless device would never end, and an unended run
        // fails the next assertion.
        Outcome outcome = run({"--verify-provider", state, "wav", music[0]}, 10s);
        ASSERT_TRUE(outcome.status.has_value()) << "the delivery did not end";
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.standardError, c.expected(listed) + "\n");
        // After the trade, `other` holds the original plain file, which shows the swap happened.
        EXPECT_TRUE(fs::exists(other) && fs::is_regular_file(fs::symlink_status(other)))
            << "nothing was swapped";
        EXPECT_TRUE(filesIn("requests").empty());
    }
    if (skipped) {
        GTEST_SKIP() << "a device node needs root";
    }
}

TEST_F(ProviderDelivery, AddonFolderThatCannotBeOpenedRefusesWithThePlatformError) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a folder that the walk cannot open needs another user, which needs root";
    }
    // A folder of root's own, listed while it was empty; the file put in it since is not.
    const std::string locked = addon + "/Contents/Locked";
    // Mode 0700, owned by root: the nobody account cannot list this folder.
    ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
    // The receipt lists the folder while it is empty. The file added next is an unlisted entry
    // that the walk would have to find.
    writeReceipt();
    support::writeFile(locked + "/unlisted", "abc");
    // Nobody runs the self-test: it may read everything else and owns the state folder.
    fs::permissions(temp.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    // Makes every other item readable by others, and folders searchable too, while skipping the
    // locked folder and everything in it. Items under `state` are handed to nobody, with lchown so
    // that no link is followed.
    for (auto it = fs::recursive_directory_iterator(temp.path());
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == locked) {
            it.disable_recursion_pending();
            continue;
        }
        fs::permissions(it->path(),
                        fs::perms::others_read |
                            (it->is_directory() ? fs::perms::others_exec : fs::perms::none),
                        fs::perm_options::add);
        if (it->path().string().rfind(state, 0) == 0) {
            ASSERT_EQ(::lchown(it->path().c_str(), support::nobody, support::nobody), 0);
        }
    }

    // No status means the switch to nobody was refused; the test is then skipped rather than
    // failed.
    std::optional<int> status = support::runProgramAsNobody(
        {executable(), "--verify-provider", state, "wav", music[0]}, temp / "nobody-stderr");
    if (!status) {
        GTEST_SKIP() << "this system does not let root become nobody";
    }
    // The open of the folder fails with EACCES, reported with the platform's text for that error.
    const std::string expected =
        "The folder \"" + locked + "\" cannot be opened: " + std::strerror(EACCES);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(readFile(temp / "nobody-stderr"), expected + "\n");
    EXPECT_EQ(readFile(state + "/provider-error.json"), json(expected).dump());
    EXPECT_TRUE(filesIn("requests").empty());
}

TEST_F(ProviderDelivery, ErrorRecordHoldsATextOutsideUTF8AsValidUTF8) {
    // A state folder whose name is not UTF-8 and holds no receipt: the error names the path.
    std::string root = temp / "state-\xFF\xFE";
    // The state folder exists but holds no receipt. The delivery therefore fails on reading
    // receipt.json and names that path, with the raw bytes of the folder's name.
    fs::create_directories(root);
    support::writeFile(root + "/provider-error.json", "\"an earlier failure\"");
    Outcome outcome = run({"--verify-provider", root, "wav", music[0]});
    EXPECT_EQ(outcome.status, 1);
    ASSERT_NE(outcome.standardError.find(root + "/receipt.json"), std::string::npos)
        << outcome.standardError;
    // Standard error without its final newline, kept byte for byte.
    std::string text = outcome.standardError.substr(0, outcome.standardError.size() - 1);
    std::string recorded = readFile(root + "/provider-error.json");
    // The record replaces the earlier one and holds the same text, with the bytes that are not
    // UTF-8 repaired, so it stays valid JSON text.
    EXPECT_EQ(recorded, json(platform::repairedUTF8(text)).dump());
    EXPECT_NE(recorded.find("state-\xEF\xBF\xBD"), std::string::npos) << recorded;
}

// A launch that fails writes its refusal, moves the request to rejected/ and reports the
// refusal's text, which it returns; `application` is where the bound application lies, and
// `executable` what its Info.plist names.
std::string expectFailedLaunchRefused(ProviderDelivery& f, const std::string& application,
                                      const std::string& executable = "NoSuchExecutable") {
    // The application is moved to `application`, and its Info.plist names `executable`, which by
    // default does not exist, so the launch fails.
    f.app = application;
    f.installApplication(executable);
    f.writeReceipt();
    ProviderDelivery::Outcome outcome = f.selfTest({f.music[0]});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.standardError.rfind("Velmora could not launch: ", 0), 0u)
        << outcome.standardError;
    EXPECT_TRUE(f.inboxEvents("start").empty());
    EXPECT_TRUE(f.filesIn("requests").empty());
    std::vector<std::string> rejected;
    // Waits up to a second for the request to show up in rejected/, then requires exactly one
    // there.
    EXPECT_TRUE(eventually([&] { return !(rejected = f.filesIn("rejected")).empty(); }, 1s));
    if (rejected.size() != 1u) {
        ADD_FAILURE() << rejected.size() << " requests rejected";
        return outcome.standardError;
    }
    auto acknowledgement = FinderConversion::read<FinderConversion::Acknowledgement>(
        appkit::URL::fileURLWithPath(f.state + "/acknowledgements/" + rejected[0]));
    EXPECT_FALSE(acknowledgement.accepted);
    // The acknowledgement's message is the line printed on standard error, its id names its file,
    // and a refusal carries no jobs.
    EXPECT_EQ(acknowledgement.message + "\n", outcome.standardError);
    EXPECT_EQ(acknowledgement.id.uuidString() + ".json", rejected[0]);
    EXPECT_TRUE(acknowledgement.jobs.empty());
    return outcome.standardError;
}

TEST_F(ProviderDelivery, FailedLaunchRejectsTheRequestAndReportsWhy) {
    expectFailedLaunchRefused(*this, app);
}

// The launch error names the application's path, which need not be UTF-8; the refusal is
// still written, with the bad bytes replaced.
TEST_F(ProviderDelivery, FailedLaunchOfAnApplicationWhosePathIsNotUTF8StillRefuses) {
    // The application lies at a path holding the byte 0xFF, which is not valid UTF-8.
    const std::string reported = expectFailedLaunchRefused(*this, temp / "Applications/Velm\xFF"
                                                                         "ora.app");
    // The reported text shows U+FFFD where that byte stood.
    EXPECT_NE(reported.find("Velm\uFFFDora.app"), std::string::npos) << reported;
}

// A launch whose thread cannot be made fails like a refused fork, with the system's sentence,
// although the application itself could run.
TEST_F(ProviderDelivery, LaunchWithoutRoomForItsThreadRejectsTheRequestAndReportsWhy) {
    // The preloaded library keeps the launch's thread from being made. The sentence carries the
    // platform's text for EAGAIN and the application's path.
    preload(NOTHREADROOM_PROGRAM);
    EXPECT_EQ(expectFailedLaunchRefused(*this, app, "Velmora"),
              "Velmora could not launch: The application " + app +
                  " cannot be launched: Resource temporarily unavailable\n");
}

// A failed launch makes the provider itself write each kind of record: the request, the refusing
// acknowledgement, the error record and the heartbeat. strace shows, on each thread, whether a
// flush to disk came between a record's write and its rename.
TEST_F(ProviderDelivery, EveryRecordButTheHeartbeatIsFlushedBeforeItsRename) {
    // An application naming a missing executable makes the launch fail, so a single run writes
    // every kind of record.
    installApplication("NoSuchExecutable");
    writeReceipt();
    const std::string log = temp / "writes.strace";
    // Traces every thread and keeps strings of up to 4096 bytes, so each rename's target path
    // appears whole in the log.
    Process traced({"/usr/bin/strace", "-f", "-qq", "-s", "4096", "-o", log, "-e",
                    "trace=fsync,fdatasync,rename,renameat,renameat2", executable(),
                    "--verify-provider", state, "wav", music[0]},
                   temp / "traced-stderr");
    ASSERT_EQ(traced.wait(30s), 1) << readFile(temp / "traced-stderr");

    struct Count {
        int writes = 0;
        int flushed = 0;
    };
    std::map<std::string, Count> kinds;
    std::map<std::string, bool> flushPending; // by thread
    std::istringstream lines(readFile(log));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string thread, call;
        fields >> thread;
        // Each line starts with the thread id, which -f adds, then the call's name up to its
        // parenthesis.
        std::getline(fields >> std::ws, call, '(');
        if (call == "fsync" || call == "fdatasync") {
            // A flush counts only for the next rename on the same thread.
            flushPending[thread] = true;
        } else if (call.rfind("rename", 0) == 0) {
            // The last quoted string on a rename line is its target path.
            std::size_t end = line.rfind('"');
            std::size_t begin = line.rfind('"', end - 1);
            std::string target = line.substr(begin + 1, end - begin - 1);
            // exchange clears the flag, so one flush never counts for two renames.
            bool flushed = std::exchange(flushPending[thread], false);
            // Moves into rejected/ are not writes and are left out. Any other target is kept under
            // its own path, so an unexpected kind fails the size check below.
            std::string kind = target == state + "/provider-state.json"     ? "heartbeat"
                               : target == state + "/provider-error.json"   ? "error record"
                               : target.rfind(state + "/requests/", 0) == 0 ? "request"
                               : target.rfind(state + "/acknowledgements/", 0) == 0
                                   ? "acknowledgement"
                               : target.rfind(state + "/rejected/", 0) == 0 ? "" // a move
                                                                            : target;
            if (!kind.empty()) {
                kinds[kind].writes += 1;
                kinds[kind].flushed += flushed ? 1 : 0;
            }
        }
    }
    struct Expected {
        const char* kind;
        bool flushed;
    };
    const std::vector<Expected> expected = {
        {"request", true},
        {"acknowledgement", true},
        {"error record", true},
        {"heartbeat", false},
    };
    EXPECT_EQ(kinds.size(), expected.size()) << ::testing::PrintToString(readFile(log));
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.kind);
        EXPECT_GE(kinds[e.kind].writes, 1);
        // Every write of the first three kinds is flushed before its rename; no heartbeat ever is.
        EXPECT_EQ(kinds[e.kind].flushed, e.flushed ? kinds[e.kind].writes : 0);
    }
}

TEST_F(ProviderDelivery, RunningCopyIsUsedWithoutALaunch) {
    // The running copy lingers for 120 s, so it is still there when the delivery looks for it.
    configureInbox({{"linger", 120}});
    fs::create_directories(state);
    Process running(
        {app + "/Contents/MacOS/Velmora", "--finder-service", "--verify-finder-inbox", state});
    ASSERT_TRUE(eventually([&] { return inboxEvents("start").size() == 1; }));
    // Another program runs from a bundle whose Info.plist is a named pipe; the scan of the
    // running applications passes over it.
    std::string piped = temp / "Piped.app";
    fs::create_directories(piped + "/Contents/MacOS");
    fs::copy_file("/bin/sleep", piped + "/Contents/MacOS/Piped");
    support::NamedPipe pipe(piped + "/Contents/Info.plist");
    Process decoy({piped + "/Contents/MacOS/Piped", "30"});
    // Waits until /proc shows the decoy running its copied executable, so the decoy is among the
    // running applications when the delivery scans them.
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(decoy.pid()) + "/exe", error) ==
               fs::path(piped + "/Contents/MacOS/Piped");
    }));

    Outcome outcome = selfTest({music[0]});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.standardError, "");
    std::vector<json> starts = inboxEvents("start");
    ASSERT_EQ(starts.size(), 1u);
    // The only start is the running copy's, so no new application was launched.
    EXPECT_EQ(starts[0]["pid"], running.pid());
    EXPECT_EQ(inboxEvents("request").size(), 1u);
}

TEST_F(ProviderDelivery, AcknowledgementLateInTheWaitStillSucceeds) {
    // The inbox acknowledges after 6.3 s and then lingers. A delivery that gave up before then
    // would fail.
    configureInbox({{"delay", 6.3}, {"linger", 15}});
    auto started = std::chrono::steady_clock::now();
    Outcome outcome = selfTest({music[0]});
    EXPECT_EQ(outcome.status, 0) << outcome.standardError;
    EXPECT_EQ(outcome.standardError, "");
    // Guards that the delay really took effect.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 6s) << "the acknowledgement came early";
    EXPECT_EQ(inboxEvents("request").size(), 1u);
}

TEST_F(ProviderDelivery, SilentApplicationIsNotConfirmedAfterTheWaitWhereverTheWallClockSteps) {
    configureInbox({{"acknowledge", "never"}, {"linger", 30}});
    // The provider's wall clock is faked, so the test can step it while the provider waits.
    ASSERT_NO_FATAL_FAILURE(fakeWallClock());
    for (const char* step : {"-1h", "+1h"}) {
        SCOPED_TRACE(step);
        endStandIns();
        stepWallClock("+0");
        fs::remove_all(state + "/requests");
        auto started = std::chrono::steady_clock::now();
        std::string errors = temp / "stderr-step";
        Process provider({executable(), "--verify-provider", state, "wav", music[0]}, errors);
        // Two seconds after the request is queued, the clock steps back or forward by an hour.
        ASSERT_TRUE(eventually([&] { return !filesIn("requests").empty(); }));
        std::this_thread::sleep_for(2s);
        stepWallClock(step);
        // The heartbeat's date follows the wall clock: the step took effect.
        EXPECT_TRUE(eventually([&] {
            try {
                auto heartbeat = FinderConversion::read<FinderProviderLifetime::State>(
                    appkit::URL::fileURLWithPath(state + "/provider-state.json"));
                return std::chrono::abs(heartbeat.updated - std::chrono::system_clock::now()) >
                       30min;
            } catch (const std::exception&) {
                return false;
            }
        }));
        // Both steps give the same outcome after at least 8 s. A backward hour does not stretch
        // the wait and a forward hour does not end it early, so the wait does not follow the wall
        // clock.
        EXPECT_EQ(provider.wait(30s), 1);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);
        EXPECT_EQ(readFile(errors), notConfirmedText + "\n");
    }
}

TEST_F(ProviderDelivery, NormalUseRecordsNoFailure) {
    // The receipt in the normal state folder, so the call fails late, at its file list.
    std::string root = FinderConversion::stateRoot().path();
    // The receipt copied into the normal state root lets the call pass the receipt checks and fail
    // only on its relative path.
    fs::create_directories(root);
    fs::copy_file(state + "/receipt.json", root + "/receipt.json");
    ServicesClient client(bus.address());
    // Started without arguments, the provider serves the bus as it does in normal use.
    Process provider({executable()});
    // Waits for the add-on's port to get an owner, or for the provider to exit, so a failed start
    // does not run into the full limit.
    ASSERT_TRUE(eventually([&] {
        return client.hasOwner(appkit::Services::busName(addonPortName)) ||
               provider.wait(0ms).has_value();
    }));
    ServicesClient::Reply reply = client.convert(addonPortName, {}, {"music/a.wav"}, "wav");
    EXPECT_TRUE(reply.failed);
    EXPECT_EQ(reply.message, chooseLocalText);
    // Neither root gets an error record.
    EXPECT_FALSE(fs::exists(root + "/provider-error.json"));
    EXPECT_FALSE(fs::exists(state + "/provider-error.json"));
    // retireIdle on the normal root ends the provider with status 0.
    FinderProviderLifetime::retireIdle(FinderConversion::stateRoot());
    EXPECT_EQ(provider.wait(5s), 0);
}

TEST_F(ProviderDelivery, LiveProviderServesTheBusAndRecordsEveryFailure) {
    const std::string serviceName = "Velmora Verification Service";
    // Each delivery is held for 3 s after its request is queued.
    auto provider = startLive(serviceName, {"--verify-hold-callback", "3"});
    ServicesClient client(bus.address());
    std::string url = appkit::URL::fileURLWithPath(music[0]).absoluteString();

    // The first call holds its delivery for 3 s; a second one meanwhile is refused as busy.
    auto first = std::async(std::launch::async,
                            [&] { return client.convert(serviceName, {url}, {}, "mp3"); });
    // The first call's request is queued, so its delivery is under way and holds the lock.
    ASSERT_TRUE(eventually([&] { return !filesIn("requests").empty(); }));
    ServicesClient::Reply busy = client.convert(serviceName, {url}, {}, "mp3");
    EXPECT_TRUE(busy.failed);
    EXPECT_EQ(busy.message, finishingText);
    // The busy refusal is recorded like any other refusal.
    EXPECT_EQ(readFile(state + "/provider-error.json"), json(finishingText).dump());
    ServicesClient::Reply delivered = first.get();
    EXPECT_FALSE(delivered.failed) << delivered.message;
    EXPECT_EQ(delivered.message, "");
    EXPECT_EQ(inboxEvents("request").size(), 1u);
    EXPECT_EQ(readFile(state + "/provider-error.json"), json(finishingText).dump())
        << "a successful call must leave the last failure in place";

    struct Case {
        std::vector<std::string> urls;
        std::vector<std::string> paths;
        std::string format;
        std::string expected;
    };
    const std::vector<std::string> seventeenURLs(17, url);
    const std::vector<std::string> seventeenPaths(17, music[0]);
    std::vector<std::string> withRelative = seventeenPaths;
    withRelative.back() = "b.wav";
    std::vector<std::string> withLong = seventeenURLs;
    withLong.push_back("file:///" + std::string(12281, 'a'));
    // A relative path is refused with chooseLocalText, whether alone or last among 17. An
    // upper-case format, a non-file URL that leaves no files, or 17 files give the request
    // sentence. An overlong URL text after 17 URLs is still refused with chooseLocalText.
    const std::vector<Case> failures = {
        {{}, {"music/a.wav"}, "wav", chooseLocalText},
        {{url}, {}, "WAV", requestText},
        {{"https://example.invalid/a.wav"}, {}, "wav", requestText},
        {{}, {"/tmp/a.wav", "b.wav"}, "wav", chooseLocalText},
        {seventeenURLs, {}, "wav", requestText},
        {withLong, {}, "wav", chooseLocalText},
        {{}, seventeenPaths, "wav", requestText},
        {{}, withRelative, "wav", chooseLocalText},
    };
    for (const Case& c : failures) {
        ServicesClient::Reply reply = client.convert(serviceName, c.urls, c.paths, c.format);
        EXPECT_TRUE(reply.failed);
        EXPECT_EQ(reply.message, c.expected);
        EXPECT_EQ(readFile(state + "/provider-error.json"), json(c.expected).dump());
    }
    // The application's own port name reaches the same provider, and the lock was released
    // after every failure.
    ServicesClient::Reply again = client.convert(addonPortName, {}, {music[1]}, "ogg");
    EXPECT_FALSE(again.failed) << again.message;
    // With every delivery and launch finished, the main application's request retires it.
    ASSERT_FALSE(provider->wait(0ms).has_value());
    // The provider is still running after every call; retireIdle on the state root ends it with
    // status 0.
    FinderProviderLifetime::retireIdle(appkit::URL::fileURLWithPath(state));
    EXPECT_EQ(provider->wait(5s), 0);
}

TEST_F(ProviderDelivery, LiveProviderQueuesURLTextsWithoutEscapesEscaped) {
    const std::string serviceName = "Velmora Raw URL Service";
    auto provider = startLive(serviceName);
    ServicesClient client(bus.address());
    // Names with a space, tab, newline, quote, backslash, control bytes and a non-ASCII letter,
    // each sent raw in a file URL text.
    const std::vector<std::string> names = {
        "a b.wav",
        "a\tb.wav",
        "a\nb.wav",
        "a\"b.wav",
        "a\\b.wav",
        "a\x7F"
        "b.wav",
        "a\x01"
        "b.wav",
        "caf\xC3\xA9.wav",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(::testing::PrintToString(name));
        std::string file = temp / ("music/" + name);
        support::writeFile(file, "RIFF");
        ServicesClient::Reply reply = client.convert(serviceName, {"file://" + file}, {}, "wav");
        ASSERT_FALSE(reply.failed) << reply.message;
        std::vector<json> requests = inboxEvents("request");
        ASSERT_FALSE(requests.empty());
        std::string url = requests.back()["request"]["inputs"][0]["url"];
        // The queued URL is the escaped form that fileURLWithPath gives, and it parses back to the
        // same path.
        EXPECT_EQ(url, appkit::URL::fileURLWithPath(file).absoluteString());
        EXPECT_EQ(appkit::URL::fromString(url)->path(), file);
    }
}

TEST_F(ProviderDelivery, LiveProviderRefusesAURLOfTenMillionBytesAndWritesNothing) {
    const std::string serviceName = "Velmora Long URL Service";
    auto provider = startLive(serviceName);
    ServicesClient client(bus.address());
    const std::string url = "file:///" + std::string(10'000'000 - 8, 'a');
    ServicesClient::Reply reply = client.convert(serviceName, {url}, {}, "wav");
    EXPECT_TRUE(reply.failed);
    EXPECT_EQ(reply.message, chooseLocalText);
    // Refused before anything is queued or launched, yet the refusal is still recorded.
    EXPECT_TRUE(filesIn("requests").empty());
    EXPECT_TRUE(inboxEvents("start").empty());
    EXPECT_EQ(readFile(state + "/provider-error.json"), json(chooseLocalText).dump());
}

TEST_F(ProviderDelivery, LiveProviderRefusesThreeHundredThousandFilesBeforeMakingAnyOfThem) {
    const std::string serviceName = "Velmora Many Files";
    auto provider = startLive(serviceName);
    ServicesClient client(bus.address());
    // 300,000 copies of one URL text, far more than 16 files.
    std::vector<std::string> urls(300'000, appkit::URL::fileURLWithPath(music[0]).absoluteString());
    ServicesClient::Reply reply = client.convert(serviceName, urls, {}, "wav");
    EXPECT_TRUE(reply.failed);
    EXPECT_EQ(reply.message, requestText);
    EXPECT_TRUE(filesIn("requests").empty());
    EXPECT_TRUE(inboxEvents("start").empty());
    EXPECT_EQ(readFile(state + "/provider-error.json"), json(requestText).dump());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The call and its texts take about 40 MiB; a URL made of every text takes over 130 MiB.
    long peak = peakResidentKiB(provider->pid());
    // The peak resident size, in KiB, must stay under 80 MiB. It is checked only in builds without
    // the address or thread sanitizer.
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 80L * 1024);
#endif
}

TEST_F(ProviderDelivery, LiveProviderAnswersARefusalHoldingU0000AsFarAsTheBusCarriesIt) {
    configureInbox({{"acknowledge", "refuse"}, {"message", refusalWithNUL}});
    const std::string serviceName = "Velmora Refusal Service";
    auto provider = startLive(serviceName);
    ServicesClient client(bus.address());
    ServicesClient::Reply reply = client.convert(
        serviceName, {appkit::URL::fileURLWithPath(music[0]).absoluteString()}, {}, "wav");
    EXPECT_TRUE(reply.failed);
    // The bus reply holds U+FFFD where the text held U+0000, while the record keeps the text
    // whole.
    EXPECT_EQ(reply.message, "Velmora refused\uFFFD and the rest");
    EXPECT_EQ(readFile(state + "/provider-error.json"), json(refusalWithNUL).dump());
}

TEST_F(ProviderDelivery, LaunchOfABundleWhoseInfoPlistBecameANamedPipeFailsAndEnds) {
    const std::string serviceName = "Velmora Piped Launch";
    // The 3 s hold leaves time to change the application after its checks and before its launch.
    auto provider = startLive(serviceName, {"--verify-hold-callback", "3"});
    ServicesClient client(bus.address());
    std::string url = appkit::URL::fileURLWithPath(music[0]).absoluteString();
    auto reply = std::async(std::launch::async,
                            [&] { return client.convert(serviceName, {url}, {}, "wav"); });
    // The application passed its checks; during the hold its Info.plist becomes a named pipe,
    // which the launch then finds.
    ASSERT_TRUE(eventually([&] { return !filesIn("requests").empty(); }));
    fs::remove(app + "/Contents/Info.plist");
    support::NamedPipe pipe(app + "/Contents/Info.plist");
    ServicesClient::Reply answer = reply.get();
    EXPECT_TRUE(answer.failed);
    EXPECT_EQ(answer.message.rfind("Velmora could not launch: ", 0), 0u) << answer.message;
    // The failed launch moves the request to rejected/.
    EXPECT_TRUE(eventually([&] { return !filesIn("rejected").empty(); }, 2s));
    // No launch is left pending, so the provider can retire.
    EXPECT_NO_THROW(FinderProviderLifetime::retireIdle(appkit::URL::fileURLWithPath(state)));
    EXPECT_EQ(provider->wait(5s), 0);
}

TEST_F(ProviderDelivery, IdleProviderRetiresWhenItsExecutableIsReplaced) {
    auto provider = startLive("Velmora Replacement Test");
    // Still running after half a second, so the exit checked below follows the replacement.
    ASSERT_FALSE(provider->wait(500ms).has_value());
    std::string replacement = addon + "/Contents/MacOS/.replacement";
    fs::copy_file(executable(), replacement);
    // A copy renamed over the executable puts a new file at the same path; the idle provider then
    // exits 0 within 5 s.
    fs::rename(replacement, executable());
    EXPECT_EQ(provider->wait(5s), 0);
}

// A write lease on the executable that a launch runs: the launch's exec then waits in its open
// of the file until the lease goes, so the launch's completion cannot come before that.
class ExecutableLease {
public:
    // The file is opened read-only and leased for writing. held_ records whether both steps
    // worked, so a system without leases shows up as not held.
    explicit ExecutableLease(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        // The break notice goes out as a signal that is ignored by default.
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETSIG, SIGURG) == 0 &&
                ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
    }
    // Destruction releases the lease, which lets a waiting open go on.
    ~ExecutableLease() { release(); }
    ExecutableLease(const ExecutableLease&) = delete;
    ExecutableLease& operator=(const ExecutableLease&) = delete;

    bool held() const { return held_; }
    // Whether someone is opening the file and waits for the lease.
    bool awaited() const { return held_ && ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }
    // Removes the lease and closes the descriptor. fd_ becomes -1, so a second call, such as the
    // destructor's after an explicit release, does nothing.
    void release() {
        if (fd_ >= 0) {
            ::fcntl(fd_, F_SETLEASE, F_UNLCK);
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    // -1 when the open failed, or after release.
    int fd_;
    bool held_ = false;
};

// The main application's side of the retirement rules, played by the test against a live
// provider: it answers requests itself, asks the provider to retire, and holds a launch's
// completion with a lease on the executable the launch runs.
class ProviderRetirement : public AddonFixture {
public:
    // A bundle of its own, bound by a new receipt, so that no stand-in of an earlier case is a
    // running copy of it. With `held`, launches run a script of the bundle whose interpreter
    // does not exist, so that they fail once their exec goes on.
    void installApplicationAt(const std::string& folder, bool held) {
        // Each case's bundle lies in a folder of its own under `temp`.
        app = folder + "/Velmora.app";
        installApplication(held ? "Held" : "Velmora");
        if (held) {
            // A script whose interpreter line names a file that does not exist. The exec opens the
            // script, waiting on any lease, and then fails.
            support::writeFile(app + "/Contents/MacOS/Held",
                               "#!" + (temp / "no-interpreter") + "\n");
            // owner_all makes the script executable.
            fs::permissions(app + "/Contents/MacOS/Held", fs::perms::owner_all);
        }
        writeReceipt();
    }

    // The id of the first request that appears in the inbox.
    std::string awaitRequest() {
        std::string id;
        EXPECT_TRUE(eventually([&] {
            for (const std::string& name : filesIn("requests")) {
                // A request file is a 36-character UUID followed by ".json"; names starting with a
                // dot are skipped.
                if (name.front() != '.' && name.size() == 36 + 5 &&
                    name.compare(36, 5, ".json") == 0) {
                    id = name.substr(0, 36);
                    return true;
                }
            }
            return false;
        })) << "no request was queued";
        // Empty when no request appeared in time, after the failure has been recorded.
        return id;
    }

    void acknowledge(const std::string& id) {
        // An accepted acknowledgement, written where the provider waits for one.
        FinderConversion::Acknowledgement answer;
        answer.id = *appkit::UUID::fromString(id);
        answer.accepted = true;
        answer.message = "Queued by the test.";
        FinderConversion::write(
            answer, appkit::URL::fileURLWithPath(state + "/acknowledgements/" + id + ".json"));
    }

    // Writes the retire request for the running instance, as the main application does.
    void askToRetire() {
        // Parsed without exceptions: a record that does not parse is discarded and fails the check
        // below.
        json heartbeat = json::parse(readFile(state + "/provider-state.json"), nullptr, false);
        ASSERT_TRUE(heartbeat.is_object() && heartbeat["instance"].is_string());
        // The retire request is the running instance's UUID, written as JSON.
        FinderConversion::write(*appkit::UUID::fromString(heartbeat["instance"]),
                                appkit::URL::fileURLWithPath(state + "/provider-retire.json"));
    }

    // Whether the provider still runs after two more heartbeats: the tick that wrote the first
    // of them has then finished its retirement check.
    bool stillServingAfterTwoBeats(Process& provider) {
        // The heartbeat's `updated` number, or none while the record cannot be read or parsed.
        auto updated = [&]() -> std::optional<double> {
            json heartbeat = json::parse(readFile(state + "/provider-state.json"), nullptr, false);
            if (!heartbeat.is_object() || !heartbeat["updated"].is_number()) {
                return std::nullopt;
            }
            return heartbeat["updated"].get<double>();
        };
        std::optional<double> last = updated();
        int beats = 0;
        // Stops as soon as the provider exits or two new dates are seen. A provider that has
        // exited makes the result false even after two beats.
        eventually([&] {
            if (provider.wait(0ms).has_value()) {
                return true;
            }
            std::optional<double> now = updated();
            if (now && now != last) {
                last = now;
                ++beats;
            }
            return beats >= 2;
        });
        return beats >= 2 && !provider.wait(0ms).has_value();
    }
};

TEST_F(ProviderRetirement, RetirementWaitsForTheCallAndThePendingLaunch) {
    enum class Ask { duringCall, afterCall, never };
    struct Case {
        std::string name;
        Ask ask;
        // Else a copy of the main application already runs and no launch is made.
        bool holdLaunch;
        // The reply to a second call made after the first, while the launch is held.
        std::optional<std::string> secondCall;
        bool retires;
        // The held launch fails after the wait: its refusal replaces the answer and the
        // request moves to rejected/.
        bool lateRefusal;
    };
    // In the first case a copy of the application already runs and never acknowledges, so the test
    // acknowledges the request itself. In the other two, the lease holds the launch until it is
    // released. The provider must not retire during a call or while a launch waits, and a call
    // made meanwhile is refused as finishing. A held launch that later fails turns its
    // acknowledgement into a refusal and moves the request, and the provider keeps serving.
    const std::vector<Case> cases = {
        {"retire asked during the call", Ask::duringCall, false, std::nullopt, true, false},
        {"retire asked while the launch is pending", Ask::afterCall, true, finishingText, true,
         false},
        {"launch fails after the wait", Ask::never, true, std::nullopt, false, true},
    };
    support::writeFile(temp / "lease-probe", "");
    // Probes once whether this system grants leases. Without them the held cases are skipped, and
    // the test reports the skip at the end.
    const bool leases = ExecutableLease(temp / "lease-probe").held();
    ServicesClient client(bus.address());
    std::string url = appkit::URL::fileURLWithPath(music[0]).absoluteString();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new service name; the counter advances even for skipped cases.
        const std::string serviceName = "Velmora Retirement " + std::to_string(++index);
        if (c.holdLaunch && !leases) {
            continue;
        }
        installApplicationAt(temp / ("Applications/" + std::to_string(index)), c.holdLaunch);
        // Clears the queues and any retire request that an earlier case left.
        for (const char* folder : {"requests", "acknowledgements", "rejected"}) {
            fs::remove_all(state + "/" + folder);
        }
        fs::remove(state + "/provider-retire.json");

        std::optional<Process> runningCopy;
        std::optional<ExecutableLease> lease;
        if (c.holdLaunch) {
            lease.emplace(app + "/Contents/MacOS/Held");
            ASSERT_TRUE(lease->held());
        } else {
            // The running copy never acknowledges, so the test answers the request itself.
            configureInbox({{"acknowledge", "never"}, {"linger", 60}});
            std::size_t starts = inboxEvents("start").size();
            runningCopy.emplace(std::vector<std::string>{app + "/Contents/MacOS/Velmora",
                                                         "--finder-service",
                                                         "--verify-finder-inbox", state});
            // Waits for the copy's start event, counting from the number of events before it
            // started.
            ASSERT_TRUE(eventually([&] { return inboxEvents("start").size() > starts; }));
        }
        auto provider = startLive(serviceName);
        auto call = std::async(std::launch::async,
                               [&] { return client.convert(serviceName, {url}, {}, "wav"); });
        std::string id = awaitRequest();
        ASSERT_FALSE(id.empty());
        if (c.ask == Ask::duringCall) {
            askToRetire();
            // Asked while its delivery waits for the acknowledgement, the provider must keep
            // beating.
            EXPECT_TRUE(stillServingAfterTwoBeats(*provider)) << "retired during a delivery";
        }
        acknowledge(id);
        ServicesClient::Reply first = call.get();
        EXPECT_FALSE(first.failed) << first.message;

        if (c.ask == Ask::afterCall) {
            askToRetire();
        }
        if (c.secondCall) {
            ServicesClient::Reply second = client.convert(serviceName, {url}, {}, "wav");
            EXPECT_TRUE(second.failed);
            EXPECT_EQ(second.message, *c.secondCall);
        }
        if (lease) {
            // The launch has reached the executable, and its exec is waiting in the open.
            EXPECT_TRUE(eventually([&] { return lease->awaited(); }))
                << "no launch reached the executable";
            if (c.ask != Ask::never) {
                EXPECT_TRUE(stillServingAfterTwoBeats(*provider))
                    << "retired with a launch pending";
            }
            // Releasing the lease lets the exec go on and fail on the missing interpreter; only
            // after that may a provider that was asked to retire do so.
            lease->release();
        }
        if (c.retires) {
            EXPECT_EQ(provider->wait(10s), 0);
        }
        if (c.lateRefusal) {
            EXPECT_TRUE(eventually([&] { return fs::exists(state + "/rejected/" + id + ".json"); }))
                << "the request was not moved";
            auto answer = FinderConversion::read<FinderConversion::Acknowledgement>(
                appkit::URL::fileURLWithPath(state + "/acknowledgements/" + id + ".json"));
            EXPECT_FALSE(answer.accepted);
            EXPECT_EQ(answer.message.rfind("Velmora could not launch: ", 0), 0u) << answer.message;
            EXPECT_FALSE(fs::exists(state + "/requests/" + id + ".json"));
            EXPECT_TRUE(stillServingAfterTwoBeats(*provider)) << "nothing asked it to retire";
        }
        endStandIns();
    }
    if (!leases) {
        GTEST_SKIP() << "file leases are not available here, so no launch could be held";
    }
}

} // namespace
