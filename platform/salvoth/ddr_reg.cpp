// DDR controller access: the register windows of every valid channel of
// every chip, the flux statistics switched on once per device, snapshots of
// the counters and the bandwidth utilisation derived from two of them.
#include <linux/bitops.h>
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/suspend.h>

#include "salvoth_ddr.h"

// Maps a register window for the valid channels of each chip, then measures memory load by reading
// the traffic counters twice and relating the growth to what the frequency allows.
// ram_mng_ddr_init has to run first, since it fills g_map_regs and the channel bitmap the other
// functions walk. A rate query programs the counters if the device's flag is clear, then takes
// both snapshots under the device's register lock. After a resume the power-management callback
// clears the flags, so the next query programs the counters again.
#define DDR_CHAN_MASK_REG 0x3120000cULL
#define DDR_CHAN_MASK_MAP_LEN 32U
// Channels 0 to 11 count up from the low base and later ones from the high base: channel 1 is at
// 0xa5844000, channel 13 at 0x89044000. Chip c adds c << 39, so channel 1 of chip 1 is at
// 0x80a5844000.
#define DDR_LOW_BASE 0xa5804000ULL
#define DDR_HIGH_BASE 0x89004000ULL
#define DDR_CHAN_STRIDE 0x40000ULL
#define DDR_CHIP_SHIFT 39
#define DDR_WINDOW_LEN 0x1000U

#define DDR_REG_CTRL 0x930U
#define DDR_REG_MASTER 0x938U
#define DDR_REG_MASTER_MASK 0x940U
#define DDR_REG_WR_FLUX 0x948U
#define DDR_REG_RD_FLUX 0x94cU
#define DDR_REG_CNT_958 0x958U
#define DDR_REG_CNT_95C 0x95cU
#define DDR_MASTER_MASK_VAL 0x3f800U
#define DDR_MASTER_FILTER_ON 0x10000U
#define DDR_RATE_MAX 100U

struct ddr_hw_info {
    u32 valid_chn_num;
    u32 valid_chn_bitmap;
    u64 base[DDR_CHN_MAX];
};

static struct ddr_hw_info g_ddr_hw_info;
// Null before a successful init, after a failed one and after the exit; the two getters then
// answer -EINVAL.
static struct ddr_hw_info *g_ddr_info;
static void __iomem *g_map_regs[DDR_CHIP_MAX][DDR_CHN_MAX];
// Held across both snapshots of a measurement and across reprogramming, so that counters are not
// cleared between the two reads. Where both locks are needed, g_ddr_init_lock is taken first.
static struct mutex g_ddr_reg_lock[DDR_CHIP_MAX];
static struct mutex g_ddr_init_lock[DDR_CHIP_MAX];
static u32 g_ddr_statics_init_flag[DDR_CHIP_MAX];
// The last accepted utilisation rate of each device.
static u32 g_pre_rate[DDR_CHIP_MAX];

// Zeroes *val when it refuses a base or operation, so a reader that ignores the result sees 0 and
// not stale data. A write takes its value from *val, which a refusal therefore overwrites as well.
int memory_ddr_reg_op(u8 op, void __iomem *base, u32 offset, u32 *val)
{
    if (val == NULL) {
        mem_err("val is nullptr");
        return -EINVAL;
    }
    if (base == NULL || op > DDR_REG_OP_READ) {
        mem_err("Invalid para. (vir_addr=%pK; val=%pK; op_type=%u)", base, val, op);
        *val = 0;
        return -EINVAL;
    }
    if (op == DDR_REG_OP_READ) {
        *val = readl((u8 __iomem *)base + offset);
        rmb();
    } else {
        // Earlier stores must be visible before the register write can reach the device.
        wmb();
        writel(*val, (u8 __iomem *)base + offset);
    }
    return 0;
}

void __iomem *get_ddrc_chan_base_addr(u32 chip, u32 channel)
{
    if (chip >= DDR_CHIP_MAX || channel >= DDR_CHN_MAX)
        return NULL;
    return g_map_regs[chip][channel];
}

int get_ddr_hw_valid_chn_bitmap(u32 *bitmap)
{
    if (g_ddr_info == NULL || bitmap == NULL)
        return -EINVAL;
    *bitmap = g_ddr_info->valid_chn_bitmap;
    return 0;
}

int get_ddr_hw_valid_chn_number(u32 *num)
{
    if (g_ddr_info == NULL || num == NULL)
        return -EINVAL;
    *num = g_ddr_info->valid_chn_num;
    return 0;
}

