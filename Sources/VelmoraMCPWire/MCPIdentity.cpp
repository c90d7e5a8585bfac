#include "VelmoraMCPWire/MCPIdentity.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "CMCPIdentity/CMCPIdentity.h"
#include "Platform/Common/DigestFile.h"
#include "Platform/Common/UniqueFD.h"
#include "VelmoraMCPWire/WireFailure.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t requirementBufferSize = 8192;

[[noreturn]] void throwErrno() {
    throw std::system_error(errno, std::generic_category());
}

fs::path homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return fs::path(home);
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir && found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    // No usable entry: the root folder, whose Library the socket checks then refuse.
    return fs::path("/");
}

} // namespace

namespace MCPIdentity {

Pair bundledPair(const fs::path& helper) {
    fs::path standard = fs::absolute(helper).lexically_normal();
    std::error_code ignored;
    fs::path resolved = fs::weakly_canonical(standard, ignored);
    if (ignored)
        resolved = standard;
    fs::path helpers = resolved.parent_path();
    fs::path contents = helpers.parent_path();
    fs::path bundle = contents.parent_path();
    if (helpers.filename() != "Helpers" || contents.filename() != "Contents" ||
        bundle.extension() != ".app")
        throw WireFailure::identity();
    return Pair{contents / "MacOS" / "Velmora", resolved};
}

fs::path endpoint() {
    return homeFolder() / "Library/Application Support/Velmora/Automation" / "owner.sock";
}

std::string requirement(const fs::path& owner) {
    std::vector<char> buffer(requirementBufferSize, '\0');
    std::int32_t status =
        vl_mcp_requirement(owner.c_str(), buffer.data(), static_cast<std::int32_t>(buffer.size()));
    if (status != 0)
        throw WireFailure::security(status);
    return std::string(buffer.data());
}

std::string hash(const fs::path& file) {
    // Non-blocking, so a named pipe in the file's place cannot stall the relay.
    platform::UniqueFD fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        throwErrno();
    unsigned char digest[VL_DIGEST_SIZE];
    int failed = vl_digest_regular_file(fd.get(), digest);
    // A file of another kind, or one that changed while it was read, fails as an unreadable
    // one; a digest that cannot be computed has no error number of its own.
    if (failed == VL_DIGEST_NOT_REGULAR)
        failed = EINVAL;
    else if (failed == VL_DIGEST_CHANGED)
        failed = EAGAIN;
    if (failed != 0)
        throw std::system_error(failed > 0 ? failed : ENOMEM, std::generic_category());
    char text[VL_DIGEST_TEXT_SIZE];
    vl_digest_text(digest, text);
    return text;
}

void verify(int fd, const std::string& requirement) {
    std::int32_t status = vl_mcp_verify_peer(fd, requirement.c_str());
    if (status != 0)
        throw WireFailure::security(status);
}

} // namespace MCPIdentity
