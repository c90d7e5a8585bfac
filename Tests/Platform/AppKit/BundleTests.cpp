/*
 * Tests Bundle. Info.plist is read in XML and binary through the property list reader, and
 * unreadable or unsafe info leaves the identifier or executable absent while a bundle is still
 * returned. Nesting past 64 levels is refused, a bundle needs an existing folder, and the main
 * bundle is found both for a plain program and for a copy placed inside a bundle. That last case
 * re-executes this binary, whose static initializer below answers the probe and exits before any
 * test runs.
 */
#include "Platform/AppKit/Bundle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "Platform/AppKit/FileSystem.h"
#include "Platform/AppKit/Services.h"
#include "Tests/Platform/AppKit/AppKitTestSupport.h"
#include "Tests/Support/Files.h"
#include "Tests/Support/TempFolder.h"

namespace {

using namespace appkit;
using support::TempFolder;
using support::writeFile;

// A copy of this program started inside a bundle reports what it sees as its main bundle and
// ends before any test runs.
const bool probed = [] {
    // This runs during static initialization, before main. The child started by
    // MainBundleOfABundleProgramIsTheBundle writes the main bundle's path, a newline and the
    // default port name into the file that the variable names.
    const char* output = std::getenv("APPKIT_MAIN_BUNDLE_PROBE");
    if (output != nullptr) {
        std::ofstream(output) << Bundle::mainBundle().bundleURL().path() << "\n"
                              << Services::defaultPortName();
        // _Exit skips atexit handlers and static destructors, so the child ends with status 0
        // without running gtest.
        std::_Exit(0);
    }
    return false;
}();

// Every kind of value, so that both encodings are read in full.
std::string richPropertyList(bool binary) {
    // The list is built and serialized with libplist, so both encodings come from a writer other
    // than PropertyList.
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string("app.velmora.Velmora"));
    plist_dict_set_item(root, "CFBundleVersion", plist_new_string("1.2.3"));
    plist_dict_set_item(root, "CFBundleExecutable", plist_new_string("Velmora"));
    plist_dict_set_item(root, "Count", plist_new_uint(42));
    plist_dict_set_item(root, "Ratio", plist_new_real(0.5));
    plist_dict_set_item(root, "Enabled", plist_new_bool(1));
    plist_dict_set_item(root, "Blob", plist_new_data("\x01\x02", 2));
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_string("wav"));
    plist_array_append_item(list, plist_new_uint(7));
    plist_dict_set_item(root, "List", list);
    plist_t inner = plist_new_dict();
    plist_dict_set_item(inner, "Key", plist_new_string("value"));
    plist_dict_set_item(root, "Inner", inner);
    char* bytes = nullptr;
    uint32_t length = 0;
    // libplist allocates the serialized bytes. They are copied into the string and then released
    // with free, and the tree is freed after that.
    binary ? plist_to_bin(root, &bytes, &length) : plist_to_xml(root, &bytes, &length);
    std::string result(bytes, length);
    std::free(bytes);
    plist_free(root);
    return result;
}

TEST(Bundle, ReadsInfoPlistInXMLAndBinary) {
    using Value = Bundle::InfoValue;
    // Each pass makes a fresh folder, so the XML and binary cases never share a file.
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "XML");
        TempFolder folder;
        std::string path = folder / "Velmora.app";
        writeFile(path + "/Contents/Info.plist", richPropertyList(binary));
        auto bundle = Bundle::bundleWithURL(URL::fileURLWithPath(path));
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->bundleURL().path(), path);
        EXPECT_EQ(bundle->bundleIdentifier(), "app.velmora.Velmora");
        const Value* version = bundle->objectForInfoDictionaryKey("CFBundleVersion");
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(*version->string(), "1.2.3");
        const auto& info = bundle->infoDictionary();
        // The literal is written as std::int64_t to pick that alternative of InfoValue.
        EXPECT_EQ(info.at("Count"), Value(std::int64_t{42}));
        EXPECT_EQ(info.at("Ratio"), Value(0.5));
        EXPECT_EQ(info.at("Enabled"), Value(true));
        EXPECT_EQ(info.at("Blob"), Value(Value::Data{1, 2}));
        EXPECT_EQ(info.at("List"),
                  Value(Value::Array{Value(std::string("wav")), Value(std::int64_t{7})}));
        EXPECT_EQ(info.at("Inner"), Value(Value::Dictionary{{"Key", Value(std::string("value"))}}));
        EXPECT_EQ(bundle->objectForInfoDictionaryKey("Missing"), nullptr);
        // executableURL is formed from CFBundleExecutable as Contents/MacOS/<executable> under the
        // bundle path.
        ASSERT_TRUE(bundle->executableURL());
        EXPECT_EQ(bundle->executableURL()->path(), path + "/Contents/MacOS/Velmora");
    }
}

