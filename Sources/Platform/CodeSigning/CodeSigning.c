#include "Platform/CodeSigning/CodeSigning.h"

#include "Platform/Common/DigestFile.h"
#include "Platform/Common/FileStatus.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Kernels from 6.5 on offer it; older headers lack the name. */
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

enum { digest_size = VL_DIGEST_SIZE };

static const char requirement_prefix[] = "cdhash H\"";

struct vl_cs_code {
    char* path; /* static code: the file; guest code: NULL */
    int fd;     /* guest code: its running image, held open; static code: -1 */
    int hashed;
    unsigned char hash[digest_size];
};

struct vl_cs_requirement {
    unsigned char hash[digest_size];
};

static vl_cs_code* code_new(void) {
    vl_cs_code* code = calloc(1, sizeof *code);
    if (code)
        code->fd = -1;
    return code;
}

/* A regular file with an execute bit; its status as fstat gave it. */
static int executable_status(int fd, struct stat* status) {
    if (fstat(fd, status) != 0 || !S_ISREG(status->st_mode) || (status->st_mode & 0111) == 0)
        return -1;
    return 0;
}

/* A regular file with an execute bit, hashed whole; one that changes meanwhile has no hash. */
static int hash_executable(int fd, unsigned char out[digest_size]) {
    struct stat status;
    if (executable_status(fd, &status) != 0)
        return -1;
    return vl_digest_regular_file(fd, out) == 0 ? 0 : -1;
}

static atomic_ulong image_hashes;

static vl_cs_status ensure_hash(vl_cs_code* code) {
    if (code->hashed)
        return VL_CS_OK;
    int result;
    if (code->path) {
        /* Non-blocking, so a named pipe in its place fails the checks instead of hanging. */
        int fd = open(code->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return VL_CS_ERR_UNSIGNED;
        result = hash_executable(fd, code->hash);
        close(fd);
    } else {
        atomic_fetch_add(&image_hashes, 1);
        result = hash_executable(code->fd, code->hash);
    }
    if (result != 0)
        return VL_CS_ERR_UNSIGNED;
    code->hashed = 1;
    return VL_CS_OK;
}

static vl_cs_status check_against(vl_cs_code* code, const vl_cs_requirement* requirement) {
    if (!code)
        return VL_CS_ERR_UNSIGNED;
    vl_cs_status status = ensure_hash(code);
    if (status != VL_CS_OK)
        return status;
    if (requirement && memcmp(code->hash, requirement->hash, digest_size) != 0)
        return VL_CS_ERR_REQ_FAILED;
    return VL_CS_OK;
}

/* The running image last found to satisfy a requirement, by its file status when it was hashed.
 * The system keeps a running image's validity; this keeps the check from growing with the
 * image. Only a settled status is held, so that the same status means the same content. */
static struct {
    pthread_mutex_t lock;
    int held;
    struct stat status;
    unsigned char hash[digest_size];
} remembered = {.lock = PTHREAD_MUTEX_INITIALIZER};

static int recalled(const struct stat* status, const unsigned char hash[digest_size]) {
    pthread_mutex_lock(&remembered.lock);
    int found = remembered.held && vl_same_file_status(&remembered.status, status) &&
                memcmp(remembered.hash, hash, digest_size) == 0;
    pthread_mutex_unlock(&remembered.lock);
    return found;
}

static void remember(const struct stat* status, const unsigned char hash[digest_size]) {
    pthread_mutex_lock(&remembered.lock);
    remembered.held = 1;
    remembered.status = *status;
    memcpy(remembered.hash, hash, digest_size);
    pthread_mutex_unlock(&remembered.lock);
}

/* The status comes before the hash, so that a write during the hash shows as a change. */
static vl_cs_status check_guest(vl_cs_code* code, const vl_cs_requirement* requirement) {
    time_t seen = time(NULL);
    struct stat status;
    if (executable_status(code->fd, &status) != 0)
        return VL_CS_ERR_UNSIGNED;
    if (recalled(&status, requirement->hash))
        return VL_CS_OK;
    /* A hash the code kept from an earlier check may be of content older than this status. */
    int fresh = !code->hashed;
    vl_cs_status result = check_against(code, requirement);
    if (result == VL_CS_OK && fresh && vl_file_status_settled(&status, seen))
        remember(&status, code->hash);
    return result;
}

unsigned long vl_cs_image_hashes_for_testing(void) {
    return atomic_load(&image_hashes);
}

vl_cs_status vl_cs_static_code_create_with_path(const char* path, uint32_t flags,
                                                vl_cs_code** code) {
    (void)flags;
    *code = NULL;
    struct stat status;
    if (!path || stat(path, &status) != 0)
        return VL_CS_ERR_STATIC_CODE_NOT_FOUND;
    vl_cs_code* made = code_new();
    if (!made)
        return VL_CS_ERR_STATIC_CODE_NOT_FOUND;
    made->path = strdup(path);
    if (!made->path) {
        free(made);
        return VL_CS_ERR_STATIC_CODE_NOT_FOUND;
    }
    *code = made;
    return VL_CS_OK;
}

vl_cs_status vl_cs_static_code_check_validity(vl_cs_code* code, uint32_t flags,
                                              const vl_cs_requirement* requirement) {
    (void)flags;
    return check_against(code, requirement);
}

vl_cs_status vl_cs_code_copy_designated_requirement(vl_cs_code* code, uint32_t flags,
                                                    vl_cs_requirement** requirement) {
    (void)flags;
    *requirement = NULL;
    vl_cs_status status = check_against(code, NULL);
    if (status != VL_CS_OK)
        return status;
    vl_cs_requirement* made = malloc(sizeof *made);
    if (!made)
        return VL_CS_ERR_UNSIGNED;
    memcpy(made->hash, code->hash, digest_size);
    *requirement = made;
    return VL_CS_OK;
}

vl_cs_status vl_cs_requirement_copy_string(const vl_cs_requirement* requirement, uint32_t flags,
                                           char** text) {
    (void)flags;
    *text = NULL;
    if (!requirement)
        return VL_CS_ERR_REQ_INVALID;
    size_t prefix = sizeof requirement_prefix - 1;
    char* made = malloc(prefix + 2 * digest_size + 2);
    if (!made)
        return VL_CS_ERR_REQ_INVALID;
    memcpy(made, requirement_prefix, prefix);
    vl_digest_text(requirement->hash, made + prefix);
    memcpy(made + prefix + 2 * digest_size, "\"", 2);
    *text = made;
    return VL_CS_OK;
}

static int is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

vl_cs_status vl_cs_requirement_create_with_string(const char* text, uint32_t flags,
                                                  vl_cs_requirement** requirement) {
    (void)flags;
    *requirement = NULL;
    if (!text)
        return VL_CS_ERR_REQ_INVALID;
    while (is_blank(*text))
        ++text;
    size_t prefix = sizeof requirement_prefix - 1;
    if (strncmp(text, requirement_prefix, prefix) != 0)
        return VL_CS_ERR_REQ_INVALID;
    text += prefix;
    unsigned char hash[digest_size];
    if (!vl_digest_from_text(text, hash))
        return VL_CS_ERR_REQ_INVALID;
    text += 2 * digest_size;
    if (*text++ != '"')
        return VL_CS_ERR_REQ_INVALID;
    while (is_blank(*text))
        ++text;
    if (*text != '\0')
        return VL_CS_ERR_REQ_INVALID;
    vl_cs_requirement* made = malloc(sizeof *made);
    if (!made)
        return VL_CS_ERR_REQ_INVALID;
    memcpy(made->hash, hash, digest_size);
    *requirement = made;
    return VL_CS_OK;
}

int vl_cs_peer_token_read(int fd, vl_cs_peer_token* token) {
    token->pid = 0;
    token->uid = (uid_t)-1;
    token->gid = (gid_t)-1;
    token->pidfd = -1;
    token->gone = 0;
    struct ucred credentials;
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return -1;
    token->pid = credentials.pid;
    token->uid = credentials.uid;
    token->gid = credentials.gid;
    int pidfd = -1;
    length = sizeof pidfd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
        /* A kernel that knows pidfds but has none for the peer: its process has ended. */
        if (errno != ENOPROTOOPT)
            token->gone = 1;
    } else if (length == sizeof pidfd && pidfd >= 0) {
        token->pidfd = pidfd;
    } else {
        if (pidfd >= 0)
            close(pidfd);
        token->gone = 1;
    }
    return 0;
}

