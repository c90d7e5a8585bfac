#include "Platform/Common/DigestFile.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/evp.h>

int vl_digest_file(int fd, unsigned char digest[VL_DIGEST_SIZE]) {
    unsigned char* chunk = malloc(VL_DIGEST_CHUNK_SIZE);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    int result = chunk && context && EVP_DigestInit_ex(context, EVP_sha256(), NULL) == 1 ? 0 : -1;
    while (result == 0) {
        ssize_t got = read(fd, chunk, VL_DIGEST_CHUNK_SIZE);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            result = errno > 0 ? errno : -1;
        else if (got == 0)
            break;
        else if (EVP_DigestUpdate(context, chunk, (size_t)got) != 1)
            result = -1;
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
