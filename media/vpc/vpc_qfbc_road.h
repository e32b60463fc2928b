// The decoder post-processing road inside the channel layer: what the
// channel, scheduling and completion code call for decoder tasks and for
// the channels' colour-space sets.
#ifndef MEDIA_VPC_VPC_QFBC_ROAD_H
#define MEDIA_VPC_VPC_QFBC_ROAD_H

#include "vpc_internal.h"
#include "vpc_qfbc.h"

// Load and unload: the colour-space locks and the system device's
// callbacks; the export table's eight slots.
int vpc_qfbc_init(void);
void vpc_qfbc_exit(void);
void vpc_qfbc_export_fill(void **slots);

// A created channel's colour space: mode 0, row 0 of both tables.
void vpc_csc_chn_init(struct vpc_chn *c);
// Copies the channel's active sets into a configuration record.
void vpc_csc_param_config(u32 chn, struct vpu_config *cfg);

// The configuration of a decoder task (its source and destination
// pictures, read or compressed path, sizes, formats).
void vpc_config_qfbc_vpu_config(struct vpc_chn *c, struct vpc_task *t, struct vpu_config *cfg);
// A decoder task whose output does not fit its buffer: true, and the task
// is failed and delivered at once.
bool vpc_qfbc_refused_at_dispatch(struct vpc_chn *c, struct vpc_task *t);
// Delivers a finished decoder task to the decoder, numbered tasks in
// their order; called with the channel's state lock held.
void vpc_qfbc_deliver_locked(struct vpc_chn *c, struct vpc_task *t);
// Calls a finished decoder task's callback (no lock of this module held).
void vpc_qfbc_call_back(struct vpc_task *t);

#endif