void vl_cs_peer_token_release(vl_cs_peer_token* token) {
    if (token && token->pidfd >= 0) {
        close(token->pidfd);
        token->pidfd = -1;
    }
}

vl_cs_status vl_cs_code_copy_guest_with_token(const vl_cs_peer_token* token, uint32_t flags,
                                              vl_cs_code** code) {
    (void)flags;
    *code = NULL;
    if (!token || token->gone || token->pid <= 0)
        return VL_CS_ERR_NO_SUCH_CODE;
    char image[64];
    snprintf(image, sizeof image, "/proc/%ld/exe", (long)token->pid);
    int fd = open(image, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return VL_CS_ERR_NO_SUCH_CODE;
    /* The pid could have been reused before the open; the pidfd still names the peer, and
     * while it is alive its pid is not given to anyone else. */
    if (token->pidfd >= 0 && pidfd_send_signal(token->pidfd, 0, NULL, 0) != 0) {
        close(fd);
        return VL_CS_ERR_NO_SUCH_CODE;
    }
    vl_cs_code* made = code_new();
    if (!made) {
        close(fd);
        return VL_CS_ERR_NO_SUCH_CODE;
    }
    made->fd = fd;
    *code = made;
    return VL_CS_OK;
}

vl_cs_status vl_cs_code_check_validity(vl_cs_code* code, uint32_t flags,
                                       const vl_cs_requirement* requirement) {
    (void)flags;
    if (!requirement)
        return VL_CS_ERR_REQ_INVALID;
    vl_cs_status status =
        code && !code->path ? check_guest(code, requirement) : check_against(code, requirement);
    return status == VL_CS_OK || status == VL_CS_ERR_REQ_FAILED ? status : VL_CS_ERR_REQ_FAILED;
}

void vl_cs_code_release(vl_cs_code* code) {
    if (!code)
        return;
    if (code->fd >= 0)
        close(code->fd);
    free(code->path);
    free(code);
}

void vl_cs_requirement_release(vl_cs_requirement* requirement) {
    free(requirement);
}

void vl_cs_string_release(char* text) {
    free(text);
}
