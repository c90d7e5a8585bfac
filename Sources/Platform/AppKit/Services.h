#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/AppKit/Pasteboard.h"

namespace appkit {

// The object that Services calls reach: one method, the Services entry.
class ServicesProvider {
public:
    virtual ~ServicesProvider() = default;

    // Called on the main thread with a private pasteboard holding the caller's selection and
    // the user data of the chosen service item. A failure stores its text in `*error` when
    // `error` is not null; success leaves it alone. The caller is answered with
    // (failed = *error holds a text, message = that text).
    virtual void convert(Pasteboard& pasteboard, const std::string& userData,
                         std::optional<std::string>* error) = 0;
};

// Services over the session bus. Every provider is reached at one object path and interface
// under a bus name made from its port name; calls are dispatched on the main run loop, so one
// may arrive while an earlier call runs the loop itself.
namespace Services {

inline constexpr const char* busNamePrefix = "app.velmora.Services.";
inline constexpr const char* objectPath = "/app/velmora/Services";
inline constexpr const char* interfaceName = "app.velmora.Services";
inline constexpr const char* methodName = "Convert";

// The port name escaped as a bus label: every byte outside A-Z, a-z, 0-9 (and a leading digit)
// becomes "_" and two lower-case hex digits; the empty name is "_".
std::string escapedPortName(const std::string& portName);

// busNamePrefix followed by the escaped port name.
std::string busName(const std::string& portName);

// The main bundle's CFBundleName, else the executable's file name.
std::string defaultPortName();

// Owns the bus name of `portName` for `provider`, replacing an earlier provider of ours under
// that name. A name that another connection owns is queued for: `provider` serves its calls
// from the moment the name passes to us. Throws appkit::Error when there is no session bus or
// the bus refuses the request.
void registerProvider(std::shared_ptr<ServicesProvider> provider, const std::string& portName);

// True once the session bus connection of the registered providers has closed (the bus went
// away): no Services call can reach them any more. False before the first registration.
bool connectionClosed();

} // namespace Services

// Makes `provider` reachable under the service name `name` as well (see
// Services::registerProvider).
void registerServicesProvider(std::shared_ptr<ServicesProvider> provider, const std::string& name);

} // namespace appkit
