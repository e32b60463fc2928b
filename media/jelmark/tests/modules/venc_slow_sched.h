#pragma once
// An event scheduler whose submission time a test decides: the submission
// numbered `slow_at` holds until the test lets it go and at least a second
// has passed; every other one returns 0 at once. Submissions are counted
// and the last sub-event id kept.
#include <linux/types.h>

int sched_submit_event(u32 dev_id, const void *event);

// Test API.
void venc_slow_sched_reset(int slow_at);
int venc_slow_sched_calls(void);
u32 venc_slow_sched_last_sub_event(void);
int venc_slow_sched_holding(void);
void venc_slow_sched_release(void);
