#pragma once
// A small channel layer over the picture processor's hardware module, as
// the real one will sit on it: "/dev/mtest_vpc" takes tasks of one to 256
// outputs whose `vpu_config` records the user process filled field by
// field (addresses in its own address space), the channel scheduler runs
// them on the cores through the module's slots 0 to 4 and 10, and the
// result ioctl hands back the status words and the corrected histogram.
//
// Each open is one channel of one process on device 0, virtual function 0,
// bound to the media SMMUs (its binding fills each record's SMMU table).
#include <linux/ioctl.h>
#include <linux/types.h>

#define MTEST_VPC_DEV "/dev/mtest_vpc"
#define MTEST_VPC_MAX_TASKS 8

struct mtest_vpc_task {
    __u64 cfgs;        // in: user address of `count` vpu_config records
    __u32 count;       // in: 1 to 256 (above: refused as the layer does)
    __u32 cmdlist;     // in: 1 runs the outputs as one command list
    __u64 cmdbuf;      // in: the channel's command buffer (command lists)
    __u32 cmdbuf_size; // in: its bytes
    __u32 task_id;     // out
};
struct mtest_vpc_result {
    __u32 task_id;     // in
    __u32 timeout_ms;  // in: 0 waits without limit
    __u64 hist;        // in: user address for 768 words, or 0
    __u32 state;       // out: MTEST_VPC_ST_*
    __u32 frame_done;  // out: slot 4's frame-done word
    __u32 err_word;    // out: slot 4's error word
    __u32 core;        // out: the core that ran it
    __s32 write_ret;   // out: slot 2's result
    __u32 build_ret;   // out: slot 10's result
    __u32 hw_count;    // out: slot 5 after the task
    __u32 int_ok;      // out: the scheduler found the interrupt the core's
};
#define MTEST_VPC_ST_DONE 0u
#define MTEST_VPC_ST_ERROR 1u
#define MTEST_VPC_ST_PENDING 2u
#define MTEST_VPC_ST_REFUSED 3u  // programming failed: nothing ran

#define MTEST_VPC_IOC_MAGIC 'q'
#define MTEST_VPC_SUBMIT _IOWR(MTEST_VPC_IOC_MAGIC, 1, struct mtest_vpc_task)
#define MTEST_VPC_RESULT _IOWR(MTEST_VPC_IOC_MAGIC, 2, struct mtest_vpc_result)
