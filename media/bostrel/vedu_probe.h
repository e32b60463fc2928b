// The encoder cores' address table filled from the media device
// information: core i of device d goes to entry d × 3 + i, the numbering
// the channel scheduler registration and the fault records use.
#ifndef MEDIA_BOSTREL_VEDU_PROBE_H
#define MEDIA_BOSTREL_VEDU_PROBE_H

#include <linux/types.h>

#include "kaspind.h"
#include "vedu_power.h"

#define VEDU_MAX_DEV 2u
#define VEDU_CORES_PER_DEV 3u

struct vedu_probe_env {
    void *ctx;
    void (*log)(void *ctx, int level, const char *line);
};

// Clears `table` (VEDU_MAX_CORES entries) and fills it from the encoder
// cores of `venc`. A core of a device beyond the second, or beyond the
// third of its device, has no entry: it is logged and ignored. Returns the
// number of cores kept.
u32 vedu_probe_addr(const struct vedu_probe_env *e, const struct dvpp_subsys_info *venc, struct vedu_core_addr *table);

#endif
