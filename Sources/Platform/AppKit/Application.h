#pragma once

#include <memory>

#include "Platform/AppKit/Services.h"

namespace appkit {

// The process's application object over the main run loop.
class Application {
public:
    enum class ActivationPolicy { regular, accessory, prohibited };

    static Application& sharedApplication();

    // Nothing to change: there is no Dock or menu bar to leave out.
    bool setActivationPolicy(ActivationPolicy policy);

    // Makes `provider` reachable under the default port name (Services::defaultPortName()).
    // Throws appkit::Error when there is no session bus (see Services::registerProvider).
    void setServicesProvider(std::shared_ptr<ServicesProvider> provider);

    // Runs the main run loop for good, dispatching timers and Services calls.
    void run();

    // Ends the process with status 0.
    [[noreturn]] void terminate();

private:
    Application() = default;
};

} // namespace appkit