// Unsigned subtraction stays right across a wrap: from 0xfffffff0 to 0x10 gives 0x20. Growth of
// 2^32 or more between the reads would be lost, which limits how far apart the snapshots may be.
u32 get_flux_diff(u32 a, u32 b)
{
    return b - a;
}

// Signed: the nanoseconds of the later time may be the smaller ones.
u64 get_ddr_time_interval(u64 s1, u64 ns1, u64 s2, u64 ns2)
{
    // The result is in microseconds: from 5 s 900000000 ns to 6 s 100000000 ns it is -800000 +
    // 1000000 = 200000.
    return (u64)(((s64)ns2 - (s64)ns1) / 1000 + ((s64)s2 - (s64)s1) * 1000000);
}

// Does not check dev_id, so callers must first make sure that it is below DDR_CHIP_MAX.
void lock_memory_ddr_reg_resource(u32 dev_id)
{
    mutex_lock(&g_ddr_reg_lock[dev_id]);
}

void unlock_memory_ddr_reg_resource(u32 dev_id)
{
    mutex_unlock(&g_ddr_reg_lock[dev_id]);
}

// Skips null slots and clears those it unmaps, so it also copes with the partly filled table of a
// failed init.
static void ddr_unmap_windows(void)
{
    u32 c, n;

    for (c = 0; c < DDR_CHIP_MAX; c++) {
        for (n = 0; n < DDR_CHN_MAX; n++) {
            if (g_map_regs[c][n] != NULL) {
                iounmap(g_map_regs[c][n]);
                g_map_regs[c][n] = NULL;
            }
        }
    }
}

// Reads one channel mask through a temporary mapping; it serves for the other chips too.
// g_ddr_info is set last, when the bitmap, count and bases are complete.
static int init_ddr_hw_info(void)
{
    void __iomem *reg = ioremap(DDR_CHAN_MASK_REG, DDR_CHAN_MASK_MAP_LEN);
    u32 mask, n;

    if (reg == NULL) {
        mem_err("ddr info ioremap fail");
        mem_err("ddr chan bitmap get error. (ret=%d)", -ENOMEM);
        mem_err("update ddr hardware info failed, ret = %d.", -ENOMEM);
        mem_err("init_ddr_hw_info fail");
        return -ENOMEM;
    }
    // Dropping the bits above the channel range keeps the count below in step with the channels
    // the loops visit. The shift needs DDR_CHN_MAX below 32.
    mask = readl(reg) & ((1U << DDR_CHN_MAX) - 1);
    iounmap(reg);
    mem_info("ddr chan_mask: 0x%x", mask);
    g_ddr_hw_info.valid_chn_bitmap = mask;
    g_ddr_hw_info.valid_chn_num = hweight32(mask);
    for (n = 0; n < DDR_CHN_MAX; n++)
        g_ddr_hw_info.base[n] = n < 12 ? DDR_LOW_BASE + DDR_CHAN_STRIDE * n : DDR_HIGH_BASE + DDR_CHAN_STRIDE * (n - 12);
    g_ddr_info = &g_ddr_hw_info;
    return 0;
}

// Maps windows for DDR_CHIP_MAX chips without asking how many devices are present. One failed
// mapping undoes the earlier ones.
int ram_mng_ddr_init(void)
{
    u32 c, n;
    int ret = init_ddr_hw_info();

    if (ret != 0)
        goto fail;
    for (c = 0; c < DDR_CHIP_MAX; c++)
        mutex_init(&g_ddr_reg_lock[c]);
    for (c = 0; c < DDR_CHIP_MAX; c++) {
        for (n = 0; n < DDR_CHN_MAX; n++) {
            if ((g_ddr_info->valid_chn_bitmap & (1U << n)) == 0)
                continue;
            g_map_regs[c][n] = ioremap(g_ddr_info->base[n] + ((u64)c << DDR_CHIP_SHIFT), DDR_WINDOW_LEN);
            if (g_map_regs[c][n] == NULL) {
                mem_err("Failed to ioremap ddr memory. (chip_num=%u; chan_num=%u)", c, n);
                ddr_unmap_windows();
                mem_err("ioremap_ddr_reg_space fail.");
                ret = -ENOMEM;
                goto fail;
            }
        }
    }
    mem_info("Ioremap success. (max_chip_num=%d; max_chan_num=%d)", (int)DDR_CHIP_MAX, (int)DDR_CHN_MAX);
    for (c = 0; c < DDR_CHIP_MAX; c++) {
        mutex_init(&g_ddr_init_lock[c]);
        g_ddr_statics_init_flag[c] = 0;
        g_pre_rate[c] = 0;
    }
    return 0;
fail:
    g_ddr_info = NULL;
    mem_err("Failed to init memory reg resource!");
    return ret;
}

