#pragma once

/* The SHA-256 of a file's content, read in fixed chunks so that memory stays bounded whatever
 * the file's size. Plain C, so that the C stand-ins and the C++ code share it. */

#include "Platform/Common/DigestText.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VL_DIGEST_CHUNK_SIZE 65536 /* bytes asked for by each read */

/* Reads `fd` from where it stands to its end and writes the SHA-256 of those bytes. Returns 0;
 * the error number of a read that failed (an interrupted read is repeated); or -1 when the
 * digest cannot be computed. The digest is written only on success; fd stays open. */
int vl_digest_file(int fd, unsigned char digest[VL_DIGEST_SIZE]);

/* As vl_digest_file, but a regular file is read only up to the size fstat gives before the
 * first read, so that a file growing faster than it is read still ends; *changed is set to 1
 * when its device, inode, size, modification or status-change time differs after the read,
 * else to 0. A descriptor that is not a regular file is read as vl_digest_file reads it. */
int vl_digest_opened_file(int fd, unsigned char digest[VL_DIGEST_SIZE], int* changed);

#ifdef __cplusplus
}
#endif
