/*
 * Checks code-signing identity on both ends of a local owner socket, and opens that socket.
 * vl_mcp_requirement reads the designated requirement text of an executable on disk.
 * vl_mcp_verify_peer checks a connected peer's user and running code against such a text.
 * vl_mcp_connect runs its checks in a fixed order: the folder through private_parent, then the
 * socket node, then the address, then the descriptor through setup.
 */
#include "CMCPIdentity/CMCPIdentity.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/CodeSigning/CodeSigning.h"

enum {
    folder_path_capacity = 1024,
    socket_path_cap = 103, /* what every platform's sun_path holds with its zero byte */
    connect_wait_ms = 2000
};

int32_t vl_mcp_requirement(const char* path, char* buffer, int32_t size) {
    vl_cs_code* code = NULL;
    vl_cs_status status = vl_cs_static_code_create_with_path(path, VL_CS_FLAGS_DEFAULT, &code);
    if (status != VL_CS_OK)
        return status;
    /* A failed strict check leaves status non-zero, so every later step is skipped, but the three
       releases at the end still run. */
    status = vl_cs_static_code_check_validity(code, VL_CS_FLAGS_STRICT_VALIDATE, NULL);
    vl_cs_requirement* requirement = NULL;
    if (status == VL_CS_OK)
        status = vl_cs_code_copy_designated_requirement(code, VL_CS_FLAGS_DEFAULT, &requirement);
    char* text = NULL;
    if (status == VL_CS_OK)
        status = vl_cs_requirement_copy_string(requirement, VL_CS_FLAGS_DEFAULT, &text);
    if (status == VL_CS_OK) {
        size_t length = strlen(text);
        /* The text and its zero byte must fit, so a 10-byte text needs a size of at least 11. A
           null buffer or a size of 0 or less also gives -1. */
        if (buffer && size > 0 && length < (size_t)size)
            memcpy(buffer, text, length + 1);
        else
            status = -1;
    }
    vl_cs_string_release(text);
    vl_cs_requirement_release(requirement);
    vl_cs_code_release(code);
    return status;
}

int32_t vl_mcp_verify_peer(int fd, const char* requirement) {
    vl_cs_peer_token token;
    if (vl_cs_peer_token_read(fd, &token) != 0)
        return -1;
    /* A peer under another user is refused before its code is looked at, and the token is released
       on this path too. */
    if (token.uid != getuid()) {
        vl_cs_peer_token_release(&token);
        return -1;
    }
    vl_cs_code* code = NULL;
    vl_cs_status status = vl_cs_code_copy_guest_with_token(&token, VL_CS_FLAGS_DEFAULT, &code);
    vl_cs_peer_token_release(&token);
    if (status != VL_CS_OK)
        return status;
    vl_cs_requirement* parsed = NULL;
    /* The requirement text is parsed on every call. A parse failure returns that status and skips
       the validity check. */
    status = vl_cs_requirement_create_with_string(requirement, VL_CS_FLAGS_DEFAULT, &parsed);
    if (status == VL_CS_OK)
        status = vl_cs_code_check_validity(code, VL_CS_FLAGS_STRICT_VALIDATE, parsed);
    vl_cs_requirement_release(parsed);
    vl_cs_code_release(code);
    return status;
}

/* The socket's own folder must be a real folder of ours that nobody else may enter. */
static int private_parent(const char* path) {
    size_t length = strlen(path);
    /* A path of 1024 bytes or more cannot fit the local copy with its zero byte, so it is refused. */
    if (length > folder_path_capacity - 1)
        return -1;
    char folder[folder_path_capacity];
    memcpy(folder, path, length + 1);
    char* cut = strrchr(folder, '/');
    /* Cutting at the last slash leaves the folder. A path with no slash has no folder and is
       refused, and "/sock" leaves an empty folder path that lstat rejects. */
    if (!cut)
        return -1;
    *cut = '\0';
    struct stat status;
    if (lstat(folder, &status) != 0)
        return -1;
    /* lstat does not follow a final link, so a link to a folder fails S_ISDIR. The permission bits
       must be exactly 0700, so 0750 or 0500 also fail. */
    if (!S_ISDIR(status.st_mode) || status.st_uid != getuid() || (status.st_mode & 0777) != 0700)
        return -1;
    return 0;
}

static int address(const char* path, struct sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t length = strlen(path);
    /* A 103-byte path plus its zero byte fills 104 bytes of sun_path, and the memset leaves the
       rest zero. */
    if (length > socket_path_cap)
        return -1;
    memcpy(addr->sun_path, path, length + 1);
    return 0;
}

/* Takes socket()'s result directly, so a failed socket call passes -1 through with no close. A
   later fcntl failure closes the descriptor, so the caller gets either -1 or a ready descriptor. */
static int setup(int fd) {
    if (fd < 0)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int vl_mcp_connect(const char* path) {
    if (!path || private_parent(path) != 0)
        return -1;
    struct stat status;
    if (lstat(path, &status) != 0)
        return -1;
    /* The node must itself be a socket (lstat reports a link as a link), owned by this user, with
       mode exactly 0600. */
    if (!S_ISSOCK(status.st_mode) || status.st_uid != getuid() || (status.st_mode & 0777) != 0600)
        return -1;
    struct sockaddr_un addr;
    if (address(path, &addr) != 0)
        return -1;
    /* Close-on-exec from the start, so a program spawned meanwhile never inherits it. */
    int fd = setup(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd < 0)
        return -1;
    if (connect(fd, (const struct sockaddr*)&addr, sizeof addr) == 0)
        return fd;
    if (errno == EINPROGRESS) {
        struct pollfd entry = {.fd = fd, .events = POLLOUT, .revents = 0};
        /* The non-blocking connect may report EINPROGRESS. A poll timeout (0) or error (-1) falls
           through to close, and readiness alone is not enough: SO_ERROR must also be 0. */
        if (poll(&entry, 1, connect_wait_ms) >= 1) {
            int pending = 0;
            socklen_t length = sizeof pending;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0)
                return fd;
        }
    }
    close(fd);
    return -1;
}
