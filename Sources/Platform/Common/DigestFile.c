/*
 * Computes the SHA-256 of a regular file through OpenSSL, with pread in fixed chunks up to the
 * size fstat gave before the first read. After each chunk it takes the status again and aborts
 * with VL_DIGEST_CHANGED on any difference. Non-regular files are turned away before any read. The
 * observed form runs a caller's function between each read and the recheck.
 */
#include "Platform/Common/DigestFile.h"
#include "Platform/Common/FileStatus.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

static int error_number(void) {
    /* A failed call that left errno at 0 still yields a non-zero result, so it is never taken for
       success. */
    return errno > 0 ? errno : VL_DIGEST_FAILED;
}

/* 0 while the file open on `fd` still has the status `opened`. */
static int unchanged(int fd, const struct stat* opened) {
    struct stat now;
    if (fstat(fd, &now) != 0)
        return error_number();
    return vl_same_file_status(opened, &now) ? 0 : VL_DIGEST_CHANGED;
}

/* The SHA-256 of the first `size` bytes of `fd`, stopping once its status is not `opened`. */
static int digest_content(int fd, const struct stat* opened, unsigned char digest[VL_DIGEST_SIZE],
                          void (*between)(void*), void* context) {
    unsigned char* chunk = malloc(VL_DIGEST_CHUNK_SIZE);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    int result =
        chunk && md && EVP_DigestInit_ex(md, EVP_sha256(), NULL) == 1 ? 0 : VL_DIGEST_FAILED;
    uint64_t size = (uint64_t)opened->st_size;
    uint64_t offset = 0;
    while (result == 0 && offset < size) {
        uint64_t left = size - offset;
        /* A 150000-byte file is read as 65536, 65536 and 18928 bytes. */
        size_t wanted = left < VL_DIGEST_CHUNK_SIZE ? (size_t)left : VL_DIGEST_CHUNK_SIZE;
        /* pread takes an explicit offset, so the descriptor's own offset is never moved. */
        ssize_t got = pread(fd, chunk, wanted, (off_t)offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result = error_number();
        } else if (got == 0) {
            /* Shorter than its status says: cut while it was read. */
            result = VL_DIGEST_CHANGED;
        } else if (EVP_DigestUpdate(md, chunk, (size_t)got) != 1) {
            result = VL_DIGEST_FAILED;
        } else {
            offset += (uint64_t)got;
            if (between)
                between(context);
            /* Growth past the first size changes st_size, so it is caught here too. */
            result = unchanged(fd, opened);
        }
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    /* A zero-byte file never enters the loop and gets the digest of empty input. */
    if (result == 0 && (EVP_DigestFinal_ex(md, out, &length) != 1 || length != VL_DIGEST_SIZE))
        result = VL_DIGEST_FAILED;
    if (result == 0)
        memcpy(digest, out, VL_DIGEST_SIZE);
    EVP_MD_CTX_free(md);
    free(chunk);
    return result;
}

int vl_digest_regular_file_observed(int fd, unsigned char digest[VL_DIGEST_SIZE],
                                    void (*between)(void* context), void* context) {
    struct stat opened;
    if (fstat(fd, &opened) != 0)
        return error_number();
    if (S_ISDIR(opened.st_mode))
        return EISDIR;
    /* A device or pipe has no size to stop at, and may never end. */
    if (!S_ISREG(opened.st_mode))
        return VL_DIGEST_NOT_REGULAR;
    return digest_content(fd, &opened, digest, between, context);
}

int vl_digest_regular_file(int fd, unsigned char digest[VL_DIGEST_SIZE]) {
    return vl_digest_regular_file_observed(fd, digest, NULL, NULL);
}
