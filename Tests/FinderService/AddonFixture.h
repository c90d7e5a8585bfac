#pragma once

// The conversion add-on installed as the main application installs it, with the real
// VelmoraFinderService as its executable and the stand-in main application bound to it, below
// a temporary HOME, on a private session bus; and the processes the tests start against it.

#include "FinderService/FinderFiles.h"
#include "FinderService/FinderIntegrity.h"
#include "Platform/AppKit/Bookmark.h"
#include "Platform/AppKit/Services.h"
#include "Tests/Support/ChildProcess.h"
#include "Tests/Support/Eventually.h"
#include "Tests/Support/Files.h"
#include "Tests/Support/ProcessMemory.h"
#include "Tests/Support/TempFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace support::finder_service {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

inline const std::string serviceProgram = VELMORAFINDERSERVICE_PROGRAM;
inline const std::string standInProgram = VELMORASTANDIN_PROGRAM;

using support::eventually;
using support::peakResidentKiB;
using support::readFile;

// A child process started by a test, killed and reaped if the test did not wait for it.
class Process : public support::ChildProcess {
public:
    // Standard input is /dev/null, standard output `stdoutFD` (or /dev/null), standard error
    // `stderrPath` (or /dev/null).
    explicit Process(const std::vector<std::string>& arguments, const std::string& stderrPath = "",
                     int stdoutFD = -1)
        : ChildProcess({.arguments = arguments,
                        .input = support::Stream::null(),
                        .output = stdoutFD >= 0 ? support::Stream::descriptor(stdoutFD)
                                                : support::Stream::null(),
                        .error = stderrPath.empty() ? support::Stream::null()
                                                    : support::Stream::file(stderrPath),
                        .ending = support::Ending::kill}) {}
};

// A session bus of the test's own, so that bus names never meet another test's. Its socket is
// `socket`, inside the test's temporary folder: the daemon is killed and never removes it.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& socket) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                 "--nopidfile", "--print-address=1",
                                                 "--address=unix:path=" + socket},
                        socket + ".log", ends[1]);
        ::close(ends[1]);
        char byte;
        for (;;) {
            ssize_t got = ::read(ends[0], &byte, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got != 1 || byte == '\n') {
                break;
            }
            address_ += byte;
        }
        ::close(ends[0]);
        if (address_.empty()) {
            ADD_FAILURE() << "the private session bus did not start: "
                          << support::readFile(socket + ".log");
        }
    }

    const std::string& address() const { return address_; }

    // Kills the daemon, which closes every connection to the bus.
    void stop() {
        if (daemon_) {
            ::kill(daemon_->pid(), SIGKILL);
            EXPECT_TRUE(daemon_->wait(10s).has_value()) << "the session bus did not end";
        }
    }

private:
    std::optional<Process> daemon_;
    std::string address_;
};

// A Services caller on the private bus.
class ServicesClient {
public:
    struct Reply {
        bool failed = true;
        std::string message;
    };

