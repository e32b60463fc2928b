// Memory statistics scan: a periodic task measures ECC statistics and DDR
// bandwidth utilisation of every device into a cache, backing off on
// failures; the device-manager queries answer from that cache.
#include <linux/delay.h>
#include <linux/ktime.h>
#include <linux/string.h>

#include "salvoth_ddr.h"

#define SCAN_DEV_MAX 4U
// Both scans share this layout: the rate is the u32 at bytes 4 to 7 and the ECC record fills bytes
// 32 to 55 (32 + 24 = 56). A longer record or a later offset needs a larger area, or the copies
// run past its end.
#define SCAN_AREA_LEN 56U
#define SCAN_RATE_OFF 4U
#define SCAN_ECC_OFF 32U
#define SCAN_PERIOD_MS 2000U
#define SCAN_KEEP_BACKOFF_MS 60000ULL
#define SCAN_DEV_SLEEP_MS 10U
#define QUERY_IN_LEN 24U
#define ECC_STAT_LEN 24U

// Back-off state of one device under one scan. It is touched only by the scan task and, before
// that task is registered, by ram_mng_scan_init, so it has no lock. `countdown` is the number of
// passes still to skip; a zero failure time means no failure since the last success.
struct memory_scan_dev {
    u32 backoff;
    u32 countdown;
    u64 fail_sec;
    u64 fail_usec;
};

// One kind of measurement. `scan` fills its own part of a SCAN_AREA_LEN buffer and returns 0, or
// returns an error, which leaves `result` as it was. With `enabled` at 0 the periodic scan passes
// the entry over and the queries measure on the spot instead of reading `result`.
struct memory_scan_entry {
    int (*scan)(u32 dev_id, u8 *area);
    u32 kind;
    u32 sub_kind;
    struct memory_scan_dev dev[SCAN_DEV_MAX];
    u32 enabled;
    u8 result[SCAN_DEV_MAX][SCAN_AREA_LEN];
};

