/*
 * Emits log lines: log drops trace and debug, stamps the local time, builds the line with format
 * and hands it to the sink set by setSink, or else to StandardError::write. The mutex guards only
 * the sink.
 */
#include "Platform/MCPServer/Logger.h"

#include <ctime>

#include "Platform/MCPServer/StandardError.h"

namespace mcp {

namespace {

std::string localTime() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    // localtime_r keeps the conversion thread-local, since log is called from many request
    // threads.
    localtime_r(&now, &parts);
    char text[64];
    // %z appends the UTC offset, such as +0100.
    size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &parts);
    return std::string(text, length);
}

} // namespace

Logger::Logger(std::string label) : label_(std::move(label)) {}

void Logger::log(Level level, std::string_view message, const Metadata& metadata,
                 std::string_view component) const {
    if (level < Level::info) {
        return;
    }
    std::string line = format(localTime(), level, label_, metadata, component, message);
    // The sink is copied under the lock and called outside it, so a slow sink never blocks
    // setSink, and a sink swapped mid-call affects only later lines.
    Sink sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (sink) {
        sink(line);
    } else {
        StandardError::write(line);
    }
}

std::string Logger::format(std::string_view time, Level level, std::string_view label,
                           const Metadata& metadata, std::string_view component,
                           std::string_view message) {
    std::string line;
    line.append(time).append(" ").append(word(level)).append(" ").append(label).append(":");
    // Metadata is a std::map, so pairs print sorted by key: {b=2, a=1} gives " a=1 b=2".
    for (const auto& [key, value] : metadata) {
        line.append(" ").append(key).append("=").append(value);
    }
    // For warning, label "srv", component "MCP" and message "x" the tail is "warning srv: [MCP] x"
    // and a line feed.
    line.append(" [").append(component).append("] ").append(message).append("\n");
    return line;
}

std::string_view Logger::word(Level level) noexcept {
    switch (level) {
    case Level::trace:
        return "trace";
    case Level::debug:
        return "debug";
    case Level::info:
        return "info";
    case Level::notice:
        return "notice";
    case Level::warning:
        return "warning";
    case Level::error:
        return "error";
    case Level::critical:
        return "critical";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

void Logger::setSink(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

} // namespace mcp