// The caller must make sure that no measurement is running, since the windows are unmapped without
// taking the register locks.
void ram_mng_ddr_exit(void)
{
    ddr_unmap_windows();
    g_ddr_info = NULL;
}

// Hands over its own copy of the value, because memory_ddr_reg_op may overwrite it.
static int ddr_write(void __iomem *base, u32 offset, u32 value)
{
    return memory_ddr_reg_op(DDR_REG_OP_WRITE, base, offset, &value);
}

// Programs the valid channels one by one. The first failing write ends the walk: channels before
// it keep counting, while the error makes the caller leave the init flag clear, so that a later
// call repeats the whole sequence. dev_id has to be in range, as it indexes the lock array.
int enable_flux_statistics(u32 dev_id)
{
    u32 bitmap = 0, n, master = get_ddr_prof_cfg(dev_id)[1];
    int ret = get_ddr_hw_valid_chn_bitmap(&bitmap);

    if (ret != 0) {
        mem_err("Failed to get ddr channel bitmap");
        return ret;
    }
    lock_memory_ddr_reg_resource(dev_id);
    for (n = 0; n < DDR_CHN_MAX; n++) {
        void __iomem *base = get_ddrc_chan_base_addr(dev_id, n);

        if ((bitmap & (1U << n)) == 0)
            continue;
        // Counting stops before the filter and counters change and restarts with the last write,
        // so a new count begins from zero.
        ret = ddr_write(base, DDR_REG_CTRL, 0);
        if (ret != 0) {
            unlock_memory_ddr_reg_resource(dev_id);
            mem_err("Failed to write reg. (dev_id=%u; ret=%d)", dev_id, ret);
            return ret;
        }
        // memory_ddr_stat_init_from_reg stores DDR_NO_MASTER beforehand, so on that path this
        // branch is skipped and the filter registers keep their content.
        if (master != DDR_NO_MASTER) {
            ret = ddr_write(base, DDR_REG_MASTER, (master & 0x1fffffU) << 11 | DDR_MASTER_FILTER_ON);
            if (ret != 0)
                mem_err("Failed to set master id for master id. (ret=%d; master_id=%u)", ret, master);
            if (ret == 0) {
                ret = ddr_write(base, DDR_REG_MASTER_MASK, DDR_MASTER_MASK_VAL);
                if (ret != 0)
                    mem_err("Failed to set master id for master id mask. (ret=%d; master_id=%u)", ret, master);
            }
            if (ret != 0) {
                mem_err("Failed to set master id. (dev_id=%u; ret=%d)", dev_id, ret);
                break;
            }
        }
        ret = ddr_write(base, DDR_REG_RD_FLUX, 0);
        if (ret == 0)
            ret = ddr_write(base, DDR_REG_WR_FLUX, 0);
        if (ret != 0) {
            mem_err("Failed to clear ddr flux reg. (ret=%d; item_num=%d).", ret, (int)n);
            mem_err("Failed to clear flux reg. (dev_id=%u; ret=%d)", dev_id, ret);
            break;
        }
        ret = ddr_write(base, DDR_REG_CTRL, 1);
        if (ret != 0) {
            mem_err("Failed to enalbe flux statistic. (dev_id=%u; ret=%d)", dev_id, ret);
            break;
        }
    }
    unlock_memory_ddr_reg_resource(dev_id);
    return ret;
}

// Concurrent callers wait on the init lock, and the flag is set after success alone, so a failed
// attempt is repeated by the next call.
int memory_ddr_stat_init_from_reg(u32 dev_id)
{
    int ret;

    if (dev_id >= DDR_CHIP_MAX) {
        mem_err("Invalid parameter. (device_id=%u)", dev_id);
        return -EINVAL;
    }
    mutex_lock(&g_ddr_init_lock[dev_id]);
    if (g_ddr_statics_init_flag[dev_id] == 0) {
        get_ddr_prof_cfg(dev_id)[1] = DDR_NO_MASTER;
        ret = enable_flux_statistics(dev_id);
        if (ret != 0) {
            mutex_unlock(&g_ddr_init_lock[dev_id]);
            mem_err("enable_flux_statistics fail. (ret=%d; dev_id=%u)", ret, dev_id);
            return ret;
        }
        g_ddr_statics_init_flag[dev_id] = 1;
    }
    mutex_unlock(&g_ddr_init_lock[dev_id]);
    return 0;
}