static int memory_get_ddr_bw_util_scan(u32 dev_id, u8 *area)
{
    u32 num = 0, rate = 0;
    int ret = get_ddr_hw_valid_chn_number(&num);

    if (ret != 0) {
        mem_err("Failed get ddr hardware channel number. (dev_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    ret = memory_get_ddr_bw_util_rate(dev_id, (int)num, &rate);
    if (ret != 0) {
        mem_err("Failed get ddr bw util rate. (dev_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    WRITE_ONCE(*(u32 *)(area + SCAN_RATE_OFF), rate);
    return 0;
}

// The ECC statistics record of the query: the counts at 16 and 20, the words
// at 8 and 12 zero. The manager's own record carries the single-bit count at
// byte 8 and the multi-bit count at byte 16, so it is read, not passed on.
struct memory_ecc_statistics {
    u32 dev_id;
    u32 type;
    u32 reserved0;
    u32 reserved1;
    u32 single_bit_cnt;
    u32 multi_bit_cnt;
};
static_assert(sizeof(struct memory_ecc_statistics) == ECC_STAT_LEN, "ecc statistics query record");

// Sets the counts and reserved words only on success: `dev_id` and `type` are inputs and stay, and
// a failed call leaves the record as the caller set it.
static int get_ecc_statistics_from_lp(struct memory_ecc_statistics *rec)
{
    struct devdrv_ecc_statistics dm;
    int ret;

    memset(&dm, 0, sizeof(dm));
    dm.dev_id = rec->dev_id;
    dm.type = rec->type;
    ret = devdrv_get_ecc_statistics(&dm);
    if (ret != 0) {
        mem_err("Get ecc statistics failed. (ret=%d)", ret);
        return ret;
    }
    rec->reserved0 = 0;
    rec->reserved1 = 0;
    rec->single_bit_cnt = dm.single_bit;
    rec->multi_bit_cnt = dm.multi_bit;
    return 0;
}

static int memory_get_ecc_static_scan(u32 dev_id, u8 *area)
{
    struct memory_ecc_statistics rec;
    int ret;

    memset(&rec, 0, sizeof(rec));
    rec.dev_id = dev_id;
    rec.type = 0;
    ret = get_ecc_statistics_from_lp(&rec);
    if (ret != 0) {
        mem_err("Get ddr ecc statistics failed. (dev_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    memcpy(area + SCAN_ECC_OFF, &rec, sizeof(rec));
    return 0;
}

// Queries find a row by `kind` and `sub_kind`, the two numbers after the function: (0, 0) is
// bandwidth, (1, 0) is ECC, so an ECC query with a type other than 0 matches no row.
// ram_mng_scan_init clears rows 0 and 1 by index; a new row needs its own clearing there.
static struct memory_scan_entry g_memory_scan_list[] = {
    {memory_get_ddr_bw_util_scan, 0, 0, {}, 1, {}},
    {memory_get_ecc_static_scan, 1, 0, {}, 1, {}},
};
static const u32 g_scan_list_size = ARRAY_SIZE(g_memory_scan_list);
static u32 g_timer_task_id;
// The cache is written by the scan task and read by the queries.
static DEFINE_SPINLOCK(g_scan_cache_lock);

static struct memory_scan_entry *find_operate_info_str(u32 kind, u32 sub_kind)
{
    u32 i;

    for (i = 0; i < g_scan_list_size; i++) {
        if (g_memory_scan_list[i].kind == kind && g_memory_scan_list[i].sub_kind == sub_kind)
            return &g_memory_scan_list[i];
    }
    return NULL;
}

// Measures one device and publishes the result. The scan works on a private copy, so the spinlock
// covers only the two copies and a query never sees a half-written area. On failure the cache is
// left alone: queries go on answering with the last good values, or with zeros if no scan has
// succeeded yet.
static void memory_scan_one(struct memory_scan_entry *e, u32 d)
{
    struct memory_scan_dev *sd = &e->dev[d];
    u8 area[SCAN_AREA_LEN];
    struct timespec64 now;
    unsigned long flags;

    spin_lock_irqsave(&g_scan_cache_lock, flags);
    // Starting from the cached bytes keeps those the scan does not set; otherwise uninitialised
    // stack bytes would end up in the cache.
    memcpy(area, e->result[d], sizeof(area));
    spin_unlock_irqrestore(&g_scan_cache_lock, flags);
    if (e->scan(d, area) == 0) {
        spin_lock_irqsave(&g_scan_cache_lock, flags);
        memcpy(e->result[d], area, sizeof(area));
        spin_unlock_irqrestore(&g_scan_cache_lock, flags);
        memset(sd, 0, sizeof(*sd));
        return;
    }
    ktime_get_real_ts64(&now);
    // A failure less than 60 s after the previous one doubles the back-off: 1, 2, 4 and so on.
    // With passes about 2 s apart, a back-off of 16 retries after 17 passes, some 34 s, and
    // doubles to 32; that one retries after about 66 s and so stays at 32. This is what bounds the
    // growth.
    if ((sd->fail_sec != 0 || sd->fail_usec != 0) &&
        ((u64)now.tv_sec * 1000 + (u64)now.tv_nsec / 1000000) - (sd->fail_sec * 1000 + sd->fail_usec / 1000) >=
            SCAN_KEEP_BACKOFF_MS) {
        // A failure long after the previous one keeps the current back-off.
    } else {
        sd->backoff = sd->backoff == 0 ? 1 : sd->backoff * 2;
    }
    // A back-off of 1 skips one pass: the next pass only counts down to 0, and the one after it
    // scans.
    sd->countdown = sd->backoff;
    sd->fail_sec = (u64)now.tv_sec;
    sd->fail_usec = (u64)now.tv_nsec / 1000;
}

static int ram_mng_scan_task(u64 user_data)
{
    u32 dev_num = 0, i, d;
    int ret = devdrv_get_devnum(&dev_num);

    (void)user_data;
    if (ret != 0) {
        mem_err("Get device num failed. (ret=%d)", ret);
        return -1;
    }
    dev_num = min(dev_num, SCAN_DEV_MAX);
    for (i = 0; i < g_scan_list_size; i++) {
        struct memory_scan_entry *e = &g_memory_scan_list[i];

        for (d = 0; d < dev_num; d++) {
            if (e->enabled != 0) {
                if (e->dev[d].countdown > 0)
                    e->dev[d].countdown--;
                else
                    memory_scan_one(e, d);
            }
            // Sleeps after each device of each scan, skipped or not: two scans over two devices
            // add at least 40 ms to a pass. The task must therefore run where sleeping is allowed.
            msleep(SCAN_DEV_SLEEP_MS);
        }
    }
    return 0;
}

int ram_mng_scan_init(void)
{
    struct dms_timer_task task;
    int ret;

    // The scan state is cleared before the task is registered, since from then on the task may run
    // and change it.
    memset(&task, 0, sizeof(task));
    memset(g_memory_scan_list[0].dev, 0, sizeof(g_memory_scan_list[0].dev));
    memset(g_memory_scan_list[1].dev, 0, sizeof(g_memory_scan_list[1].dev));
    memset(g_memory_scan_list[0].result, 0, sizeof(g_memory_scan_list[0].result));
    memset(g_memory_scan_list[1].result, 0, sizeof(g_memory_scan_list[1].result));
    task.expire_ms = SCAN_PERIOD_MS;
    task.user_data = 0;
    task.task_mode = 1;
    task.exec_task = ram_mng_scan_task;
    ret = dms_timer_task_register(&task, &g_timer_task_id);
    if (ret != 0)
        mem_err("Dms timer task register failed. (ret=%d)", ret);
    return ret;
}

void ram_mng_scan_uninit(void)
{
    int ret = dms_timer_task_unregister(g_timer_task_id);

    if (ret != 0)
        mem_err("Dms timer task unregister failed. (ret=%d)", ret);
}

// ---- queries ------------------------------------------------------------------------------------
static int memory_get_ecc_statistics(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    struct memory_ecc_statistics rec;
    struct memory_scan_entry *e;
    unsigned long flags;
    int ret;

    (void)feature;
    if (in == NULL) {
        mem_err("in is NULL");
        return -EINVAL;
    }
    if (in_len != ECC_STAT_LEN) {
        mem_err("Invalid parameter. (in_len=%u)", in_len);
        return -EINVAL;
    }
    if (out == NULL) {
        mem_err("out is NULL");
        return -EINVAL;
    }
    if (out_len != ECC_STAT_LEN) {
        mem_err("Invalid parameter. (out_len=%u)", out_len);
        return -EINVAL;
    }
    memcpy(&rec, in, sizeof(rec));
    if (rec.dev_id >= SCAN_DEV_MAX) {
        mem_err("Invalid parameter. (dev_id=%u)", rec.dev_id);
        mem_err("para_valid_check failed. (ret=%d)", -EINVAL);
        return -EINVAL;
    }
    e = find_operate_info_str(1, rec.type);
    if (e == NULL) {
        mem_err("Get ecc static handle struct failed. (dev_id=%u)", rec.dev_id);
        return -EINVAL;
    }
    if (e->enabled != 0) {
        spin_lock_irqsave(&g_scan_cache_lock, flags);
        // Replaces the whole record, `dev_id` and `type` included, with what the last successful
        // scan stored. Until a scan of this device succeeds the answer is all zeros with return
        // code 0, and the same holds for an index below 4 that has no device.
        memcpy(&rec, e->result[rec.dev_id] + SCAN_ECC_OFF, sizeof(rec));
        spin_unlock_irqrestore(&g_scan_cache_lock, flags);
    } else {
        u32 dev = rec.dev_id;

        ret = get_ecc_statistics_from_lp(&rec);
        if (ret != 0) {
            mem_err("Get ddr ecc statistics failed.(dev_id=%u; ret=%d)", dev, ret);
            mem_err("query_ecc_statics_info failed.(dev_id=%u; ret=%d)", dev, ret);
            return ret;
        }
    }
    memcpy(out, &rec, sizeof(rec));
    return 0;
}

// A 24-byte request answered with one u32: the bandwidth and device-information queries.
static int bandwidth_utilization_para_check(const char *in, u32 in_len, const char *out, u32 out_len)
{
    if (in == NULL) {
        mem_err("in is NULL");
        return -EINVAL;
    }
    if (out == NULL) {
        mem_err("out is NULL");
        return -EINVAL;
    }
    if (in_len != QUERY_IN_LEN || out_len != sizeof(u32)) {
        mem_err("Invalid parameter. (in_len=%u; out_len=%u)", in_len, out_len);
        return -EINVAL;
    }
    return 0;
}

static int memory_get_ddr_bandwidth_utilization_rate(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    struct memory_scan_entry *e;
    unsigned long flags;
    u32 dev, chan_num, rate = 0;
    int ret;

    (void)feature;
    if (bandwidth_utilization_para_check(in, in_len, out, out_len) != 0)
        return -EINVAL;
    memcpy(&dev, in, sizeof(dev));
    // The request carries the device at byte 0 and the channel count at byte 8. The channel count
    // matters only when the periodic scan is disabled; the cached rate was measured with the count
    // read from the hardware.
    memcpy(&chan_num, in + 8, sizeof(chan_num));
    if (dev >= SCAN_DEV_MAX) {
        mem_err("Invalid parameter. (dev_id=%u)", dev);
        return -EINVAL;
    }
    e = find_operate_info_str(0, 0);
    if (e == NULL) {
        mem_err("Get ecc static handle struct failed. (dev_id=%u)", dev);
        return -EINVAL;
    }
    if (e->enabled != 0) {
        spin_lock_irqsave(&g_scan_cache_lock, flags);
        memcpy(&rate, e->result[dev] + SCAN_RATE_OFF, sizeof(rate));
        spin_unlock_irqrestore(&g_scan_cache_lock, flags);
    } else {
        ret = memory_get_ddr_bw_util_rate(dev, (int)chan_num, &rate);
        if (ret != 0) {
            mem_err("Get ddr bw util failed. (dev_id=%u; ret=%d)", dev, ret);
            return ret;
        }
    }
    memcpy(out, &rate, sizeof(rate));
    mem_debug("Get ddr bw util rate success. (dev_id=%u; rate=%u)", dev, rate);
    return 0;
}

static int memory_dmsi_get_device_info(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    memory_info_fn fn;
    u32 dev, sub, len, size = 0;
    u64 buf;
    int ret;

    (void)feature;
    if (bandwidth_utilization_para_check(in, in_len, out, out_len) != 0)
        return -EINVAL;
    // The request carries the device at byte 0, the sub-command at 4, a 64-bit buffer address at 8
    // and its length at 16; the last four bytes are not read. The address is passed on as a number
    // and is not dereferenced here.
    memcpy(&dev, in, 4);
    memcpy(&sub, in + 4, 4);
    memcpy(&buf, in + 8, 8);
    memcpy(&len, in + 16, 4);
    if (buf == 0) {
        mem_err("in buffer is NULL");
        return -EINVAL;
    }
    if (dev >= SCAN_DEV_MAX) {
        mem_err("Invalid parameter. (dev_id=%u)", dev);
        return -EINVAL;
    }
    fn = memory_get_device_info_handle(sub);
    if (fn == NULL) {
        mem_err("Command not support. (sub_cmd=%u)", sub);
        return -EOPNOTSUPP;
    }
    ret = fn(dev, sub, buf, len, &size);
    if (ret != 0) {
        mem_err("Get device info failed. (ret=%d; dev_id=%u; sub_cmd=%u)", ret, dev, sub);
        return ret;
    }
    memcpy(out, &size, sizeof(size));
    return 0;
}

static struct dms_feature_def _feature_def[] = {
    {"salvoth", 0x1f, 0, NULL, NULL, 0x7ff, 0, memory_get_ecc_statistics},
    {"salvoth", 0x47, 0, NULL, NULL, 0x7ff, 0, memory_get_ddr_bandwidth_utilization_rate},
    {"salvoth", 0x6003f, 0, "main_cmd=0x9", NULL, 0x7ff, 0, memory_dmsi_get_device_info},
};
static struct dms_feature_def *_feature_table;
static u32 _feature_table_size;

void _init_module_MODULE_MEMORY(void)
{
    _feature_table = _feature_def;
    _feature_table_size = ARRAY_SIZE(_feature_def);
    (void)memory_feature_table_register(_feature_table, _feature_table_size);
}

void _exit_module_MODULE_MEMORY(void)
{
    // The pointer doubles as the mark that the table was handed over: a second call, or one
    // without a preceding init, does nothing.
    if (_feature_table != NULL)
        memory_feature_table_unregister(_feature_table, _feature_table_size);
    _feature_table = NULL;
    _feature_table_size = 0;
}
