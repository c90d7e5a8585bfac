#include "FinderService/Provider.h"

#include "FinderService/FinderCodec.h"
#include "FinderService/FinderFiles.h"
#include "FinderService/FinderIntegrity.h"
#include "FinderService/FinderLocks.h"
#include "Platform/AppKit/Application.h"
#include "Platform/AppKit/Bookmark.h"
#include "Platform/AppKit/Bundle.h"
#include "Platform/AppKit/FileManager.h"
#include "Platform/AppKit/FileSystem.h"
#include "Platform/AppKit/ProcessInfo.h"
#include "Platform/AppKit/RunLoop.h"
#include "Platform/AppKit/Workspace.h"
#include "Platform/Common/LocaleFreeNumber.h"
#include "Platform/Common/UTF8.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>

namespace {

using FinderConversion::failure;
using FinderConversion::recordName;

const std::string finishingText =
    "The conversion add-on is finishing an update. Retry in a moment.";
const std::string repairText = "The installed add-on needs repair from Velmora Settings.";
const std::string linkedAppText =
    "The linked Velmora is missing or incompatible. Open the intended "
    "Velmora and update the add-on in Settings.";
const std::string chooseLocalText = "Choose local audio files in Finder.";
const std::string notConfirmedText =
    "The request was queued but Velmora has not confirmed it. Open "
    "the linked app and check its queue before retrying.";
const std::string differentCopyText =
    "macOS opened a different copy. The conversion was not delivered.";
const std::string launchFailedPrefix = "Velmora could not launch: ";

constexpr double retirementInterval = 0.2;
constexpr std::chrono::milliseconds acknowledgementStep{50};
constexpr std::chrono::seconds acknowledgementWait{8};
constexpr double longestHold = 3.0;
// No file has a longer path, and no URL of one a longer text, each byte of its path escaped.
constexpr std::size_t longestPath = 4096;
constexpr std::size_t longestURLText = 3 * longestPath;

// Waits run on the monotonic clock: a step of the wall clock never stretches or cuts one.
appkit::Date later(double seconds) {
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<appkit::Date::duration>(
                                                  std::chrono::duration<double>(seconds));
}

// The text of whatever a delivery threw.
std::string describe(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const appkit::Error& error) {
        // All of it: the application's refusal may hold U+0000, where what() stops.
        return error.description();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "The conversion failed.";
    }
}

// Clears the busy flag however the delivery ends.
class BusyScope {
public:
    explicit BusyScope(bool& busy) : busy_(busy) { busy_ = true; }
    ~BusyScope() { busy_ = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& busy_;
};

} // namespace

std::shared_ptr<Provider> Provider::create(const appkit::URL& root, Mode mode) {
    std::shared_ptr<Provider> provider(new Provider(root, mode));
    std::weak_ptr<Provider> weak = provider;
    provider->retirement_ = appkit::Timer::scheduledTimer(
        retirementInterval, appkit::Timer::Repeats::repeating, [weak](appkit::Timer&) {
            if (std::shared_ptr<Provider> alive = weak.lock()) {
                alive->retirementTick();
            }
        });
    return provider;
}

Provider::Provider(appkit::URL root, Mode mode) : root_(std::move(root)), mode_(mode) {
    std::vector<std::string> arguments = appkit::ProcessInfo::processInfo().arguments();
    if (arguments.empty() || arguments.front().empty()) {
        throw failure("The conversion executable is unavailable.");
    }
    appkit::URL executable = appkit::URL::fileURLWithPath(arguments.front()).standardized();
    std::string payloadVersion = "unknown";
    const auto* version =
        appkit::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleVersion");
    if (version != nullptr && version->string() != nullptr) {
        payloadVersion = *version->string();
    }
    lifetime_ = std::make_unique<FinderProviderLifetime>(root_, executable, payloadVersion);
}

Provider::~Provider() {
    if (retirement_) {
        retirement_->invalidate();
    }
}

void Provider::retirementTick() {
    try {
        lifetime_->heartbeat();
    } catch (const std::exception&) {
        // A missed heartbeat only makes the provider look unresponsive for a moment.
    }
    // A provider whose session bus is gone can never be called again: it retires as well, so
    // that it does not keep provider.lock from the next one. The self-test still waits for its
    // marker, which needs no bus.
    const bool busGone = mode_ != Mode::selfTest && appkit::Services::connectionClosed();
    if (!busy_ && !launchInFlight_.load() && (busGone || lifetime_->shouldRetire())) {
        appkit::Application::sharedApplication().terminate();
    }
}

