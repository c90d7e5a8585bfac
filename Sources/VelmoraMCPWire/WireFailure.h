#pragma once

#include <cstdint>
#include <exception>

// The error of the wire contract and the relay server. It carries no message text; only
// `security` has a payload, the status of the code-signing call (or -1 from our own checks).
class WireFailure : public std::exception {
public:
    enum class Kind { security, invalid, limit, closed, timeout, identity };

    explicit WireFailure(Kind kind, std::int32_t status = 0) noexcept
        : kind_(kind), status_(kind == Kind::security ? status : 0) {}

    static WireFailure security(std::int32_t status) noexcept {
        return WireFailure(Kind::security, status);
    }
    static WireFailure invalid() noexcept { return WireFailure(Kind::invalid); }
    static WireFailure limit() noexcept { return WireFailure(Kind::limit); }
    static WireFailure closed() noexcept { return WireFailure(Kind::closed); }
    static WireFailure timeout() noexcept { return WireFailure(Kind::timeout); }
    static WireFailure identity() noexcept { return WireFailure(Kind::identity); }

    Kind kind() const noexcept { return kind_; }
    std::int32_t status() const noexcept { return status_; }

    // A fixed one-line name of the case, for the protocol library's internal-error detail.
    const char* what() const noexcept override {
        switch (kind_) {
        case Kind::security:
            return "WireFailure.security";
        case Kind::invalid:
            return "WireFailure.invalid";
        case Kind::limit:
            return "WireFailure.limit";
        case Kind::closed:
            return "WireFailure.closed";
        case Kind::timeout:
            return "WireFailure.timeout";
        case Kind::identity:
            return "WireFailure.identity";
        }
        return "WireFailure";
    }

    friend bool operator==(const WireFailure& a, const WireFailure& b) noexcept {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

private:
    Kind kind_;
    std::int32_t status_;
};
