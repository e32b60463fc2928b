#pragma once
// A small channel layer for the copy engine (<hw/copy_engine.h>), the way
// an engine's channel layer will be built: the character device
// "/dev/mtest_copy" takes copy tasks from user processes, the channel
// scheduler runs them on the copy engine's cores, and the completion
// interrupt hands the result back to the process that waits for it.
//
// Load parameters: `regs` (physical address of the copy engine's bank),
// `cores` (1 to 8), `irq` (core i's line is irq + i), `clock_mhz`.
//
// Each open is one channel of one process: the process is bound to the
// media SMMUs (the media common module's slot 0) and its tasks run with
// the PASID that binding gave; the release unregisters the channel and
// unbinds. A task's addresses are the process's own (the engine works in
// the process's address space).
#include <linux/ioctl.h>
#include <linux/types.h>

#define MTEST_COPY_DEV "/dev/mtest_copy"
#define MTEST_COPY_MAX_TASKS 16  // queued or running per channel

struct mtest_copy_task {
    __u64 src;       // in: source address (unused when filling)
    __u64 dst;       // in: destination address
    __u32 len;       // in: bytes
    __u32 mode;      // in: 0 copy, 1 fill with `pattern`
    __u32 pattern;   // in
    __u32 task_id;   // out
};
struct mtest_copy_result {
    __u32 task_id;     // in
    __u32 timeout_ms;  // in: 0 waits without limit
    __u32 state;       // out: MTEST_COPY_ST_*
    __u32 int_status;  // out: the raw interrupt bits of the completion
    __u32 err_code;    // out: the engine's error code
    __u32 bytes;       // out: bytes written
    __u32 core;        // out: global id of the core that ran it
    __u32 reset;       // out: the scheduler reset the core for it
};
#define MTEST_COPY_ST_DONE 0u
#define MTEST_COPY_ST_ERROR 1u    // the engine reported an error or a bus error
#define MTEST_COPY_ST_PENDING 2u  // not finished when the wait ended

#define MTEST_COPY_IOC_MAGIC 'k'
#define MTEST_COPY_SUBMIT _IOWR(MTEST_COPY_IOC_MAGIC, 1, struct mtest_copy_task)
#define MTEST_COPY_RESULT _IOWR(MTEST_COPY_IOC_MAGIC, 2, struct mtest_copy_result)
// The PASID the channel's tasks run with (out).
#define MTEST_COPY_PASID _IOR(MTEST_COPY_IOC_MAGIC, 3, __u32)
