#pragma once
// A device whose buffers user processes map: "/dev/simtest_usermap" maps a
// coherent DMA buffer (page offsets 0-15), a vmalloc_user area (16-31) or a
// plain vmalloc area (32-47, refused); the offset within the region is the
// first page of the buffer mapped.
#include <linux/types.h>

#define SIMTEST_UMAP_PAGES 4
#define SIMTEST_UMAP_COHERENT 0UL
#define SIMTEST_UMAP_VUSER 16UL
#define SIMTEST_UMAP_VPLAIN 32UL

// The kernel's view of the buffers (for the test).
u8 *simtest_usermap_coherent(void);
u8 *simtest_usermap_vuser(void);