// Channels outside the bitmap stay zero, times included, and so add nothing to the difference of
// two snapshots. After a failed read the snapshot is partly filled and must not be used.
int get_ddr_statistic_info_from_reg(u32 dev_id, struct ddr_flux_snapshot *snap)
{
    static const u32 order[4] = {DDR_REG_RD_FLUX, DDR_REG_WR_FLUX, DDR_REG_CNT_958, DDR_REG_CNT_95C};
    struct timespec64 ts;
    u32 bitmap = 0, n, i;
    int ret = get_ddr_hw_valid_chn_bitmap(&bitmap);

    if (ret != 0) {
        mem_err("Failed to get ddr channel bitmap");
        return ret;
    }
    memset(snap, 0, sizeof(*snap));
    ktime_get_ts64(&ts);  // the monotonic clock, read once for all channels
    for (n = 0; n < DDR_CHN_MAX; n++) {
        void __iomem *base = get_ddrc_chan_base_addr(dev_id, n);
        u32 v[4];

        if ((bitmap & (1U << n)) == 0)
            continue;
        snap->time[n].sec = (u64)ts.tv_sec;
        snap->time[n].nsec = (u64)ts.tv_nsec;
        for (i = 0; i < 4; i++) {
            ret = memory_ddr_reg_op(DDR_REG_OP_READ, base, order[i], &v[i]);
            if (ret != 0) {
                mem_err("Failed to get stat info. (ret=%d; dev_id=%u; chan_num=%d; item_num=%d)", ret, dev_id, (int)n,
                        (int)i);
                return ret;
            }
        }
        snap->rd_flux[n] = v[0];
        snap->wr_flux[n] = v[1];
        snap->cnt_958[n] = v[2];
        snap->cnt_95c[n] = v[3];
    }
    return 0;
}

// Keeps the register lock from the first read to the end, sleeps included, so measurements of one
// device run one after another. *rate is written on success alone. Both snapshots share one
// allocation, released through s1.
static int memory_calc_bw_util_rate(u32 dev_id, u32 chan_num, u32 *rate)
{
    struct ddr_flux_snapshot *s1, *s2;
    u64 flux = 0, time = 0, t_avg, bw_max, bw, r;
    u32 valid = 0, freq = 0, n;
    int ret;

    if (rate == NULL || dev_id >= DDR_CHIP_MAX) {
        mem_err("Invalid para. (data=%pK; device_id=%u)", rate, dev_id);
        return -EINVAL;
    }
    s1 = (struct ddr_flux_snapshot *)kzalloc(2 * sizeof(*s1), GFP_KERNEL);
    if (s1 == NULL)
        return -ENOMEM;
    s2 = s1 + 1;
    lock_memory_ddr_reg_resource(dev_id);
    ret = get_ddr_statistic_info_from_reg(dev_id, s1);
    if (ret != 0) {
        mem_err("Failed to get ddr stat info for the first time . (ret=%d; dev_id=%u)", ret, dev_id);
        goto out;
    }
    msleep(100);
    ret = get_ddr_statistic_info_from_reg(dev_id, s2);
    if (ret != 0) {
        mem_err("Failed to get ddr stat info for the seconed time. (ret=%d; dev_id=%u)", ret, dev_id);
        goto out;
    }
    msleep(10);
    if (chan_num == 0) {
        mem_err("Channel num is 0.");
        ret = -EINVAL;
        goto calc_fail;
    }
    for (n = 0; n < DDR_CHN_MAX; n++) {
        flux += get_flux_diff(s1->rd_flux[n], s2->rd_flux[n]);
        flux += get_flux_diff(s1->wr_flux[n], s2->wr_flux[n]);
        // Times are summed over the channels: 24 valid channels at 100000 us each give 2400000,
        // and dividing by the valid count restores 100000.
        time += get_ddr_time_interval(s1->time[n].sec, s1->time[n].nsec, s2->time[n].sec, s2->time[n].nsec);
    }
    ret = get_ddr_hw_valid_chn_number(&valid);
    if (ret != 0 || valid == 0) {
        mem_err("Channel_num is invalid. (channel_num=%u)", valid);
        ret = -EINVAL;
        goto calc_fail;
    }
    t_avg = time / valid;
    ret = memory_get_ddr_frequency_info(dev_id, &freq);
    if (ret != 0) {
        mem_err("Failed to get freq and bandwidth. (dev_id=%u; ret=%d)", dev_id, ret);
        mem_err("Failed to update max bandwidth. (ret=%d; dev_id=%u)", ret, dev_id);
        goto calc_fail;
    }
    bw_max = (u64)freq * 32 * chan_num / 8;
    if (t_avg == 0) {
        mem_err("Timestamp error. (dev_id=%u), (time_interval=%lu)", dev_id, (unsigned long)t_avg);
        ret = -ETIME;
        goto calc_fail;
    }
    // This is counts per second divided by 65536: 655360000 counts in 100000 us give 100000. The
    // product fits in 64 bits, since the 32-bit differences of fewer than 32 channels sum to less
    // than 2^38.
    bw = flux * 1000000ULL / (t_avg * 65536ULL);
    if (bw_max == 0) {
        mem_err("Check ddr bandwidth error. (ddr_bandwidth=%lu)", (unsigned long)bw_max);
        ret = -1;
        goto calc_fail;
    }
    // A frequency of 3200 and 24 channels make bw_max 307200, so a bw of 100000 gives 32, rounded
    // down. Above 100 the call still succeeds but reports the last accepted rate, which is 0 at
    // first.
    r = bw * 100 / bw_max;
    if (r > DDR_RATE_MAX) {
        *rate = READ_ONCE(g_pre_rate[dev_id]);
    } else {
        *rate = (u32)r;
        WRITE_ONCE(g_pre_rate[dev_id], (u32)r);
    }
    goto out;
calc_fail:
    mem_err("Failed to calculate bandwidth utilization rate. (ret=%d; dev_id=%u)", ret, dev_id);
out:
    unlock_memory_ddr_reg_resource(dev_id);
    kfree(s1);
    return ret;
}