    explicit ServicesClient(const std::string& address) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr) {
            ADD_FAILURE() << "cannot connect to the private bus: " << error->message;
            g_error_free(error);
        }
    }
    ~ServicesClient() {
        if (connection_ != nullptr) {
            g_object_unref(connection_);
        }
    }
    ServicesClient(const ServicesClient&) = delete;
    ServicesClient& operator=(const ServicesClient&) = delete;

    bool hasOwner(const std::string& busName) const {
        GVariant* result = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", busName.c_str()), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (result == nullptr) {
            return false;
        }
        gboolean owned = FALSE;
        g_variant_get(result, "(b)", &owned);
        g_variant_unref(result);
        return owned != FALSE;
    }

    // The connections that own `busName` or wait in its queue, the owner first.
    std::size_t owners(const std::string& busName) const {
        GVariant* result = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ListQueuedOwners", g_variant_new("(s)", busName.c_str()), G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (result == nullptr) {
            return 0; // nobody owns the name
        }
        GVariant* list = g_variant_get_child_value(result, 0);
        std::size_t count = g_variant_n_children(list);
        g_variant_unref(list);
        g_variant_unref(result);
        return count;
    }

    // Convert on the provider that owns the bus name of `portName`; safe from any thread.
    Reply convert(const std::string& portName, const std::vector<std::string>& urls,
                  const std::vector<std::string>& paths, const std::string& userData) const {
        GError* error = nullptr;
        GVariant* result = g_dbus_connection_call_sync(
            connection_, appkit::Services::busName(portName).c_str(), appkit::Services::objectPath,
            appkit::Services::interfaceName, appkit::Services::methodName,
            g_variant_new("(@as@ass)", texts(urls), texts(paths), userData.c_str()),
            G_VARIANT_TYPE("(bs)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
        if (result == nullptr) {
            Reply reply{true, std::string("no reply: ") + error->message};
            g_error_free(error);
            return reply;
        }
        gboolean failed = FALSE;
        const gchar* message = nullptr;
        g_variant_get(result, "(b&s)", &failed, &message);
        Reply reply{failed != FALSE, message};
        g_variant_unref(result);
        return reply;
    }

    // Convert without waiting: the call is marked as wanting no reply, for a caller that
    // expects to lose the bus meanwhile.
    void post(const std::string& portName, const std::vector<std::string>& urls,
              const std::string& userData) const {
        g_dbus_connection_call(connection_, appkit::Services::busName(portName).c_str(),
                               appkit::Services::objectPath, appkit::Services::interfaceName,
                               appkit::Services::methodName,
                               g_variant_new("(@as@ass)", texts(urls), texts({}), userData.c_str()),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

private:
    static GVariant* texts(const std::vector<std::string>& list) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const std::string& text : list) {
            g_variant_builder_add(&builder, "s", text.c_str());
        }
        return g_variant_builder_end(&builder);
    }

    GDBusConnection* connection_ = nullptr;
};

// A temporary HOME with the add-on in Library/Services, the stand-in main application bundle
// and the receipt in a verification state folder, on a private bus.
class AddonFixture : public ::testing::Test {
public:
    static constexpr const char* addonPortName = "Velmora Quick Conversion";

    void SetUp() override {
        ASSERT_FALSE(bus.address().empty());
        remember("HOME", temp / "home");
        remember("DBUS_SESSION_BUS_ADDRESS", bus.address());
        fs::create_directories(temp / "home");
        state = temp / "state";
        addon = FinderConversion::servicesRoot()
                    .appendingPathComponent(FinderConversion::serviceName)
                    .path();
        app = temp / "Applications/Velmora.app";
        installApplication("Velmora");
        installAddon();
        writeReceipt();
        for (const char* name : {"a.wav", "b.flac"}) {
            support::writeFile(temp / std::string("music/") + name, "RIFF");
            music.push_back(temp / std::string("music/") + name);
        }
    }

    void TearDown() override {
        // Stand-ins that the provider launched end when their root goes; those still running
        // from this bundle are ended here so that none outlives the test.
        endStandIns();
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

    // Ends the stand-ins still running from the current bundle, also from one since replaced
    // (their image then reads "... (deleted)"), and waits until they are gone, so that the next
    // delivery finds no running copy.
    void endStandIns() {
        const std::string executable = app + "/Contents/MacOS/Velmora";
        for (const json& line : inboxEvents("start")) {
            std::string image = "/proc/" + std::to_string(line.value("pid", 0)) + "/exe";
            auto running = [&] {
                std::error_code error;
                return fs::read_symlink(image, error).string().rfind(executable, 0) == 0;
            };
            if (running()) {
                ::kill(line.value("pid", 0), SIGKILL);
                EXPECT_TRUE(eventually([&] { return !running(); })) << image;
            }
        }
    }

    // The main application bundle; `executable` is what its Info.plist names for launches.
    void installApplication(const std::string& executable) {
        support::writeFile(
            app + "/Contents/Info.plist",
            support::propertyList({{"CFBundleIdentifier", FinderConversion::bundleID},
                                   {"CFBundleExecutable", executable}},
                                  false));
        if (!fs::exists(app + "/Contents/MacOS/Velmora")) {
            fs::create_directories(app + "/Contents/MacOS");
            fs::copy_file(standInProgram, app + "/Contents/MacOS/Velmora");
        }
        support::writeFile(app + "/Contents/Resources/FinderAddon/protocol.json",
                           R"({"version":1})");
    }

    void installAddon() {
        support::writeFile(
            addon + "/Contents/Info.plist",
            support::propertyList({{"CFBundleIdentifier", "app.velmora.QuickConversion"},
                                   {"CFBundleExecutable", "VelmoraFinderService"},
                                   {"CFBundleName", addonPortName},
                                   {"CFBundleVersion", "7"}},
                                  false));
        support::writeFile(addon + "/Contents/Resources/services.json",
                           R"({"formats":["wav","mp3","aac","flac","ogg"]})");
        fs::create_directories(addon + "/Contents/MacOS");
        fs::copy_file(serviceProgram, executable(), fs::copy_options::overwrite_existing);
    }

    std::string executable() const { return addon + "/Contents/MacOS/VelmoraFinderService"; }

    // receipt.json as the main application writes it after installing the add-on.
    void writeReceipt(bool filesOnly = false, std::int64_t version = 1) {
        appkit::URL appURL = appkit::URL::fileURLWithPath(app);
        FinderConversion::Receipt receipt;
        receipt.version = version;
        receipt.payloadVersion = "7";
        receipt.appBookmark = appkit::Bookmark::create(appURL);
        receipt.appBundleID = FinderConversion::bundleID;
        receipt.appPath = appURL;
        for (const auto& [key, value] :
             FinderConversion::inventory(appkit::URL::fileURLWithPath(addon))) {
            if (!filesOnly || key.back() != '/') {
                receipt.files[key] = value;
            }
        }
        FinderConversion::prepare(appkit::URL::fileURLWithPath(state));
        FinderConversion::write(receipt, appkit::URL::fileURLWithPath(state + "/receipt.json"));
    }

    // The stand-in's behaviour (see StandInInbox.cpp).
    void configureInbox(const json& options) {
        support::writeFile(app + "/Contents/Resources/standin-inbox.json", options.dump());
    }

    std::vector<json> inboxLog() const {
        std::vector<json> lines;
        std::ifstream file(state + "/standin-inbox.log");
        for (std::string line; std::getline(file, line);) {
            lines.push_back(json::parse(line, nullptr, false));
        }
        return lines;
    }

    std::vector<json> inboxEvents(const std::string& event) const {
        std::vector<json> found;
        for (const json& line : inboxLog()) {
            if (line.is_object() && line.value("event", "") == event) {
                found.push_back(line);
            }
        }
        return found;
    }

    std::vector<std::string> filesIn(const std::string& folder) const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(state + "/" + folder, error)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    struct Outcome {
        std::optional<int> status;
        std::string standardError;
    };

    // Runs the add-on's executable with `arguments` to its end.
    Outcome run(const std::vector<std::string>& arguments,
                std::chrono::milliseconds timeout = 30s) {
        std::vector<std::string> argv{executable()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string errors = temp / ("stderr-" + std::to_string(++runs));
        Process process(argv, errors);
        Outcome outcome{process.wait(timeout), ""};
        outcome.standardError = readFile(errors);
        return outcome;
    }

    Outcome selfTest(const std::vector<std::string>& files, const std::string& format = "wav") {
        std::vector<std::string> arguments{"--verify-provider", state, format};
        arguments.insert(arguments.end(), files.begin(), files.end());
        return run(arguments);
    }

    // A live-test provider on the state folder, serving under `serviceName` once it is up.
    std::unique_ptr<Process> startLive(const std::string& serviceName,
                                       const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{executable(), "--verify-live-provider", state, serviceName};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto process = std::make_unique<Process>(argv, temp / "live-stderr");
        ServicesClient client(bus.address());
        EXPECT_TRUE(eventually([&] {
            return client.hasOwner(appkit::Services::busName(serviceName)) ||
                   process->wait(0ms).has_value();
        })) << "the live provider did not come up";
        return process;
    }

    // The programs the test starts from now on run under libfaketime: their wall clock follows
    // stepWallClock, while their monotonic clock and the times of files stay real.
    void fakeWallClock() {
        ASSERT_TRUE(fs::exists(LIBFAKETIME_LIBRARY)) << "libfaketime is missing";
        stepWallClock("+0");
        remember("LD_PRELOAD", LIBFAKETIME_LIBRARY);
        remember("FAKETIME_TIMESTAMP_FILE", temp / "faketime");
        remember("FAKETIME_NO_CACHE", "1");
        remember("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        remember("NO_FAKE_STAT", "1");
        remember("ASAN_OPTIONS", support::preloadingSanitizerOptions());
    }

    // The programs the test starts from now on preload `library`.
    void preload(const std::string& library) {
        remember("LD_PRELOAD", library);
        remember("ASAN_OPTIONS", support::preloadingSanitizerOptions());
    }

    // In the programs the test starts from now on, the first open of `path` is preceded by a
    // rename that exchanges it with `with`, as if another process made it just then: the
    // preloaded `library` is the SwapOnOpen fixture.
    void swapOnFirstOpen(const std::string& library, const std::string& path,
                         const std::string& with) {
        remember("VELMORA_SWAP_PATH", path);
        remember("VELMORA_SWAP_WITH", with);
        preload(library);
    }

    // Sets the faked wall clock `offset` ("+0", "-1h") from the real one, in one rename.
    void stepWallClock(const std::string& offset) {
        support::writeFile(temp / "faketime.new", offset + "\n");
        fs::rename(temp / "faketime.new", temp / "faketime");
    }

    support::TempFolder temp;
    PrivateBus bus{temp / "bus"};
    std::string state, addon, app;
    std::vector<std::string> music;

private:
    void remember(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    int runs = 0;
};

} // namespace support::finder_service
