#ifndef VELMORA_CMCPIDENTITY_H
#define VELMORA_CMCPIDENTITY_H

/*
 * Plain routines behind MCPIdentity and MCPChannel. Each returns a status: 0 on success (for
 * vl_mcp_connect: a descriptor), -1 when one of its own tests fails, otherwise the status of the
 * first code-signing call that failed, unchanged. They keep no state, set no text and release
 * whatever they made on every path, so they may run on any thread.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the designated requirement of the executable at `path` into `buffer` as
 * zero-terminated UTF-8, after a strict static check. -1 when the text and its zero byte do
 * not fit in `size` bytes. */
int32_t vl_mcp_requirement(const char* path, char* buffer, int32_t size);

/* 0 when the process at the other end of the connected socket `fd` runs under this process's
 * real user id (else -1, before any code check) and its running code satisfies `requirement`. */
int32_t vl_mcp_verify_peer(int fd, const char* requirement);

/* Connects to the owner socket at `path` once its folder (a real folder, ours, mode 0700) and
 * the socket itself (a socket, not a link, ours, mode 0600) have passed and the path fits the
 * address (at most 103 bytes). Returns the connected descriptor, non-blocking and
 * close-on-exec, or -1. Writers use MSG_NOSIGNAL: there is no per-socket no-SIGPIPE option. */
int vl_mcp_connect(const char* path);

#ifdef __cplusplus
}
#endif

#endif
