/*
 * Lets one table drive the whole module: every sub-module offers an init and an exit of the same
 * signature, and two runners walk such tables forwards and backwards. The common probe stores the
 * device count that the device id check compares against, so it has to come before code that
 * relies on that check. The two records read from shared memory have a fixed byte layout that ends
 * in a CRC, and the assertions at the end hold the compiler to it.
 */
#pragma once
// Low-power management module: the sub-module tables, common device data,
// the shared-memory readers and the management features.
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/types.h>

#include "ilvaron.h"

#define LPM_TAG "[ILVARON] "
#define lpm_err(fmt, ...) printk(KERN_ERR "[ERROR] " LPM_TAG fmt, ##__VA_ARGS__)
#define lpm_warn(fmt, ...) printk(KERN_WARNING "[WARN] " LPM_TAG fmt, ##__VA_ARGS__)
#define lpm_info(fmt, ...) printk(KERN_INFO "[INFO] " LPM_TAG fmt, ##__VA_ARGS__)

#define LPM_MAX_DEV_NUM 2U
// Sizes the driver's table, which fills all 24 rows. A new sub-module needs this raised too, or
// its row does not compile; a row left out would be all zero and the runners would skip it.
#define LPM_INIT_TABLE_NUM 24U

// One sub-module: init and exit take (parameter, parameter count).
typedef int (*lpm_module_fn)(void *param, u32 param_num);
// A NULL init or exit is allowed and means there is nothing to do in that direction.
struct lpm_module_row {
    char name[32];
    lpm_module_fn init;
    lpm_module_fn exit;
};

int lpm_devmng_module_init(const struct lpm_module_row *table, u32 num, void *param, u32 param_num);
int lpm_devmng_module_uninit(const struct lpm_module_row *table, u32 num, void *param, u32 param_num);

// ---- common device data
int lpm_common_probe(void *param, u32 param_num);
int lpm_common_remove(void *param, u32 param_num);
u32 lpm_common_get_dev_num(void);
bool lpm_common_check_dev_id(u32 dev_id);

// ---- shared memory and AI-core frequency records
#define LPM_SHAREMEM_BASE 0xA00000ULL
#define LPM_SHAREMEM_SIZE 0x400000ULL
#define LPM_AIC_ADJ_OFFSET 0x20040U
#define LPM_AIC_ADJ_MAGIC 0x4C504152U
#define LPM_AIC_SYSCNT_OFFSET 0x40000U
#define LPM_AIC_SYSCNT_MAGIC 0x4C504153U
// Cannot be mistaken for a slot, as those run from 0 to 54.
#define LPM_AIC_FREQ_INDEX_EMPTY 0xFFFFU

// Packed because the fields add up to 4 + 4 + 3 * 8 + 4 = 36 bytes; natural alignment would pad
// the record to 40.
struct lpm_aic_freq_adj {
    u32 magic;
    u32 size;
    unsigned long long reason;  // u64 fields printed with %llx
    unsigned long long sys_time;
    unsigned long long utc_time;
    u32 crc;
} __attribute__((packed));

struct lpm_aic_freq_entry {
    u64 syscnt;
    u32 freq;
    u32 rsv;
};

// Needs no packing: the entries start at 8 and end at 8 + 55 * 16 = 888, rsv1 follows, freq_index
// sits at 892 and crc at 894, for 896 bytes in all.
struct lpm_aic_freq_syscnt {
    u32 magic;
    u32 rsv0;
    struct lpm_aic_freq_entry entries[LPM_AIC_FREQ_ENTRIES];
    u32 rsv1;
    u16 freq_index;
    u16 crc;
};

struct lpm_aic_adj_cause {
    unsigned long long reason;
    unsigned long long sys_time;
    unsigned long long utc_time;
};

u16 lpm_devmng_crc16(const void *data, u32 len);
int lpm_sharemem_probe(void *param, u32 param_num);
int lpm_sharemem_remove(void *param, u32 param_num);
int lpm_sharemem_check_reg_offset(u32 dev_id, unsigned long offset, unsigned long len);
int lpm_sharemem_get_value(u32 dev_id, unsigned long offset, void *buf, unsigned long len);
int lpm_read_aic_freq_adj_from_sharemem(u32 dev_id, struct lpm_aic_freq_adj *adj);
int lpm_get_adj_cause_from_sharemem(u32 dev_id, u32 tries, u32 wait_us, struct lpm_aic_adj_cause *out);
int lpm_read_aic_freq_syscnt_from_sharemem(u32 dev_id, u32 tries, u32 wait_us, struct lpm_aic_freq_syscnt *ring);
int lpm_aic_freq_get_adj_cause(u32 dev_id, u64 buf, u32 buf_len, u32 *out_len);
int lpm_aic_freq_drv_get_syscnt_info(u32 dev_id, void *out, u32 out_len, u32 *result_len);
int lpm_aic_freq_get_syscnt_info(u32 dev_id, void *out, u32 out_len, u32 *result_len);
int lpm_aic_freq_probe(void *param, u32 param_num);
int lpm_aic_freq_remove(void *param, u32 param_num);
void lpm_aic_freq_post_suspend(void);

// ---- features and call statistics
int lpm_dsmi_probe(void *param, u32 param_num);
int lpm_dsmi_remove(void *param, u32 param_num);
int lpm_statistics_probe(void *param, u32 param_num);
int lpm_statistics_remove(void *param, u32 param_num);
void lpm_statistics_suspend_prepare(void);
void lpm_statistics_post_suspend(void);

#ifdef __cplusplus
static_assert(sizeof(struct lpm_aic_freq_adj) == 36, "cause record");
static_assert(sizeof(struct lpm_aic_freq_syscnt) == 896, "frequency ring");
static_assert(offsetof(struct lpm_aic_freq_syscnt, freq_index) == 892, "ring index");
#endif
