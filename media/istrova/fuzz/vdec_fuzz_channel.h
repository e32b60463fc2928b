// The live channel the decoder's firmware-side fuzz programs drive: one
// H.264 stream channel of 320x240 on /dev/vdec, opened by a user process
// with two pages of its own memory for the records, started, and the
// firmware model's handles of it (its channel, its frame interface, the
// event and image entry points). The programs load their own stack
// (vdecstack::load with what they need of it) and then open the device here.
#ifndef MEDIA_ISTROVA_FUZZ_VDEC_FUZZ_CHANNEL_H
#define MEDIA_ISTROVA_FUZZ_VDEC_FUZZ_CHANNEL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <hw/media_desc.h>

#include <sim/kernel.h>

#include <linux/fs.h>

#include "istrova.h"
#include "tarnwyn.h"
#include "vdec_stack.h"

namespace vdecfuzz {

inline struct task_struct *g_task;
inline hw_media_desc *g_desc;
inline struct file *g_file;
inline uint8_t *g_user;  // two pages of the process's memory: the record, get image's buffers
constexpr size_t kUser = 2 * 4096;
inline s32 g_fw = -1;
inline vfmw_frame_intf g_fi{};
inline int (*g_raise)(s32, s32, void *, u32);
inline int (*g_queue)(s32, const struct vfmw_image *);

// A command as the process makes it: the record copied into its memory.
inline long ioctl(unsigned cmd, const void *rec, size_t len)
{
    sim_set_current(g_task);
    memset(g_user, 0, 1024);
    if (rec)
        memcpy(g_user, rec, len);
    return sim_ioctl(g_file, cmd, (unsigned long)g_user);
}

// Channel 0 created (or already there) and started, and the firmware's
// handles of it looked up again (a reset keeps them, a reload does not).
inline bool ensure_channel()
{
    vdec_create_rec r{};
    r.chn = 0;
    r.attr.type = PT_H264;
    r.attr.stream_input_mode = 1;
    r.attr.pic_width = 320;
    r.attr.pic_height = 240;
    r.attr.stream_buf_size = 57600;
    r.attr.ref_frame_num = 4;
    r.attr.temporal_mvp_enable = 1;
    r.attr.tmv_buf_size = 4096;
    long c = ioctl(VDEC_IOC_CREATE_CHN, &r, sizeof(r));
    if (c != 0 && c != (long)(s32)VDEC_ERR_EXIST)
        return false;
    sim_set_current(g_task);
    sim_ioctl(g_file, VDEC_IOC_START_CHN, 0);
    g_fw = vdecstack::sym<decltype(tarnwyn_chan_of)>("tarnwyn_chan_of")(0);
    __symbol_put("tarnwyn_chan_of");
    return g_fw >= 0 && vdecstack::sym<decltype(tarnwyn_frame_intf)>("tarnwyn_frame_intf")(g_fw, &g_fi) == 0;
}

// After the program's vdecstack::load: the process's memory, the device
// opened, the firmware model's entry points, the channel. False with a
// line on stderr when any of it is missing.
inline bool open_device()
{
    sim_set_current(g_task);
    g_user = (uint8_t *)aligned_alloc(4096, kUser);
    memset(g_user, 0, kUser);
    sim_user_map(g_user, kUser);
    int err = 0;
    g_file = sim_open("/dev/vdec", O_RDWR, &err);
    g_raise = vdecstack::sym<decltype(tarnwyn_raise_event)>("tarnwyn_raise_event");
    g_queue = vdecstack::sym<decltype(tarnwyn_queue_image)>("tarnwyn_queue_image");
    if (!g_file || !g_raise || !g_queue || !ensure_channel()) {
        fprintf(stderr, "no channel on /dev/vdec: %d\n", err);
        return false;
    }
    return true;
}

// The file closed and the whole stack unloaded.
inline void close_device()
{
    if (g_file) {
        sim_set_current(g_task);
        sim_close(g_file);
    }
    g_file = nullptr;
    sim_reset();
    delete g_desc;
    g_desc = nullptr;
}

// The answers the decoder's callbacks and commands document: 0, -1 and
// the decoder's own error codes.
inline bool known(long r)
{
    if (r == 0 || r == -1 || r == (long)(s32)0xFFFFFFFFu)
        return true;
    return ((u32)r & 0xFFFF0000u) == 0xA0050000u;
}

inline void check(long r)
{
    if (!known(r)) {
        fprintf(stderr, "unexpected answer %ld (0x%lx)\n", r, (unsigned long)r);
        abort();
    }
}

inline u32 u32of(const uint8_t *a) { return (u32)a[0] | (u32)a[1] << 8 | (u32)a[2] << 16 | (u32)a[3] << 24; }

}  // namespace vdecfuzz

#endif
