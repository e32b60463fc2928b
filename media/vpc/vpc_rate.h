// Usage rates of the cores and VFs, their performance reporters and the
// profiling callback.
#ifndef MEDIA_VPC_VPC_RATE_H
#define MEDIA_VPC_VPC_RATE_H

#include "vpc_internal.h"

struct dvpp_vpc_profiling;

// Load (timer, reporters of engine index 2, profiling callback), start by
// the registry's init (rates zeroed, timer armed) and unload.
int vpc_rate_init(void);
void vpc_rate_start(void);
void vpc_rate_exit(void);
void vpc_init_core_rate(void);
// The VF that owns a core of the device (0 while no VF holds cores).
u32 vpc_get_core_vf_id(u32 dev, u32 core);
// Records the owners of the device's first `n` cores.
void vpc_set_core_vf_ids(u32 dev, const u32 *ids, u32 n);
// Fills the profiling record's entries of the live channels: 0, or -22
// when a channel's semaphore wait is interrupted.
int vpc_get_profiling_data(struct dvpp_vpc_profiling *p);

#endif
