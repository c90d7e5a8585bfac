#pragma once

#include "FinderService/FinderCodec.h"
#include "FinderService/FinderLocks.h"
#include "FinderService/FinderRecords.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// One running conversion provider: it holds provider.lock for its whole life, writes the
// heartbeat record, and tells when it should retire. Used from one thread only.
class FinderProviderLifetime {
public:
    // Wall-clock seconds in floating point: a record may carry any finite date.
    using Date = appkit::JSONCoding::Date;

    // The heartbeat record, provider-state.json.
    struct State {
        std::int64_t version = FinderConversion::protocolVersion;
        appkit::UUID instance{};
        std::int32_t pid = 0;
        std::string executableHash{};
        std::string payloadVersion{};
        Date updated{};

        bool operator==(const State&) const = default;
    };

    // Hashes the executable, takes provider.lock below `root` and writes the first heartbeat.
    FinderProviderLifetime(appkit::URL root, appkit::URL executable,
                           std::string payloadVersion = "unknown");
    ~FinderProviderLifetime();
    FinderProviderLifetime(const FinderProviderLifetime&) = delete;
    FinderProviderLifetime& operator=(const FinderProviderLifetime&) = delete;

    const appkit::URL& root() const noexcept { return root_; }
    const appkit::URL& executable() const noexcept { return executable_; }
    const appkit::UUID& instance() const noexcept { return instance_; }
    const std::string& executableHash() const noexcept { return executableHash_; }
    const std::string& payloadVersion() const noexcept { return payloadVersion_; }

    // Rewrites provider-state.json with the current time.
    void heartbeat();

    // True when the executable changed since start, or this instance was asked to retire. It
    // hashes the executable again only when the file's status differs from the one seen at the
    // last hash that matched.
    bool shouldRetire() const;

    // The main application's side: asks a running provider to retire and waits up to 3 s for
    // it to let go of provider.lock. Returns once no provider holds it.
    static void retireIdle(const appkit::URL& root);

private:
    appkit::URL root_;
    appkit::URL executable_;
    appkit::UUID instance_;
    std::string executableHash_;
    std::string payloadVersion_;
    FinderConversion::FileLock lock_; // provider.lock while held
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // The executable's status at the last hash that matched, once old enough to be trusted.
    mutable std::optional<struct stat> matched_;
};

namespace FinderConversion {
template <> struct Codec<FinderProviderLifetime::State> {
    static EncodedJSON encode(const FinderProviderLifetime::State& state);
    static FinderProviderLifetime::State decode(const nlohmann::json& json);
};
} // namespace FinderConversion