void Provider::convert(appkit::Pasteboard& pasteboard, const std::string& userData,
                       std::optional<std::string>* error) {
    std::string text;
    try {
        if (busy_ || lifetime_->shouldRetire()) {
            throw failure(finishingText);
        }
        BusyScope scope(busy_);
        FinderConversion::withLock(root_, [&] { deliver(pasteboard, userData); });
        return;
    } catch (...) {
        text = describe(std::current_exception());
    }
    if (error != nullptr) {
        *error = text;
    }
    if (verification()) {
        try {
            // A path in the text may hold any bytes; the record is JSON text, so UTF-8.
            FinderConversion::write(platform::repairedUTF8(text),
                                    root_.appendingPathComponent("provider-error.json"));
        } catch (const std::exception&) {
            // The error already reached the caller; the record is for inspection only.
        }
    }
}

void Provider::deliver(appkit::Pasteboard& pasteboard, const std::string& userData) {
    auto receipt = FinderConversion::read<FinderConversion::Receipt>(
        root_.appendingPathComponent("receipt.json"));
    if (receipt.version != FinderConversion::protocolVersion ||
        receipt.appBundleID != FinderConversion::bundleID) {
        throw failure(repairText);
    }
    if (!FinderConversion::inventoryMatches(appkit::Bundle::mainBundle().bundleURL(),
                                            receipt.files)) {
        throw failure(repairText);
    }
    appkit::URL application = FinderConversion::boundApp(receipt);
    checkApplication(application, receipt);

    FinderConversion::Request request;
    request.format = userData;
    request.inputs = inputs(selectedFiles(pasteboard));
    FinderConversion::enqueue(request, root_);

    if (verification()) {
        if (std::optional<double> hold =
                holdSeconds(appkit::ProcessInfo::processInfo().arguments())) {
            appkit::RunLoop::current().runUntil(later(*hold));
        }
    }
    if (!sameCopyRunning(application, receipt.appBundleID)) {
        launch(application, request.id);
    }
    awaitAcknowledgement(request.id);
}

void Provider::checkApplication(const appkit::URL& application,
                                const FinderConversion::Receipt& receipt) {
    std::optional<appkit::Bundle> bundle = appkit::Bundle::bundleWithURL(application);
    if (!bundle) {
        throw failure(linkedAppText);
    }
    std::optional<std::string> identifier = bundle->bundleIdentifier();
    if (!identifier || *identifier != receipt.appBundleID) {
        throw failure(linkedAppText);
    }
    if (!appkit::isExecutableFile(
            application.appendingPathComponent("Contents/MacOS/Velmora").path())) {
        throw failure(linkedAppText);
    }
    FinderConversion::Data bytes;
    try {
        bytes = appkit::FileManager::defaultManager().contentsOfRegularFile(
            application.appendingPathComponent("Contents/Resources/FinderAddon/protocol.json")
                .path(),
            FinderConversion::maximumRecordSize);
    } catch (const std::exception&) {
        throw failure(linkedAppText);
    }
    if (!protocolMatches(bytes)) {
        throw failure(linkedAppText);
    }
}

bool Provider::protocolMatches(const FinderConversion::Data& bytes) {
    nlohmann::json document;
    try {
        document = appkit::JSONCoding::parsedJSON(bytes);
    } catch (const std::exception&) {
        return false;
    }
    if (!document.is_object()) {
        return false;
    }
    for (const auto& [key, value] : document.items()) {
        if (!value.is_number_integer()) {
            return false;
        }
    }
    auto version = document.find("version");
    return version != document.end() &&
           version->get<std::int64_t>() == FinderConversion::protocolVersion;
}

std::vector<FinderConversion::Input> Provider::inputs(const std::vector<appkit::URL>& files) {
    // Too many files get the request's refusal whatever they are (the count is tested before
    // locality), so none is looked at: a huge list costs no bookmarks.
    if (files.size() > FinderConversion::maximumInputs) {
        throw failure(FinderConversion::chooseFilesText);
    }
    std::vector<FinderConversion::Input> made;
    for (const appkit::URL& file : files) {
        // Security-scoped access never starts here: there is no sandbox to open.
        FinderConversion::Input input{file};
        try {
            input.bookmark = appkit::Bookmark::create(file);
        } catch (const std::exception&) {
            // The main application can still use the URL alone.
        }
        made.push_back(std::move(input));
    }
    return made;
}

std::vector<appkit::URL> Provider::selectedFiles(const appkit::Pasteboard& pasteboard) {
    // Measured in place before any is parsed, so that a text of any size costs no more than its
    // check.
    bool overlong = false;
    pasteboard.forEachURLText([&](std::string_view text) {
        overlong = text.size() > longestURLText;
        return !overlong;
    });
    if (overlong) {
        throw failure(chooseLocalText);
    }
    // More files than a request may hold get its refusal whatever they are, so the read ends at
    // the first file too many.
    std::optional<std::vector<appkit::URL>> urls = pasteboard.readURLs(
        appkit::Pasteboard::URLItems::fileURLsOnly, FinderConversion::maximumInputs + 1);
    appkit::Pasteboard::PropertyList paths =
        pasteboard.propertyListForType(appkit::filenamesPboardType);
    if (urls) {
        if (urls->size() > FinderConversion::maximumInputs) {
            throw failure(FinderConversion::chooseFilesText);
        }
        return std::move(*urls);
    }
    if (paths && std::all_of(paths->begin(), paths->end(), [](const std::string& path) {
            return !path.empty() && path.front() == '/' && path.size() <= longestPath;
        })) {
        if (paths->size() > FinderConversion::maximumInputs) {
            throw failure(FinderConversion::chooseFilesText);
        }
        std::vector<appkit::URL> files;
        for (const std::string& path : *paths) {
            files.push_back(appkit::URL::fileURLWithPath(path));
        }
        return files;
    }
    throw failure(chooseLocalText);
}

