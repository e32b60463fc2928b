#pragma once
// The kernel's random-number generator: bytes from the host's entropy
// source (the call blocks only until the source is seeded, as the
// kernel's does after boot).
#include <linux/types.h>

#include <sys/random.h>

#include <cerrno>

static inline void get_random_bytes(void *buf, size_t nbytes)
{
    unsigned char *p = (unsigned char *)buf;

    while (nbytes > 0) {
        ssize_t n = getrandom(p, nbytes, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        nbytes -= (size_t)n;
    }
}
