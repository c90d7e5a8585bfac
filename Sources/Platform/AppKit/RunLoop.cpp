#include "Platform/AppKit/RunLoop.h"

#include <algorithm>
#include <memory>

#include <glib.h>

namespace appkit {

RunLoop& RunLoop::current() {
    return main();
}

RunLoop& RunLoop::main() {
    static RunLoop loop;
    return loop;
}

void RunLoop::runUntil(Date date) {
    using namespace std::chrono;
    GMainContext* context = g_main_context_default();
    for (;;) {
        auto remaining = ceil<milliseconds>(date - steady_clock::now());
        if (remaining.count() <= 0) {
            return;
        }
        // A far date is reached in passes of at most an hour, within GLib's time-out range.
        remaining = std::min(remaining, milliseconds(hours(1)));
        // A private wake-up source, so that the blocking iteration returns at the date even
        // when nothing else happens.
        bool due = false;
        GSource* wake = g_timeout_source_new(static_cast<guint>(remaining.count()));
        g_source_set_callback(
            wake,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &due, nullptr);
        g_source_attach(wake, context);
        // Removed however the run ends: the source points into this frame.
        std::unique_ptr<GSource, void (*)(GSource*)> removal(wake, [](GSource* source) {
            g_source_destroy(source);
            g_source_unref(source);
        });
        while (!due) {
            g_main_context_iteration(context, TRUE);
        }
    }
}

} // namespace appkit