std::optional<double> Provider::holdSeconds(const std::vector<std::string>& arguments) {
    auto found = std::find(arguments.begin(), arguments.end(), "--verify-hold-callback");
    if (found == arguments.end() || std::next(found) == arguments.end()) {
        return std::nullopt;
    }
    const std::string& text = *std::next(found);
    if (text.empty() || std::string_view(" \t\n\v\f\r").find(text.front()) != std::string::npos) {
        return std::nullopt;
    }
    std::size_t consumed = 0;
    std::optional<double> seconds = platform::localeFreeNumber(text, &consumed);
    if (!seconds || consumed != text.size() || !(*seconds > 0 && *seconds <= longestHold)) {
        return std::nullopt;
    }
    return seconds;
}

bool Provider::sameCopyRunning(const appkit::URL& application, const std::string& bundleID) const {
    for (const appkit::RunningApplication& running :
         appkit::RunningApplication::runningApplicationsWithBundleIdentifier(bundleID)) {
        if (running.bundleURL() && FinderConversion::sameFile(*running.bundleURL(), application)) {
            return true;
        }
    }
    return false;
}

void Provider::launch(const appkit::URL& application, const appkit::UUID& id) {
    appkit::Workspace::OpenConfiguration configuration;
    configuration.activates = false;
    configuration.createsNewApplicationInstance = true;
    configuration.arguments = {"--finder-service"};
    if (verification()) {
        configuration.arguments.push_back("--verify-finder-inbox");
        configuration.arguments.push_back(root_.path());
    }
    launchInFlight_.store(true);
    std::shared_ptr<Provider> self = shared_from_this();
    try {
        appkit::Workspace::sharedWorkspace().openApplication(
            application, configuration,
            [self, application, id](std::optional<appkit::RunningApplication> running,
                                    std::optional<appkit::Error> error) {
                self->launchCompleted(application, id, std::move(running), std::move(error));
            });
    } catch (...) {
        // No completion will come, so nothing may keep retirement blocked.
        launchInFlight_.store(false);
        throw;
    }
}

void Provider::launchCompleted(const appkit::URL& application, const appkit::UUID& id,
                               std::optional<appkit::RunningApplication> running,
                               std::optional<appkit::Error> error) {
    launchInFlight_.store(false);
    if (!error) {
        if (running && running->bundleURL() &&
            FinderConversion::sameFile(*running->bundleURL(), application)) {
            return;
        }
        error = failure(differentCopyText);
    }
    FinderConversion::Acknowledgement refusal;
    refusal.id = id;
    refusal.accepted = false;
    // The description names a path, which need not be UTF-8; the record must be.
    refusal.message = platform::repairedUTF8(launchFailedPrefix + error->description());
    appkit::URL rejected = root_.appendingPathComponent("rejected");
    // Each step is tried on its own: the refusal matters even when the move cannot happen.
    try {
        FinderConversion::write(
            refusal,
            FinderConversion::acknowledgements(root_).appendingPathComponent(recordName(id)));
    } catch (const std::exception&) {
    }
    try {
        FinderConversion::prepare(rejected);
    } catch (const std::exception&) {
    }
    try {
        appkit::FileManager::defaultManager().moveItem(
            FinderConversion::requests(root_).appendingPathComponent(recordName(id)),
            rejected.appendingPathComponent(recordName(id)));
    } catch (const std::exception&) {
    }
}

void Provider::awaitAcknowledgement(const appkit::UUID& id) {
    appkit::URL file =
        FinderConversion::acknowledgements(root_).appendingPathComponent(recordName(id));
    appkit::Date deadline = std::chrono::steady_clock::now() + acknowledgementWait;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<FinderConversion::Acknowledgement> answer;
        try {
            answer = FinderConversion::read<FinderConversion::Acknowledgement>(file);
        } catch (const std::exception&) {
            // Not written yet, or not whole yet: look again shortly.
        }
        if (answer) {
            if (answer->accepted) {
                return;
            }
            throw failure(answer->message);
        }
        appkit::RunLoop::current().runUntil(std::chrono::steady_clock::now() + acknowledgementStep);
    }
    throw failure(notConfirmedText);
}
