// Logging and allocation of the JPEG decoder's parser and table code. In
// the module they are the media log gate of module 14 and kernel memory;
// built on their own (the fuzz target, the parser's unit tests) the lines
// are dropped and memory comes from the C library.
#ifndef MEDIA_VESTROM_JPEGD_OS_H
#define MEDIA_VESTROM_JPEGD_OS_H

#ifdef JPEGD_STANDALONE
#include <cstdlib>
#define JPEGD_LOG(lvl, fmt, ...)                                   \
    do {                                                           \
        if (0)                                                     \
            __builtin_printf(fmt, ##__VA_ARGS__);                  \
    } while (0)
#define JPEGD_ZALLOC(size) calloc(1, (size))
#define JPEGD_FREE(p) free(p)
#else
#include <linux/slab.h>

#include "tenmire.h"
#define JPEGD_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_JPEGD, "JPEGD", fmt, ##__VA_ARGS__)
#define JPEGD_ZALLOC(size) kzalloc((size), GFP_KERNEL)
#define JPEGD_FREE(p) kfree(p)
#endif

#endif
