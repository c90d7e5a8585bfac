#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace mcp {

// The logging front end: one logger with a fixed label. The default handler writes events of
// level info and above to standard error (StandardError: never waits), one line each:
//   <local time %Y-%m-%dT%H:%M:%S%z> <level> <label>: [k=v ...] [<component>] <message>\n
class Logger {
public:
    enum class Level { trace, debug, info, notice, warning, error, critical };
    using Metadata = std::map<std::string, std::string>;
    // Receives the formatted line (line feed included) of every event at info or above.
    using Sink = std::function<void(std::string_view line)>;

    explicit Logger(std::string label);

    const std::string& label() const noexcept { return label_; }

    void log(Level level, std::string_view message, const Metadata& metadata = {},
             std::string_view component = "MCP") const;
    void debug(std::string_view message, const Metadata& metadata = {}) const {
        log(Level::debug, message, metadata);
    }
    void warning(std::string_view message, const Metadata& metadata = {}) const {
        log(Level::warning, message, metadata);
    }
    void error(std::string_view message, const Metadata& metadata = {}) const {
        log(Level::error, message, metadata);
    }

    // The line of one event, with the time already formatted.
    static std::string format(std::string_view time, Level level, std::string_view label,
                              const Metadata& metadata, std::string_view component,
                              std::string_view message);
    static std::string_view word(Level level) noexcept;

    // Replaces the default standard-error sink (tests only); an empty sink restores it.
    void setSink(Sink sink);

private:
    std::string label_;
    mutable std::mutex mutex_;
    Sink sink_;
};

} // namespace mcp
