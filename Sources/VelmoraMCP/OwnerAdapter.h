#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "VelmoraMCPWire/WireJSON.h"

class MCPChannel;

// Carries one tool call to the owner, the running main application, and brings back its answer
// or a failure object in its place. There is one adapter per process; it owns the verified
// identity of the owner and of this program for the life of the process.
//
// It is an actor: the steps up to and including the connect hold `actor_`, so only one call
// at a time computes the identity or connects. Each call then runs its exchange on a thread of
// its own, over a channel that the call owns and closes on every path.
class OwnerAdapter final {
public:
    // Answer time-outs: a media inspection may take long, everything else is quick.
    static constexpr double mediaInspectTimeout = 35.0;
    static constexpr double answerTimeout = 8.0;
    static constexpr double stepTimeout = 2.0;

    OwnerAdapter(std::filesystem::path endpoint, std::filesystem::path owner,
                 std::filesystem::path helper);

    OwnerAdapter(const OwnerAdapter&) = delete;
    OwnerAdapter& operator=(const OwnerAdapter&) = delete;

    // The owner's answer unchanged, or a failure object. Never throws. A stop request on
    // `stop` interrupts the exchange, which then ends as a closed channel.
    WireJSON call(std::string_view name, const WireJSON& arguments, std::stop_token stop = {});

private:
    struct Verified {
        std::string requirement;
        std::string ownerHash;
        std::string helperHash;
    };

    // Shared between one call and its exchange thread.
    struct RequestDispatch {
        std::mutex lock;        // guards attempted
        bool attempted = false; // the hello reply passed; the request is about to go out
    };

    const Verified& verify();
    static WireJSON exchange(MCPChannel& channel, RequestDispatch& dispatch, std::string_view name,
                             const WireJSON& arguments, const Verified& verified);
    static WireJSON failure(std::exception_ptr error, RequestDispatch& dispatch,
                            std::string_view name, const WireJSON& arguments);

    const std::filesystem::path endpoint_;
    const std::filesystem::path owner_;
    const std::filesystem::path helper_;

    std::mutex actor_;
    std::optional<Verified> verified_; // filled once, never cleared
};
