#pragma once

#include <optional>
#include <string>

namespace appkit {

// True when `path` names a regular file (symbolic links followed) that the current user may
// execute, judged with the effective user and group ids.
bool isExecutableFile(const std::string& path);

// The target of the symbolic link at `path`, or none when it is no link or cannot be read.
std::optional<std::string> readSymbolicLink(const std::string& path);

} // namespace appkit
