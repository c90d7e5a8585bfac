// Figures of the real VelmoraFinderService, on the add-on fixture of its tests: the wall time
// of one self-test delivery with a stand-in that acknowledges at once, the CPU use of an idle
// provider over 5 s with the disk flushes of its ticks, and the answer time and peak memory of
// a Services call with a million entries, a delivery while 20 programs run from bundles
// with a large Info.plist each, and the self-test, the idle provider and the delivery with
// lists that fill the property-list reader's budgets by sharing. Prints the figures against
// their goals; asserts nothing about them.

#include "FinderService/FinderProviderLifetime.h"
#include "Tests/FinderService/AddonFixture.h"
#include "Tests/Support/PropertyLists.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>

#include <dbus/dbus.h>

namespace {

using namespace support::finder_service;

// Nanoseconds on the CPU of the process's live threads, from the scheduler.
double cpuSeconds(pid_t pid) {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream stat(task.path() / "schedstat");
        long long nanoseconds = 0;
        if (stat >> nanoseconds)
            total += static_cast<double>(nanoseconds) / 1e9;
    }
    return total;
}

// The calls that flush a file to the disk that the process makes over `span`, as strace sees
// them; none when strace is missing or may not trace the process.
std::optional<int> diskFlushes(pid_t pid, std::chrono::seconds span, const fs::path& log) {
    const std::string strace = "/usr/bin/strace";
    if (!fs::exists(strace)) {
        return std::nullopt;
    }
    support::ChildProcess tracer(
        {.arguments = {strace, "-qq", "-f", "-o", log.string(), "-e",
                       "trace=fsync,fdatasync,sync,syncfs,sync_file_range,msync", "-p",
                       std::to_string(pid)},
         .input = support::Stream::null(),
         .output = support::Stream::null(),
         .error = support::Stream::null()});
    std::this_thread::sleep_for(span);
    if (tracer.wait(0ms).has_value()) {
        return std::nullopt; // it could not attach
    }
    ::kill(tracer.pid(), SIGTERM); // strace detaches and ends
    tracer.waitOrKill();
    std::ifstream lines(log);
    const std::regex call(R"(^\d+ +\w+\()");
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += std::regex_search(line, call) ? 1 : 0;
    }
    return count;
}

// A Services caller that builds its call with libdbus, which writes each text straight into
// the message: a list built as a value per element would cost the caller more than the
// provider spends on the call.
class WireClient {
public:
    explicit WireClient(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ != nullptr && !dbus_bus_register(connection_, &error)) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
            connection_ = nullptr;
        }
        if (connection_ == nullptr) {
            ADD_FAILURE() << "cannot connect to the private bus: " << error.message;
        }
        dbus_error_free(&error);
    }
    ~WireClient() {
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    ServicesClient::Reply convert(const std::string& portName, const std::vector<std::string>& urls,
                                  const std::string& userData) const {
        ServicesClient::Reply reply{true, "no connection"};
        if (connection_ == nullptr) {
            return reply;
        }
        DBusMessage* call = dbus_message_new_method_call(
            appkit::Services::busName(portName).c_str(), appkit::Services::objectPath,
            appkit::Services::interfaceName, appkit::Services::methodName);
        DBusMessageIter arguments;
        DBusMessageIter list;
        dbus_message_iter_init_append(call, &arguments);
        dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "s", &list);
        for (const std::string& url : urls) {
            const char* text = url.c_str();
            dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &text);
        }
        dbus_message_iter_close_container(&arguments, &list);
        dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "s", &list);
        dbus_message_iter_close_container(&arguments, &list);
        const char* data = userData.c_str();
        dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &data);
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* answer =
            dbus_connection_send_with_reply_and_block(connection_, call, 30000, &error);
        dbus_message_unref(call);
        dbus_bool_t failed = TRUE;
        const char* message = nullptr;
        if (answer == nullptr) {
            reply.message = std::string("no reply: ") + error.message;
        } else if (dbus_message_get_args(answer, &error, DBUS_TYPE_BOOLEAN, &failed,
                                         DBUS_TYPE_STRING, &message, DBUS_TYPE_INVALID)) {
            reply = {failed != FALSE, message};
        } else {
            reply.message = std::string("unexpected reply: ") + error.message;
        }
        if (answer != nullptr) {
            dbus_message_unref(answer);
        }
        dbus_error_free(&error);
        return reply;
    }

