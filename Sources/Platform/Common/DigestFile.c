#include "Platform/Common/DigestFile.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

/* The SHA-256 of what `fd` gives from where it stands, up to its end or `limit` bytes. */
static int digest_up_to(int fd, uint64_t limit, unsigned char digest[VL_DIGEST_SIZE]) {
    unsigned char* chunk = malloc(VL_DIGEST_CHUNK_SIZE);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    int result = chunk && context && EVP_DigestInit_ex(context, EVP_sha256(), NULL) == 1 ? 0 : -1;
    while (result == 0 && limit > 0) {
        size_t wanted = limit < VL_DIGEST_CHUNK_SIZE ? (size_t)limit : VL_DIGEST_CHUNK_SIZE;
        ssize_t got = read(fd, chunk, wanted);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            result = errno > 0 ? errno : -1;
        else if (got == 0)
            break;
        else if (EVP_DigestUpdate(context, chunk, (size_t)got) != 1)
            result = -1;
        else
            limit -= (uint64_t)got;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (result == 0 && (EVP_DigestFinal_ex(context, out, &length) != 1 || length != VL_DIGEST_SIZE))
        result = -1;
    if (result == 0)
        memcpy(digest, out, VL_DIGEST_SIZE);
    EVP_MD_CTX_free(context);
    free(chunk);
    return result;
}

int vl_digest_file(int fd, unsigned char digest[VL_DIGEST_SIZE]) {
    return digest_up_to(fd, UINT64_MAX, digest);
}

static int same_status(const struct stat* a, const struct stat* b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec &&
           a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

int vl_digest_opened_file(int fd, unsigned char digest[VL_DIGEST_SIZE], int* changed) {
    *changed = 0;
    struct stat before;
    if (fstat(fd, &before) != 0)
        return errno > 0 ? errno : -1;
    if (!S_ISREG(before.st_mode))
        return vl_digest_file(fd, digest);
    int result = digest_up_to(fd, (uint64_t)before.st_size, digest);
    struct stat after;
    if (result == 0 && fstat(fd, &after) != 0)
        result = errno > 0 ? errno : -1;
    if (result == 0)
        *changed = !same_status(&before, &after);
    return result;
}
