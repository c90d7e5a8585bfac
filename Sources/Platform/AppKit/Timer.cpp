#include "Platform/AppKit/Timer.h"

#include <algorithm>
#include <cmath>

#include <glib.h>

namespace appkit {

Timer::Timer(double interval, Repeats repeats, Block block)
    : interval_(interval), repeats_(repeats), block_(std::move(block)) {}

Timer::~Timer() {
    invalidate();
}

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, Repeats repeats, Block block) {
    std::shared_ptr<Timer> timer(new Timer(interval, repeats, std::move(block)));
    // Like the platform, a non-positive interval counts as the smallest one.
    double milliseconds = std::isfinite(interval) ? std::ceil(interval * 1000.0) : 1.0;
    milliseconds = std::clamp(milliseconds, 1.0, static_cast<double>(G_MAXUINT));
    timer->source_ = g_timeout_source_new(static_cast<guint>(milliseconds));
    // The source owns a strong reference, released when the source goes.
    g_source_set_callback(timer->source_, &Timer::fire, new std::shared_ptr<Timer>(timer),
                          [](gpointer data) { delete static_cast<std::shared_ptr<Timer>*>(data); });
    g_source_attach(timer->source_, g_main_context_default());
    return timer;
}

int Timer::fire(void* data) {
    // Keep the timer alive through its block, even if the block invalidates it.
    std::shared_ptr<Timer> timer = *static_cast<std::shared_ptr<Timer>*>(data);
    if (!timer->isValid()) {
        return G_SOURCE_REMOVE;
    }
    // No exception may unwind through GLib's frames; one from the block has nowhere to report
    // to, and the timer goes on as if the block had returned.
    try {
        timer->block_(*timer);
    } catch (...) {
    }
    if (timer->repeats_ == Repeats::once) {
        timer->invalidate();
    }
    return timer->isValid() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void Timer::invalidate() {
    if (source_ == nullptr) {
        return;
    }
    GSource* source = source_;
    source_ = nullptr;
    // Destroying the source drops the run loop's reference; the caller or a running block still
    // holds one of its own, so this object outlives the call.
    g_source_destroy(source);
    g_source_unref(source);
}

} // namespace appkit