private:
    DBusConnection* connection_ = nullptr;
};

class FinderServiceBench : public AddonFixture {
protected:
    // The median wall time of three deliveries that each launch the stand-in afresh.
    double medianDelivery(ServicesClient& client, const std::string& serviceName,
                          const std::string& url) {
        std::vector<double> seconds;
        for (int run = 0; run < 3; ++run) {
            auto start = std::chrono::steady_clock::now();
            ServicesClient::Reply reply = client.convert(serviceName, {url}, {}, "wav");
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            EXPECT_FALSE(reply.failed) << reply.message;
            endStandIns();
        }
        std::sort(seconds.begin(), seconds.end());
        return seconds[1];
    }
};

TEST_F(FinderServiceBench, SelfTestDelivery) {
    std::vector<double> seconds;
    for (int run = 0; run < 10; ++run) {
        auto start = std::chrono::steady_clock::now();
        Outcome outcome = selfTest({music[0]});
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_EQ(outcome.status, 0) << outcome.standardError;
        // Each run launches the application afresh: the lingering stand-in goes first.
        for (const json& start : inboxEvents("start")) {
            pid_t pid = start["pid"].get<pid_t>();
            ::kill(pid, SIGTERM);
            eventually([pid] { return ::kill(pid, 0) != 0; });
        }
        fs::remove(state + "/packaged-inbox.json");
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("self-test delivery, whole process: median %.1f ms, best %.1f ms, worst %.1f ms "
                "(%zu runs)\n",
                seconds[seconds.size() / 2] * 1000, seconds.front() * 1000, seconds.back() * 1000,
                seconds.size());
}

TEST_F(FinderServiceBench, IdleProvider) {
    auto provider = startLive("Velmora Idle Provider");
    // The add-on was installed a moment ago: the provider hashes its executable at every tick
    // until the file's status is a few seconds old, and then only when the status changes.
    std::this_thread::sleep_for(5s);
    double before = cpuSeconds(provider->pid());
    std::this_thread::sleep_for(5s);
    double used = cpuSeconds(provider->pid()) - before;
    std::optional<int> flushes = diskFlushes(provider->pid(), 2s, temp / "flushes.strace");
    std::string flushText = flushes ? std::to_string(*flushes) + " disk flushes in the next 2 s"
                                    : "disk flushes not measured (strace cannot trace it)";
    std::printf("idle provider: %.3f CPU seconds in 5 s, %.2f%% of one core (%ld cores), %s "
                "(goal: at most 0.5%% of one core, no disk flush in an idle tick)\n",
                used, used / 5 * 100, ::sysconf(_SC_NPROCESSORS_ONLN), flushText.c_str());
}

TEST_F(FinderServiceBench, MillionEntryCall) {
    const std::string serviceName = "Velmora Million Entries";
    auto provider = startLive(serviceName);
    WireClient client(bus.address());
    // 1,000,000 texts of 24 bytes each.
    std::vector<std::string> urls;
    urls.reserve(1'000'000);
    char text[32];
    for (int index = 0; index < 1'000'000; ++index) {
        std::snprintf(text, sizeof text, "file:///music/%06d.wav", index);
        urls.emplace_back(text);
    }
    double before = peakResidentKiB(provider->pid()) / 1024.0;
    auto start = std::chrono::steady_clock::now();
    ServicesClient::Reply reply = client.convert(serviceName, urls, "wav");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(reply.failed);
    std::printf("call with 1,000,000 entries: answered in %.2f s, provider peak %.1f MiB (%.1f MiB "
                "before the call), reply \"%s\" (goal: within 2 s, peak at most 160 MiB)\n",
                seconds, peakResidentKiB(provider->pid()) / 1024.0, before, reply.message.c_str());
}

TEST_F(FinderServiceBench, DeliveryWhileTwentyLargeBundlesRun) {
    const std::string serviceName = "Velmora Running Programs";
    auto provider = startLive(serviceName);
    ServicesClient client(bus.address());
    const std::string url = appkit::URL::fileURLWithPath(music[0]).absoluteString();
    // The median wall time of deliveries that each launch the stand-in afresh.
    auto deliveries = [&] { return medianDelivery(client, serviceName, url); };
    double plain = deliveries();
    double plainPeak = peakResidentKiB(provider->pid()) / 1024.0;

    // 20 bundle folders, none the bound application's, that declare its identifier, so that the
    // scan must read each list: hard links of one list and of one sleeping program.
    const fs::path folder = temp / "Running";
    const std::string list = support::hostile::flatXML(
        {{"CFBundleIdentifier", FinderConversion::bundleID}, {"CFBundleExecutable", "Run"}},
        1'960'000);
    support::writeFile(folder / "Info.plist", list);
    fs::copy_file("/bin/sleep", folder / "sleep");
    std::vector<std::unique_ptr<Process>> programs;
    for (int index = 0; index < 20; ++index) {
        const fs::path bundle = folder / ("Program " + std::to_string(index) + ".app");
        fs::create_directories(bundle / "Contents/MacOS");
        fs::create_hard_link(folder / "Info.plist", bundle / "Contents/Info.plist");
        fs::create_hard_link(folder / "sleep", bundle / "Contents/MacOS/Run");
        programs.push_back(std::make_unique<Process>(
            std::vector<std::string>{bundle / "Contents/MacOS/Run", "600"}));
    }
    double loaded = deliveries();
    std::printf("delivery while 20 programs run from bundles with a %zu-byte Info.plist each: "
                "median %.2f s, a plain one %.2f s; provider peak %.1f MiB (%.1f MiB after the "
                "plain ones) (goal: within 1 s of a plain one, peak at most 64 MiB)\n",
                list.size(), loaded, plain, peakResidentKiB(provider->pid()) / 1024.0, plainPeak);
}

// Lists that fill the reader's budgets by sharing: 4,000,000 bytes of texts or data, or
// 333,333 values, with the entries given.
std::vector<std::pair<const char*, std::string>>
budgetLists(const std::map<std::string, std::string>& entries) {
    using support::BinaryList;
    namespace hostile = support::hostile;
    auto object = [](std::string bytes) {
        return [bytes](BinaryList& list) { return list.add(bytes); };
    };
    auto thousandKeys = [](BinaryList& list) {
        std::size_t value = list.add(std::string{0x10, 0x01});
        std::vector<std::pair<std::size_t, std::size_t>> keys;
        for (int index = 0; index < 1'000; ++index) {
            keys.emplace_back(list.ascii("k" + std::to_string(1'000 + index)), value);
        }
        return list.dictionary(keys);
    };
    return {
        {"a 32-byte text referred to 124,990 times",
         hostile::shared(object(BinaryList::marker(0x50, 32) + std::string(32, 't')), 124'990,
                         entries)},
        {"32 bytes of data referred to 124,990 times",
         hostile::shared(object(BinaryList::marker(0x40, 32) + std::string(32, 'd')), 124'990,
                         entries)},
        {"a 5-unit UTF-16 text referred to 332,990 times",
         hostile::shared(
             [](BinaryList& list) {
                 return list.utf16({'V', 'e', 'l', 'm', 'o'});
             },
             332'990, entries)},
        {"a dictionary of 1,000 keys referred to 166 times",
         hostile::shared(thousandKeys, 166, entries)},
    };
}

TEST_F(FinderServiceBench, ListsThatFillTheBudgetsBySharing) {
    // The median wall time and the highest peak of three self-tests.
    auto selfTests = [&] {
        std::vector<double> seconds;
        long peak = 0;
        for (int run = 0; run < 3; ++run) {
            auto start = std::chrono::steady_clock::now();
            Process process({executable(), "--verify-provider", state, "wav", music[0]});
            std::optional<int> status = process.wait(30s);
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            EXPECT_EQ(status, 0);
            peak = std::max(peak, process.peakResidentKiB().value_or(0));
            endStandIns();
            fs::remove(state + "/packaged-inbox.json");
        }
        std::sort(seconds.begin(), seconds.end());
        return std::make_pair(seconds[1], static_cast<double>(peak) / 1024);
    };
    auto [plain, plainPeak] = selfTests();
    std::printf("self-test with a plain list as the bound application's: median %.2f s, peak "
                "%.1f MiB\n",
                plain, plainPeak);
    for (const auto& [name, list] : budgetLists({{"CFBundleIdentifier", FinderConversion::bundleID},
                                                 {"CFBundleExecutable", "Velmora"}})) {
        support::writeFile(app + "/Contents/Info.plist", list);
        auto [seconds, peak] = selfTests();
        std::printf("self-test with %s as the bound application's list (%zu bytes): median %.2f s, "
                    "peak %.1f MiB (goal: within 0.5 s of a plain one, peak at most 64 MiB)\n",
                    name, list.size(), seconds, peak);
    }
    installApplication("Velmora");

    auto idle = [&](const std::string& serviceName) {
        auto provider = startLive(serviceName);
        std::this_thread::sleep_for(2s);
        double resident = static_cast<double>(support::residentKiB(provider->pid())) / 1024;
        FinderProviderLifetime::retireIdle(appkit::URL::fileURLWithPath(state));
        provider->waitOrKill(5s);
        return resident;
    };
    std::printf("idle provider with a plain list as its own: %.1f MiB resident\n",
                idle("Velmora Idle Plain"));
    int index = 0;
    for (const auto& [name, list] :
         budgetLists({{"CFBundleIdentifier", "app.velmora.QuickConversion"},
                      {"CFBundleExecutable", "VelmoraFinderService"},
                      {"CFBundleName", addonPortName}})) {
        support::writeFile(addon + "/Contents/Info.plist", list);
        writeReceipt();
        std::printf("idle provider with %s as its own list: %.1f MiB resident (goal: at most "
                    "48 MiB)\n",
                    name, idle("Velmora Idle Shared " + std::to_string(++index)));
    }
    installAddon();
    writeReceipt();

    const std::string serviceName = "Velmora Shared Lists";
    auto provider = startLive(serviceName);
    ServicesClient client(bus.address());
    const std::string url = appkit::URL::fileURLWithPath(music[0]).absoluteString();
    // The median wall time of deliveries that each launch the stand-in afresh.
    auto deliveries = [&] { return medianDelivery(client, serviceName, url); };
    double plainDelivery = deliveries();
    index = 0;
    for (const auto& [name, list] : budgetLists(
             {{"CFBundleIdentifier", FinderConversion::bundleID}, {"CFBundleExecutable", "Run"}})) {
        // 20 bundle folders, none the bound application's, that declare its identifier.
        const fs::path folder = temp / ("Shared " + std::to_string(++index));
        support::writeFile(folder / "Info.plist", list);
        fs::copy_file("/bin/sleep", folder / "sleep");
        std::vector<std::unique_ptr<Process>> programs;
        for (int program = 0; program < 20; ++program) {
            const fs::path bundle = folder / ("Program " + std::to_string(program) + ".app");
            fs::create_directories(bundle / "Contents/MacOS");
            fs::create_hard_link(folder / "Info.plist", bundle / "Contents/Info.plist");
            fs::create_hard_link(folder / "sleep", bundle / "Contents/MacOS/Run");
            programs.push_back(std::make_unique<Process>(
                std::vector<std::string>{bundle / "Contents/MacOS/Run", "600"}));
        }
        std::printf("delivery while 20 programs run from bundles with %s as their list: median "
                    "%.2f s, a plain one %.2f s (goal: within 0.5 s of a plain one)\n",
                    name, deliveries(), plainDelivery);
    }
}

} // namespace
