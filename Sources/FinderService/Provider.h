#pragma once

#include "FinderService/FinderProviderLifetime.h"
#include "FinderService/FinderRecords.h"
#include "Platform/AppKit/Pasteboard.h"
#include "Platform/AppKit/RunningApplication.h"
#include "Platform/AppKit/Services.h"
#include "Platform/AppKit/Timer.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The Services provider of the conversion add-on. It owns the process's provider lifetime,
// beats the heartbeat every 0.2 s and ends the application when idle and due to retire, and
// answers each Services call with one delivery into the inbox. Everything runs on the main
// thread except the completion of an application launch, which only clears `launchInFlight_`
// and writes into the inbox.
class Provider : public appkit::ServicesProvider, public std::enable_shared_from_this<Provider> {
public:
    // How the program runs: both verification modes verify; only the self-test has a delivery
    // of its own, so only it has work left once its session bus is gone.
    enum class Mode { normal, selfTest, liveTest };

    // Builds the lifetime (provider.lock, first heartbeat) and schedules the retirement timer;
    // fails with the lifetime's error, and then no provider exists.
    static std::shared_ptr<Provider> create(const appkit::URL& root = FinderConversion::stateRoot(),
                                            Mode mode = Mode::normal);
    ~Provider() override;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // The Services entry: never throws; a failure's text goes to `*error` when given.
    void convert(appkit::Pasteboard& pasteboard, const std::string& userData,
                 std::optional<std::string>* error) override;

    const appkit::URL& root() const noexcept { return root_; }
    bool verification() const noexcept { return mode_ != Mode::normal; }
    const FinderProviderLifetime& lifetime() const noexcept { return *lifetime_; }

    // The seconds that "--verify-hold-callback" asks a delivery to hold: the next argument read
    // whole by strtod rules in the POSIX locale, with no leading white space, within (0, 3].
    static std::optional<double> holdSeconds(const std::vector<std::string>& arguments);

    // Whether protocol.json bytes are an object of integers whose "version" is the protocol's.
    static bool protocolMatches(const FinderConversion::Data& bytes);

    // One input per file, in order, with a bookmark when one can be made. More than 16 files
    // are refused with the request's refusal before any input is made.
    static std::vector<FinderConversion::Input> inputs(const std::vector<appkit::URL>& files);

    // The selected files: the pasteboard's file URLs when it holds a URL item, else the path list
    // when every path in it is absolute. A URL text over 12,288 bytes or a path over 4,096 bytes
    // names no file and is refused, a URL text before any item is parsed. More than 16 files get
    // the request's refusal as soon as they are known: no URL text past the 17th file URL is
    // parsed, and no file URL is made of a longer path list.
    static std::vector<appkit::URL> selectedFiles(const appkit::Pasteboard& pasteboard);

private:
    Provider(appkit::URL root, Mode mode);

    void deliver(appkit::Pasteboard& pasteboard, const std::string& userData);
    void retirementTick();
    void launchCompleted(const appkit::URL& application, const appkit::UUID& id,
                         std::optional<appkit::RunningApplication> running,
                         std::optional<appkit::Error> error);

    // Throws unless the bundle at `application` is the main application the receipt names.
    static void checkApplication(const appkit::URL& application,
                                 const FinderConversion::Receipt& receipt);
    bool sameCopyRunning(const appkit::URL& application, const std::string& bundleID) const;
    void launch(const appkit::URL& application, const appkit::UUID& id);
    void awaitAcknowledgement(const appkit::UUID& id);

    const appkit::URL root_;
    const Mode mode_;
    std::atomic<bool> launchInFlight_{false};
    bool busy_ = false;
    std::unique_ptr<FinderProviderLifetime> lifetime_;
    std::shared_ptr<appkit::Timer> retirement_;
};
