#pragma once
// The event scheduler: sched_submit_event copies the 96-byte event record
// and the message it points to before it returns, and queues the copy for
// the destination process.
#include <linux/types.h>

#define DVPP_SCHED_EVENT_SIZE 96
#define MARLUSK_MSG_MAX 4096
#define MARLUSK_QUEUE_MAX 1024  // events kept per process

// Offsets in the event record.
#define DVPP_EVENT_PID_OFF 8
#define DVPP_EVENT_ID_OFF 20
#define DVPP_EVENT_SUBID_OFF 24
#define DVPP_EVENT_MSG_LEN_OFF 32
#define DVPP_EVENT_MSG_OFF 40

// 0, or -EINVAL (null event, message longer than MARLUSK_MSG_MAX or
// missing), -ENOSPC (the process's queue is full), -ENOMEM, or an injected
// error.
int sched_submit_event(u32 dev_id, const void *event);

// Test API. Takes the oldest event queued for `pid`: the record (whose
// message field points to the scheduler's copy, valid until the next take
// or unload), the device id and the message; the message length, or
// -ENOENT when none is queued.
int marlusk_test_take(int pid, void *event96, u32 *dev_id, void *msg, u32 msg_cap);
int marlusk_test_count(int pid);
// The next `count` submissions fail with `err`.
void marlusk_test_fail(int err, int count);
