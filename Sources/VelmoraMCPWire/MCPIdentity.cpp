#include "VelmoraMCPWire/MCPIdentity.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "CMCPIdentity/CMCPIdentity.h"
#include "Platform/Common/DigestText.h"
#include "Platform/Common/UniqueFD.h"
#include "VelmoraMCPWire/WireFailure.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t requirementBufferSize = 8192;
constexpr std::size_t chunkSize = 65536;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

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
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::system_error(ENOMEM, std::generic_category());
    std::vector<unsigned char> chunk(chunkSize);
    for (;;) {
        ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throwErrno();
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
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
