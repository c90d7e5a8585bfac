#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

namespace appkit {

// The platform's error: a domain, a code and a one-line localized description.
class Error : public std::runtime_error {
public:
    Error(std::string domain, long code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code),
          description_(description) {}

    const std::string& domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }
    // The whole text; what() ends at the first U+0000 that the text may hold.
    const std::string& description() const noexcept { return description_; }

    // An error of the POSIX domain whose description names the call's failure in one line.
    static Error posix(int error, const std::string& context) {
        return Error("NSPOSIXErrorDomain", error, context + ": " + std::strerror(error));
    }

private:
    std::string domain_;
    long code_;
    std::string description_;
};

} // namespace appkit
