#pragma once

#include <string_view>

namespace mcp {

// Standard error for lines whose writer must never stall. A client may capture standard error
// and read it late, or never; so a line is written at once, in the calling thread, or dropped
// whole. Nothing waits for room and nothing is queued for later, so a line that standard error
// can take is out before the call returns, the last lines before the process ends included.
//
// The descriptor's open file description is never changed (it may be shared with the client,
// or with standard output): a pipe, FIFO or terminal is written through a non-blocking
// description of its own, a socket with a non-blocking send that raises no signal, and a
// regular file with a plain write, since a description of its own would have its own offset.
//
// A long line that is only partly taken keeps its rest (one line at most), which goes out
// before the next line; while the rest still finds no room, new lines are dropped.
class StandardError {
public:
    // Writes one line, line feed included, as far as standard error takes it without waiting.
    static void write(std::string_view line) noexcept;
    // One more attempt at the rest of a partly written line, just before the process ends.
    static void flush() noexcept;
};

} // namespace mcp
