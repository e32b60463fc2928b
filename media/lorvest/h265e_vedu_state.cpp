// The encoder core's state after a frame, as the channel layer's interrupt
// handling asks for it (slot 61): read from the frame statistics the
// read-back took.
#include <linux/spinlock.h>

#include "h265e_chn.h"

#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

// 0xFF when the frame ended normally; bit 0 cleared when it did not end,
// bit 2 when the stream buffer ran full, bit 3 when the source picture
// could not be read, bit 6 on a fatal error; 0 when the interrupt was lost.
u32 h265e_get_vedu_state(s32 chn, u32 big_stream, const struct venc_int_ext_info *ext)
{
    u32 r;
    struct h265e_chn *c = ext ? h265e_chn_get(chn, &r) : NULL;
    if (!c) {
        H265E_LOG(3, "device %d chn %d invalid!", chn / 256, chn % 256);
        return 0xFF;
    }
    if (ext->int_info == 1)
        return 0;
    if (ext->int_info != 0) {
        H265E_LOG(3, "device %d chn %d ext_info->int_info = %d not valid!", chn / 256, chn % 256, (int)ext->int_info);
        return 0xFF;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    u32 done = c->frame_stats[0], full = c->frame_stats[1], pic_ok = c->frame_stats[3], fatal = c->frame_stats[7];
    spin_unlock_irqrestore(&c->lock, flags);
    u32 st = 0xFF;
    if (done != 1)
        st &= ~1u;
    if (big_stream == 0) {
        H265E_LOG(3, "device %d chn %d big_stream = %d error!", chn / 256, chn % 256, (int)big_stream);
        return st;
    }
    if (full == 1)
        st &= ~(1u << 2);
    if (pic_ok != 1)
        st &= ~(1u << 3);
    if (fatal == 1)
        st &= ~(1u << 6);
    return st;
}
