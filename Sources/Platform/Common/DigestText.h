#pragma once

/* The text of a SHA-256 digest, as every hash of both programs is written: 64 lower-case
 * hex digits. Plain C, so that the C stand-ins and the C++ code share it. */

#define VL_DIGEST_SIZE 32      /* bytes of a SHA-256 digest */
#define VL_DIGEST_TEXT_SIZE 65 /* its 64 hex digits and a terminating zero */

static inline void vl_digest_text(const unsigned char digest[VL_DIGEST_SIZE],
                                  char text[VL_DIGEST_TEXT_SIZE]) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < VL_DIGEST_SIZE; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0xF];
    }
    text[2 * VL_DIGEST_SIZE] = '\0';
}

/* The digest that `text` begins with, written as vl_digest_text writes it: 1 when its first 64
 * characters are lower-case hex digits, else 0. Reads no further than the first other one. */
static inline int vl_digest_from_text(const char* text, unsigned char digest[VL_DIGEST_SIZE]) {
    for (int i = 0; i < 2 * VL_DIGEST_SIZE; ++i) {
        char c = text[i];
        int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0)
            return 0;
        digest[i / 2] = (unsigned char)(i % 2 == 0 ? value << 4 : digest[i / 2] | value);
    }
    return 1;
}