// Every case still yields a bundle. The identifier and executable are present only where the info
// holds them as acceptable text. refusal is what PropertyList::read says of the bytes, and it is
// none where the list reads.
TEST(Bundle, UnusableInfoGivesNoValues) {
    struct Case {
        const char* name;
        std::string infoPlist; // empty: no file
        bool identifier;
        bool executable;
        bool namedPipe = false; // Info.plist is a named pipe that nobody writes
        PropertyList::Refusal refusal = PropertyList::Refusal::none; // of the file's bytes
    };
    // ../../sh would lead out of Contents/MacOS and .. names its parent, so both leave no
    // executable. An integer identifier leaves only the executable.
    const std::vector<Case> cases = {
        {"no Info.plist", "", false, false},
        {"not a property list", "garbage", false, false, false, PropertyList::Refusal::notAList},
        {"top level is an array",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>",
         false, false, false, PropertyList::Refusal::notAList},
        {"executable leaves the bundle",
         support::propertyList({{"CFBundleIdentifier", "a.b"}, {"CFBundleExecutable", "../../sh"}},
                               false),
         true, false},
        {"executable is a dot-dot", support::propertyList({{"CFBundleExecutable", ".."}}, true),
         false, false},
        {"identifier is no text",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<integer>3</integer><key>CFBundleExecutable</key><string>x</string></dict></plist>",
         false, true},
        {"Info.plist is a named pipe", "", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        if (!c.infoPlist.empty()) {
            // The reader's own verdict on the bytes is checked first, so a bundle result cannot
            // hide a change in the reader.
            EXPECT_EQ(PropertyList::read(c.infoPlist).refusal, c.refusal);
            writeFile(folder / "Contents/Info.plist", c.infoPlist);
        }
        // A named pipe with no writer would block an ordinary open for reading, and the bundle
        // read must not wait on it.
        std::optional<support::NamedPipe> pipe;
        if (c.namedPipe) {
            pipe.emplace(folder / "Contents/Info.plist");
        }
        // The read runs on another thread, so a stall shows up as a timeout instead of freezing
        // the test.
        auto reading = std::async(std::launch::async, [&] {
            return Bundle::bundleWithURL(URL::fileURLWithPath(folder.path()));
        });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "reading the bundle stalls";
            // After a stall is reported, release is called until the read completes, so that get
            // below can return. Without a pipe there is nothing to release.
            while (pipe &&
                   reading.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                pipe->release();
            }
        }
        auto bundle = reading.get();
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->bundleIdentifier().has_value(), c.identifier);
        EXPECT_EQ(bundle->executableURL().has_value(), c.executable);
    }
}

