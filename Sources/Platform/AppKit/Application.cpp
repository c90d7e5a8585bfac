#include "Platform/AppKit/Application.h"

#include <cstdio>

#include <cstdlib>

#include <glib.h>

namespace appkit {

Application& Application::sharedApplication() {
    static Application application;
    return application;
}

bool Application::setActivationPolicy(ActivationPolicy) {
    return true;
}

void Application::setServicesProvider(std::shared_ptr<ServicesProvider> provider) {
    Services::registerProvider(std::move(provider), Services::defaultPortName());
}

void Application::run() {
    GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

// Ends at once: a launch completion may still run on another thread, and static
// destructors must not run under it.
void Application::terminate() {
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace appkit
