#pragma once

/* The SHA-256 of a regular file's content, the one way both programs hash a file: read in fixed
 * chunks, so that memory stays bounded, and never past the size the file had when the read
 * began, so that the read ends whatever the file does meanwhile. Plain C, so that the C
 * stand-ins and the C++ code share it. */

#include "Platform/Common/DigestText.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VL_DIGEST_CHUNK_SIZE 65536 /* bytes asked for by each read */

/* Outcomes of vl_digest_regular_file besides 0 and an error number. */
#define VL_DIGEST_FAILED (-1)      /* the digest cannot be computed */
#define VL_DIGEST_NOT_REGULAR (-2) /* a device, a named pipe or a socket: never read */
#define VL_DIGEST_CHANGED (-3)     /* the file changed while it was read: no digest */

/* Writes the SHA-256 of the whole content of the file open on `fd`, read from its first byte up
 * to the size fstat gives on the descriptor before the first read. After each chunk the file's
 * device, inode, size, modification and status-change times are compared with that status,
 * and the read stops at the first difference (or at an end before that size) with
 * VL_DIGEST_CHANGED. A folder gives EISDIR, as reading one does, and any other kind that is not
 * a regular file VL_DIGEST_NOT_REGULAR. Otherwise returns 0, the error number of an fstat or a
 * read that failed (an interrupted read is repeated), or VL_DIGEST_FAILED. The digest is
 * written only on success; fd stays open and its offset is not moved. */
int vl_digest_regular_file(int fd, unsigned char digest[VL_DIGEST_SIZE]);

/* As vl_digest_regular_file, with `between(context)` called after each chunk is read and before
 * the status is compared again: the moment at which tests change the file. */
int vl_digest_regular_file_observed(int fd, unsigned char digest[VL_DIGEST_SIZE],
                                    void (*between)(void* context), void* context);

#ifdef __cplusplus
}
#endif
