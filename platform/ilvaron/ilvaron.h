#pragma once
// Low-power management module: what other modules (the profiler) call.
#include <stddef.h>
#include <linux/types.h>

// Sampling request of the profiler.
struct prof_sample_para {
    u32 device_id;   // 0: a physical or unified device id
    u8 rsv[20];      // 4..23: not read
    void *buff;      // 24: output buffer (kernel memory)
    u32 buff_len;    // 32: output length, at least LPM_SYSCNT_OUT_LEN
    u32 rsv2;
};

#define LPM_AIC_FREQ_ENTRIES 55U
#define LPM_SYSCNT_OUT_LEN 888U  // u32 count, u32 0, 55 entries of 16 bytes

// Copies the AI-core frequency changes not yet delivered for the device
// into para->buff: the result length (888, or 0 when nothing is new) or a
// negative error.
int lpm_devmng_prof_sample_syscnt_handle(struct prof_sample_para *para);

#ifdef __cplusplus
static_assert(offsetof(struct prof_sample_para, buff) == 24, "sample buffer");
static_assert(offsetof(struct prof_sample_para, buff_len) == 32, "sample length");
#endif
