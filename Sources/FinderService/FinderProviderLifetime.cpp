/*
 * Keeps one conversion provider's claim on the state root. The constructor records the
 * executable's status and hash, takes provider.lock without waiting and writes the first
 * provider-state.json. The provider then keeps calling heartbeat and polling shouldRetire, which
 * compares the executable with its state at start and looks for its own instance id in
 * provider-retire.json. retireIdle runs on the application's side: it returns at once when the
 * lock is free; otherwise it writes the running provider's id to provider-retire.json and polls
 * the lock until it is let go.
 */
#include "FinderService/FinderProviderLifetime.h"

#include "FinderService/FinderFiles.h"
#include "FinderService/FinderIntegrity.h"
#include "Platform/AppKit/JSONCoding.h"
#include "Platform/Common/FileStatus.h"

#include <ctime>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using appkit::URL;
using FinderConversion::FileLock;
using nlohmann::json;
namespace coding = appkit::JSONCoding;

namespace {

// A heartbeat 3 s old or older counts as unresponsive. retireIdle then waits up to 3 s, trying the
// lock every 50 ms.
constexpr auto freshness = std::chrono::duration<double>(3.0);
constexpr auto retireWait = std::chrono::duration<double>(3.0);
constexpr auto retirePoll = std::chrono::microseconds(50'000);

// The status to trust for the content just hashed, as stat gave it at `seen`: none until it
// has settled.
std::optional<struct stat> trusted(const struct stat& info, std::time_t seen) {
    if (vl_file_status_settled(&info, seen)) {
        return info;
    }
    return std::nullopt;
}

} // namespace

namespace FinderConversion {

EncodedJSON
Codec<FinderProviderLifetime::State>::encode(const FinderProviderLifetime::State& state) {
    EncodedJSON object = EncodedJSON::object();
    object["version"] = state.version;
    object["instance"] = state.instance.uuidString();
    object["pid"] = state.pid;
    object["executableHash"] = state.executableHash;
    object["payloadVersion"] = state.payloadVersion;
    object["updated"] = coding::encodedDate(state.updated);
    return object;
}

FinderProviderLifetime::State Codec<FinderProviderLifetime::State>::decode(const json& object) {
    FinderProviderLifetime::State state;
    state.version = coding::integer(coding::required(object, "version"), "version");
    state.instance = coding::uuid(coding::required(object, "instance"), "instance");
    std::int64_t pid = coding::integer(coding::required(object, "pid"), "pid");
    // The pid must fit in int32, so 2147483648 throws wrongKind("pid") rather than wrapping.
    if (pid < std::numeric_limits<std::int32_t>::min() ||
        pid > std::numeric_limits<std::int32_t>::max()) {
        throw coding::wrongKind("pid");
    }
    state.pid = static_cast<std::int32_t>(pid);
    state.executableHash =
        coding::text(coding::required(object, "executableHash"), "executableHash");
    state.payloadVersion =
        coding::text(coding::required(object, "payloadVersion"), "payloadVersion");
    state.updated = coding::date(coding::required(object, "updated"), "updated");
    return state;
}

} // namespace FinderConversion

FinderProviderLifetime::FinderProviderLifetime(URL root, URL executable, std::string payloadVersion)
    : root_(std::move(root)), executable_(std::move(executable)),
      payloadVersion_(std::move(payloadVersion)) {
    // The status comes before the hash, so that a write during the hash shows as a change.
    std::time_t seen = std::time(nullptr);
    struct stat info {};
    // hash runs even when stat failed, so a missing executable fails with hash's read error. The
    // message below covers one that appeared between the two calls.
    bool found = ::stat(executable_.path().c_str(), &info) == 0;
    executableHash_ = FinderConversion::hash(executable_);
    if (!found) {
        throw FinderConversion::failure("The conversion executable is unavailable.");
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    // Left empty while the status has not settled, which makes the next shouldRetire hash again.
    matched_ = trusted(info, seen);
    FinderConversion::prepare(root_);
    // OnExec::close keeps this descriptor, and with it the lock, out of programs this process
    // executes.
    FileLock lock(root_.appendingPathComponent("provider.lock"), FileLock::OnExec::close);
    if (!lock.opened() || !lock.tryLock()) {
        throw FinderConversion::failure(
            "Another conversion provider is still running. Retry after it finishes.");
    }
    lock_ = std::move(lock);
    // A failed first heartbeat throws; lock_ then unlocks and closes as the member goes.
    heartbeat();
}

FinderProviderLifetime::~FinderProviderLifetime() = default;

void FinderProviderLifetime::heartbeat() {
    State state{FinderConversion::protocolVersion,
                instance_,
                static_cast<std::int32_t>(::getpid()),
                executableHash_,
                payloadVersion_,
                std::chrono::system_clock::now()};
    // Rewritten five times a second and read only for its age: atomic, but not flushed.
    FinderConversion::write(state, root_.appendingPathComponent("provider-state.json"),
                            FinderConversion::Flush::none);
}

bool FinderProviderLifetime::shouldRetire() const {
    std::time_t seen = std::time(nullptr);
    struct stat info {};
    if (::stat(executable_.path().c_str(), &info) != 0) {
        return true;
    }
    // A different device or inode means the path now names another file, so no hash is needed.
    if (info.st_dev != device_ || info.st_ino != inode_) {
        return true;
    }
    // The same status means the same content. It comes before the hash, so that a write during
    // the hash shows as a change next time.
    if (!matched_ || !vl_same_file_status(&*matched_, &info)) {
        try {
            if (FinderConversion::hash(executable_) != executableHash_) {
                return true;
            }
        } catch (...) {
            return true;
        }
        // Only a matching hash refreshes the trusted status.
        matched_ = trusted(info, seen);
    }
    // A missing or undecodable retire record means no request, and an id other than this
    // instance's is ignored.
    try {
        return FinderConversion::read<appkit::UUID>(
                   root_.appendingPathComponent("provider-retire.json")) == instance_;
    } catch (...) {
        return false;
    }
}

void FinderProviderLifetime::retireIdle(const URL& root) {
    FinderConversion::prepare(root);
    FileLock lock(root.appendingPathComponent("provider.lock"), FileLock::OnExec::stayOpen);
    if (!lock.opened()) {
        throw FinderConversion::failure("The conversion provider lock cannot be opened.");
    }
    // A free lock means no provider is running, and the lock is released again as `lock` goes at
    // return.
    if (lock.tryLock()) {
        return;
    }
    auto state = FinderConversion::read<State>(root.appendingPathComponent("provider-state.json"));
    // In floating point: a far-past date is old and a far-future one young, never an overflow.
    std::chrono::duration<double> age = std::chrono::system_clock::now() - state.updated;
    // A version mismatch is refused just as a stale heartbeat is: one updated 5 s ago has an age
    // of 5 s, which is at least 3 s, so it is refused.
    if (state.version != FinderConversion::protocolVersion || age >= freshness) {
        throw FinderConversion::failure(
            "The conversion provider is not responding. The existing add-on was preserved.");
    }
    // The request names the heartbeat's instance, so another provider started later ignores it.
    // Unlike the heartbeat, it is flushed.
    FinderConversion::write(state.instance, root.appendingPathComponent("provider-retire.json"));
    auto deadline = std::chrono::steady_clock::now() + retireWait;
    for (;;) {
        if (lock.tryLock()) {
            return;
        }
        // The deadline is checked after the sleep and before the next try, so the last 50 ms pause
        // ends in failure without another tryLock.
        std::this_thread::sleep_for(retirePoll);
        if (std::chrono::steady_clock::now() >= deadline) {
            throw FinderConversion::failure("The conversion provider has not finished retiring. "
                                            "Retry; the existing add-on was preserved.");
        }
    }
}