// chan_num is checked here, dev_id in memory_ddr_stat_init_from_reg and rate in
// memory_calc_bw_util_rate. A successful call sleeps for at least 120 ms, so it cannot run in
// atomic context.
int memory_get_ddr_bw_util_rate(u32 dev_id, int chan_num, u32 *rate)
{
    int ret;

    if (chan_num < 1 || chan_num > (int)DDR_CHN_MAX) {
        mem_err("Invalid parameter. (chan_num=%u)", (u32)chan_num);
        return -EINVAL;
    }
    ret = memory_ddr_stat_init_from_reg(dev_id);
    if (ret != 0) {
        mem_err("Failed to init ddr stat. (ret=%d)", ret);
        return ret;
    }
    msleep(10);
    ret = memory_calc_bw_util_rate(dev_id, (u32)chan_num, rate);
    if (ret != 0)
        mem_err("Failed to get bw util rate failed. (ret=%d; dev_id=%u)", ret, dev_id);
    return ret;
}

// ---- power management -------------------------------------------------------------------------
static int memory_ddr_sr_notofier(struct notifier_block *nb, unsigned long event, void *data)
{
    u32 dev_num = 0, d;
    int ret;

    (void)nb;
    (void)data;
    // Reacts to the end of a suspend or hibernation and touches no register; the next rate query
    // does the programming. If the device count is not available, the flags keep their values.
    if (event != PM_POST_HIBERNATION && event != PM_POST_SUSPEND)
        return NOTIFY_DONE;
    ret = devdrv_get_devnum(&dev_num);
    if (ret != 0) {
        mem_err("Get dev_num failed, ret %d", ret);
        return NOTIFY_OK;
    }
    dev_num = min(dev_num, DDR_CHIP_MAX);
    for (d = 0; d < dev_num; d++) {
        mutex_lock(&g_ddr_init_lock[d]);
        g_ddr_statics_init_flag[d] = 0;
        mutex_unlock(&g_ddr_init_lock[d]);
    }
    return NOTIFY_OK;
}

// A priority below the default of 0 puts this callback after the default ones in the notifier
// chain.
static struct notifier_block g_memory_ddr_sr_nb = {
    .notifier_call = memory_ddr_sr_notofier,
    .priority = -1,
};

// ram_mng_ddr_init has to come first, since the callback takes mutexes that it initialises.
int memory_pm_notifier_init(void)
{
    int ret = register_pm_notifier(&g_memory_ddr_sr_nb);

    if (ret != 0)
        mem_err("register memory ddr sr notifier fail, ret: %d", ret);
    return ret;
}

void memory_pm_notifier_deinit(void)
{
    unregister_pm_notifier(&g_memory_ddr_sr_nb);
}