// In both encodings and both container kinds, 64 levels read and 65 are refused with depth. Tens
// of thousands of levels, and open XML containers that are never closed, must also end with the
// depth refusal.
TEST(Bundle, InfoNestedDeeperThanSixtyFourLevelsIsUnreadable) {
    struct Case {
        std::size_t levels;
        bool binary;
        bool dictionaries; // else lists
        bool open;         // an XML list without its closing tags
        PropertyList::Refusal refusal;
    };
    // Short names keep the table aligned; read means the list was accepted.
    constexpr auto read = PropertyList::Refusal::none;
    constexpr auto depth = PropertyList::Refusal::depth;
    const std::vector<Case> cases = {
        {64, false, false, false, read},      {64, true, false, false, read},
        {64, false, true, false, read},       {64, true, true, false, read},
        {65, false, false, false, depth},     {65, true, false, false, depth},
        {65, false, true, false, depth},      {65, true, true, false, depth},
        {50'000, false, false, false, depth}, {50'000, true, false, false, depth},
        {50'000, false, true, false, depth},  {50'000, true, true, false, depth},
        {200'000, false, false, true, depth}, {80'000, false, true, true, depth},
        {200'000, true, false, false, depth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.levels << (c.binary ? " binary" : " XML")
                                          << (c.dictionaries ? " dictionaries" : " lists"));
        std::string bytes = support::nestedPropertyList({{"CFBundleIdentifier", "a.b"}}, c.levels,
                                                        c.binary, c.open, c.dictionaries);
        // Generated inputs must stay within two million bytes, which keeps even the deepest cases
        // bounded.
        ASSERT_LE(bytes.size(), 2'000'000u);
        auto outcome = PropertyList::read(bytes);
        EXPECT_EQ(outcome.refusal, c.refusal);
        // A dictionary is present exactly when nothing refused the list.
        EXPECT_EQ(outcome.dictionary.has_value(), c.refusal == read);
        if (outcome.dictionary) {
            EXPECT_EQ(*outcome.dictionary->at("CFBundleIdentifier").string(), "a.b");
        }
    }
}

// A missing path, a regular file and a URL that is not a file URL each give no bundle.
TEST(Bundle, NeedsAnExistingFolder) {
    TempFolder folder;
    writeFile(folder / "file", "x");
    EXPECT_FALSE(Bundle::bundleWithURL(URL::fileURLWithPath(folder / "missing")));
    EXPECT_FALSE(Bundle::bundleWithURL(URL::fileURLWithPath(folder / "file")));
    EXPECT_FALSE(Bundle::bundleWithURL(*URL::fromString("https://example.com/x.app")));
}

// Outside any bundle, the main bundle is the folder holding the executable, found through
// /proc/self/exe, and its info dictionary is empty.
TEST(Bundle, MainBundleOfAPlainProgramIsItsFolder) {
    std::string executable = readSymbolicLink("/proc/self/exe").value();
    // rfind drops the file name, so /build/tests/AppKitTests gives /build/tests.
    EXPECT_EQ(Bundle::mainBundle().bundleURL().path(), executable.substr(0, executable.rfind('/')));
    EXPECT_TRUE(Bundle::mainBundle().infoDictionary().empty());
}

// This binary is copied to Contents/MacOS/Probe inside a .service bundle and run with only the
// probe variable set. The child must see the bundle as its main bundle and take the default port
// name from CFBundleName.
TEST(Bundle, MainBundleOfABundleProgramIsTheBundle) {
    TempFolder folder;
    std::string bundle = folder / "Velmora Quick Conversion.service";
    writeFile(bundle + "/Contents/Info.plist",
              support::propertyList({{"CFBundleName", "Velmora Quick Conversion"}}, true));
    std::string program = bundle + "/Contents/MacOS/Probe";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::copy_file(readSymbolicLink("/proc/self/exe").value(), program);
    std::string output = folder / "probe.txt";

    std::string variable = "APPKIT_MAIN_BUNDLE_PROBE=" + output;
    char* argv[] = {program.data(), nullptr};
    // envp holds only the probe variable, so the child starts with no other environment.
    char* envp[] = {variable.data(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // execve returns only on failure, and 127 then marks a start that failed, distinct from the
    // probe's 0.
    if (pid == 0) {
        ::execve(program.c_str(), argv, envp);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The probe leaves through _Exit(0), so any other status means it failed or never reached the
    // probe.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream stream(output);
    std::string seen{std::istreambuf_iterator<char>(stream), {}};
    // The file holds the bundle path, a newline and the port name, with no trailing newline.
    EXPECT_EQ(seen, bundle + "\nVelmora Quick Conversion");
}

} // namespace
