#ifndef VELMORA_CODESIGNING_H
#define VELMORA_CODESIGNING_H

/*
 * Code signing on Linux. There are no signatures here, so every regular executable file counts
 * as signed ad hoc with its content as its identity: the designated requirement of a file is
 * exactly `cdhash H"<sha256>"`, the SHA-256 of the whole file in 64 lower-case hex digits, and
 * a running process satisfies it when the SHA-256 of its running image is that hash.
 *
 * Every call returns a status: 0 on success, else one of the VL_CS_ERR_* values below (the
 * values of the matching platform constants). Objects handed out through an out-parameter
 * belong to the caller, who releases them with the matching release function; release
 * functions accept NULL. Nothing here sets errno-based text. The one state kept is the running
 * image last found to satisfy a requirement, by its settled file status (device, inode, size,
 * modification and status-change times): an image with that same status is not hashed again.
 */

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t vl_cs_status;

#define VL_CS_OK 0
#define VL_CS_ERR_STATIC_CODE_NOT_FOUND (-67068) /* no file at the path */
#define VL_CS_ERR_UNSIGNED (-67062)              /* not a readable regular executable file */
#define VL_CS_ERR_REQ_INVALID (-67052)           /* requirement text not of the accepted form */
#define VL_CS_ERR_NO_SUCH_CODE (-67065)          /* the peer's running image is gone */
#define VL_CS_ERR_REQ_FAILED (-67050)            /* code does not satisfy the requirement */

#define VL_CS_FLAGS_DEFAULT 0u
/* Callers pass it as the platform asks; every check of the stand-in is strict, so it changes
   nothing. */
#define VL_CS_FLAGS_STRICT_VALIDATE 16u

/* Static code (a file) or guest code (the running image of a process). */
typedef struct vl_cs_code vl_cs_code;
/* A parsed requirement: the SHA-256 that the code must have. */
typedef struct vl_cs_requirement vl_cs_requirement;

/*
 * What identifies the process at the other end of a connected Unix socket: its credentials as
 * the kernel recorded them, and a pidfd of that process where the kernel offers one (else -1),
 * so that a reused pid is never mistaken for the peer. Release it with vl_cs_peer_token_release.
 */
typedef struct vl_cs_peer_token {
    pid_t pid;
    uid_t uid;
    gid_t gid;
    int pidfd; /* -1 when the kernel offers none */
    int gone;  /* the kernel offers pidfds but had none for the peer: its process has ended */
} vl_cs_peer_token;

/* The file at `path` (symbolic links followed); missing: VL_CS_ERR_STATIC_CODE_NOT_FOUND. */
vl_cs_status vl_cs_static_code_create_with_path(const char* path, uint32_t flags,
                                                vl_cs_code** code);

/* A readable regular file with an execute bit, and, when `requirement` is not NULL, one that
 * satisfies it. Otherwise VL_CS_ERR_UNSIGNED (or VL_CS_ERR_REQ_FAILED). */
vl_cs_status vl_cs_static_code_check_validity(vl_cs_code* code, uint32_t flags,
                                              const vl_cs_requirement* requirement);

/* The designated requirement of the code: `cdhash H"<sha256 of its content>"`. */
vl_cs_status vl_cs_code_copy_designated_requirement(vl_cs_code* code, uint32_t flags,
                                                    vl_cs_requirement** requirement);

/* The text form of a requirement, zero-terminated, allocated; free with vl_cs_string_release. */
vl_cs_status vl_cs_requirement_copy_string(const vl_cs_requirement* requirement, uint32_t flags,
                                           char** text);

/* Accepts exactly `cdhash H"<64 lower-case hex digits>"`, blanks allowed around it;
 * anything else is VL_CS_ERR_REQ_INVALID. */
vl_cs_status vl_cs_requirement_create_with_string(const char* text, uint32_t flags,
                                                  vl_cs_requirement** requirement);

/* Reads SO_PEERCRED (and SO_PEERPIDFD where offered) of a connected socket. Returns 0, or -1
 * when the credentials cannot be read or come back with an unexpected length. */
int vl_cs_peer_token_read(int fd, vl_cs_peer_token* token);
void vl_cs_peer_token_release(vl_cs_peer_token* token);

/* The running image of the token's process (/proc/<pid>/exe), held open. When the token has a
 * pidfd, the process must still be the one the pidfd names after the image is opened. Gone or
 * unreadable: VL_CS_ERR_NO_SUCH_CODE. */
vl_cs_status vl_cs_code_copy_guest_with_token(const vl_cs_peer_token* token, uint32_t flags,
                                              vl_cs_code** code);

/* 0 when the code is a regular executable file whose SHA-256 equals the requirement's hash,
 * else VL_CS_ERR_REQ_FAILED; VL_CS_ERR_REQ_INVALID without a requirement. */
vl_cs_status vl_cs_code_check_validity(vl_cs_code* code, uint32_t flags,
                                       const vl_cs_requirement* requirement);

/* For tests: how many times a running image has been hashed so far, by every thread together. */
unsigned long vl_cs_image_hashes_for_testing(void);

void vl_cs_code_release(vl_cs_code* code);
void vl_cs_requirement_release(vl_cs_requirement* requirement);
void vl_cs_string_release(char* text);

#ifdef __cplusplus
}
#endif

#endif
