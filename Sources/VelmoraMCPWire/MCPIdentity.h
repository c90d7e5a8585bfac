#pragma once

// How VelmoraMCP knows its owner, the running main application: where the owner executable
// lies relative to this server executable, where the owner socket lies, the owner's designated
// code requirement, the SHA-256 of an executable file, and the peer test on a connected socket.
//
// Paths are file-system paths (std::filesystem::path), absolute, in place of file URLs.
// No state: every function may run on any thread, concurrently.

#include <cstdint>
#include <filesystem>
#include <string>

namespace MCPIdentity {

// Inside the bundle folder "<Name>.app": the owner is "Contents/MacOS/Velmora", the server lies
// under any name in "Contents/Helpers".
struct Pair {
    std::filesystem::path owner;
    std::filesystem::path helper;
};

// The owner and server executables for the server at `helper`. The path is made absolute,
// standardised ("." and ".." removed) and its symbolic links resolved; the result is `helper`.
// Its folder must be named "Helpers", the next one up "Contents", and the next one must have
// the extension "app" (all exact, case-sensitive), else WireFailure::identity. Nothing has to
// exist: a missing owner shows up later, in requirement().
Pair bundledPair(const std::filesystem::path& helper);

// "<home>/Library/Application Support/Velmora/Automation/owner.sock", where home is $HOME when
// it is set and absolute, else the password entry of the real user id. Creates and tests
// nothing; MCPChannel::connect holds the rules for the folder and the socket.
std::filesystem::path endpoint();

// The designated requirement of the executable at `owner`, after a strict static check, as the
// code-signing layer writes it. WireFailure::security with the status when that fails (-1 when
// the text would not fit in 8,191 bytes).
std::string requirement(const std::filesystem::path& owner);

// The SHA-256 of the whole file as 64 lower-case hex digits, read in 65,536-byte chunks up to
// the size it had when it was opened. Open and read errors are thrown as std::system_error
// with the errno, as are a file that is not a regular one (EINVAL; a folder EISDIR) and one
// that changed while it was read (EAGAIN); the file is closed on every path.
std::string hash(const std::filesystem::path& file);

// Passes when the process behind the connected socket `fd` runs as this user and satisfies
// `requirement`; else WireFailure::security with -1 (another user, unreadable credentials) or
// the code-signing status. MCPChannel::connect runs the same test itself.
void verify(int fd, const std::string& requirement);

} // namespace MCPIdentity
