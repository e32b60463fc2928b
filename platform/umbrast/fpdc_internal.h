#pragma once
// Internals of the fault record collector shared by distribution and the
// section parsers.
#include <linux/kernel.h>
#include <linux/sched.h>

#include "umbrast.h"

#define FPDC_TAG "fpdc"
#define FPDC_LOG(lvl, pre, fmt, ...)                                                                          \
    printk(lvl "[torvel] " pre "[%s] [%s %d] <%s:%d> " fmt "\n", FPDC_TAG, __func__, __LINE__, current->comm, \
           current->pid, ##__VA_ARGS__)
#define fpdc_err(fmt, ...) FPDC_LOG(KERN_ERR, "[ERROR] ", fmt, ##__VA_ARGS__)
#define fpdc_warn(fmt, ...) FPDC_LOG(KERN_WARNING, "", fmt, ##__VA_ARGS__)
#define fpdc_notice(fmt, ...) FPDC_LOG(KERN_NOTICE, "", fmt, ##__VA_ARGS__)
#define fpdc_info(fmt, ...) FPDC_LOG(KERN_INFO, "", fmt, ##__VA_ARGS__)

#define FPDC_NO_NODE 215U
#define RESTRAIN_INTERVAL_S 60U
#define RESTRAIN_MAX_LINES 10U

// ---------------------------------------------------------------- bounded reads
// Every field of a section is read through this cursor: a read past the
// section's own length fails instead of running off the buffer.
struct sec_cursor {
    const u8 *p;
    size_t len;
    bool ok;
};
static inline u64 sec_get(struct sec_cursor *c, size_t off, size_t width)
{
    if (!c->ok || off > c->len || width > c->len - off) {
        c->ok = false;
        return 0;
    }
    u64 v = 0;
    for (size_t i = 0; i < width; i++)
        v |= (u64)c->p[off + i] << (8 * i);
    return v;
}
#define SEC_U8(c, off) ((u8)sec_get((c), (off), 1))
#define SEC_U16(c, off) ((u16)sec_get((c), (off), 2))
#define SEC_U32(c, off) ((u32)sec_get((c), (off), 4))
#define SEC_U64(c, off) (sec_get((c), (off), 8))

struct log_restrain_rec {
    u32 printed;
    u32 suppressed;
    u64 start;
};
bool log_restrain(struct log_restrain_rec *r, u32 interval, u32 max_lines, const char *name);
int fpdc_distribute_notify(struct fpdc_fault_record *rec);
void fpdc_notify_funcs_init(void);
int fpdc_ras_receiver_init(void);
void fpdc_ras_receiver_exit(void);
