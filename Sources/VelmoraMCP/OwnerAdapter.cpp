/*
 * Carries one tool call to the owner over a freshly connected channel and turns every outcome into
 * a JSON value. call validates and connects under the actor lock, then runs exchange on a worker
 * thread while a stop callback can interrupt the channel. exchange does a hello round, marks the
 * dispatch as attempted, then sends the request. Any exception ends in failure, which reads that
 * flag to tell whether a start or cancel may already have acted.
 */
#include "VelmoraMCP/OwnerAdapter.h"

#include <exception>
#include <thread>
#include <utility>

#include "VelmoraMCPWire/MCPChannel.h"
#include "VelmoraMCPWire/MCPContract.h"
#include "VelmoraMCPWire/MCPIdentity.h"
#include "VelmoraMCPWire/WireFailure.h"

namespace {

// True only for a present value holding text equal to expected; a number or a missing field fails.
bool isText(const WireJSON* value, const std::string& expected) {
    return value != nullptr && value->text() != nullptr && *value->text() == expected;
}

// The hello reply must speak our API version, carry an epoch and echo both hashes.
const std::string& checkHelloReply(const WireJSON& reply, const std::string& ownerHash,
                                   const std::string& helperHash) {
    const WireJSON* version = reply["apiVersion"];
    // A missing apiVersion fails here, and so does one whose numeric value differs from
    // MCPContract::apiVersion.
    if (version == nullptr || version->numeric() != static_cast<double>(MCPContract::apiVersion)) {
        throw WireFailure::identity();
    }
    const WireJSON* epoch = reply["ownerEpoch"];
    if (epoch == nullptr || epoch->text() == nullptr) {
        throw WireFailure::identity();
    }
    if (!isText(reply["ownerHash"], ownerHash) || !isText(reply["helperHash"], helperHash)) {
        throw WireFailure::identity();
    }
    // The reference points into reply, so it stays valid only while the caller keeps reply alive,
    // as exchange does.
    return *epoch->text();
}

// Only failures of these two methods can be reported as of unknown outcome.
bool mayHaveActed(std::string_view name) {
    return name == "velmora_jobs_start" || name == "velmora_jobs_cancel";
}

} // namespace

OwnerAdapter::OwnerAdapter(std::filesystem::path endpoint, std::filesystem::path owner,
                           std::filesystem::path helper)
    : endpoint_(std::move(endpoint)), owner_(std::move(owner)), helper_(std::move(helper)) {}

const OwnerAdapter::Verified& OwnerAdapter::verify() {
    // Computed on the first call only, under actor_ held by call(); if a step throws, verified_
    // stays empty and the next call tries again.
    if (!verified_) {
        Verified computed;
        computed.requirement = MCPIdentity::requirement(owner_);
        computed.ownerHash = MCPIdentity::hash(owner_);
        computed.helperHash = MCPIdentity::hash(helper_);
        verified_ = std::move(computed);
    }
    return *verified_;
}

WireJSON OwnerAdapter::call(std::string_view name, const WireJSON& arguments,
                            std::stop_token stop) {
    // Declared outside the try so that failure() can still read whether the request went out.
    RequestDispatch dispatch;
    std::unique_ptr<MCPChannel> channel;
    try {
        Verified verified;
        {
            std::lock_guard actor(actor_);
            // A throw here reaches failure() with attempted still false, so the outcome is
            // reported as none.
            MCPContract::validate(name, arguments);
            // Copied out so the worker reads its own Verified without holding actor_.
            verified = verify();
            channel = MCPChannel::connect(endpoint_, verified.requirement);
        }

        std::optional<WireJSON> answer;
        std::exception_ptr error;
        {
            MCPChannel* shared = channel.get();
            // If stop was already requested, the callback runs at once and the first send throws
            // closed.
            std::stop_callback onCancel(stop, [shared] { shared->interrupt(); });
            // Capturing by reference holds because the block joins the thread before any captured
            // local goes away.
            std::jthread worker([&] {
                try {
                    answer = exchange(*shared, dispatch, name, arguments, verified);
                } catch (...) {
                    error = std::current_exception();
                }
            });
        } // joins the exchange, then drops the callback
        // Closing here and again in the catch is harmless, since a second close() returns at once.
        channel->close();
        if (error) {
            std::rethrow_exception(error);
        }
        // No error means exchange returned, so answer holds a value.
        return std::move(*answer);
    } catch (...) {
        if (channel) {
            channel->close();
        }
        // Every exception, from validation, connect, the exchange or a rethrown worker error,
        // becomes a failure object, so call never throws.
        return failure(std::current_exception(), dispatch, name, arguments);
    }
}

WireJSON OwnerAdapter::exchange(MCPChannel& channel, RequestDispatch& dispatch,
                                std::string_view name, const WireJSON& arguments,
                                const Verified& verified) {
    channel.send(WireJSON::object({{"apiMin", WireJSON(1)},
                                   {"apiMax", WireJSON(1)},
                                   {"helperHash", WireJSON(verified.helperHash)},
                                   {"ownerHash", WireJSON(verified.ownerHash)}}),
                 stepTimeout);
    WireJSON reply = channel.receive(stepTimeout);
    const std::string& epoch = checkHelloReply(reply, verified.ownerHash, verified.helperHash);
    {
        std::lock_guard guard(dispatch.lock);
        // Set after the hello checks pass and before the request is sent, under the lock that
        // failure() also takes.
        dispatch.attempted = true;
    }
    channel.send(WireJSON::object({{"method", WireJSON(name)},
                                   {"arguments", arguments},
                                   {"ownerEpoch", WireJSON(epoch)}}),
                 stepTimeout);
    // Only a media inspection gets 35 seconds for its answer; every other method gets 8.
    return channel.receive(name == "velmora_media_inspect" ? mediaInspectTimeout : answerTimeout);
}

WireJSON OwnerAdapter::failure(std::exception_ptr error, RequestDispatch& dispatch,
                               std::string_view name, const WireJSON& arguments) {
    // Only a WireFailure of kind closed turns this into APP_NOT_RUNNING: a refused connect gives
    // APP_NOT_RUNNING, a bad hello reply keeps COMPANION_INCOMPATIBLE.
    std::string_view code = "COMPANION_INCOMPATIBLE";
    try {
        std::rethrow_exception(error);
    } catch (const WireFailure& failure) {
        if (failure.kind() == WireFailure::Kind::closed) {
            code = "APP_NOT_RUNNING";
        }
    } catch (...) {
    }
    bool attempted;
    {
        std::lock_guard guard(dispatch.lock);
        attempted = dispatch.attempted;
    }
    // Example: a velmora_jobs_start that passed the hello and then timed out awaiting its answer
    // reports unknown; the same time-out on another method, or a start that failed in the hello,
    // reports none.
    bool unknown = attempted && mayHaveActed(name);
    std::optional<std::string> requestKey;
    if (unknown) {
        // The request key is carried only for an unknown outcome, and only when the argument is
        // text.
        if (const WireJSON* key = arguments["requestKey"]; key != nullptr && key->text()) {
            requestKey = *key->text();
        }
    }
    return MCPContract::failure(code, unknown ? "unknown" : "none", std::nullopt, requestKey);
}
