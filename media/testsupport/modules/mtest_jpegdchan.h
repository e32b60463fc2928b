#pragma once
// A test module playing the video decoder's JPEG road over the JPEG
// decoder: "/dev/mtest_jpegd" takes one picture of the calling process at
// a time, parses and prepares it through the JPEG decoder's slots, has the
// channel scheduler run it on a core (slots 5 and 6 in the scheduler's
// register callbacks) and hands back how it ended.
#include <linux/ioctl.h>
#include <linux/types.h>

#define MTEST_JPEGD_DEV "/dev/mtest_jpegd"

struct mtest_jpegd_pic {
    __u64 stream;      // in: the picture (user address), followed by 8 spare bytes
    __u32 len;         // in: its length
    __u32 out_format;  // in
    __u64 out;         // in: output buffer (user address)
    __u32 timeout_ms;  // in
    __s32 result;      // out: 0 decoded by a core, -1 refused before engine work (software road), -2 no context,
                       //      -3 the core did not complete in time
    __u32 status[7];   // out: the read-back words of the core
    __u32 core;        // out: global core number
    __u32 luma_stride, chroma_stride, aligned_height, core_width, core_height;  // out: the programming
};

#define MTEST_JPEGD_IOC_MAGIC 'j'
#define MTEST_JPEGD_DECODE _IOWR(MTEST_JPEGD_IOC_MAGIC, 1, struct mtest_jpegd_pic)
