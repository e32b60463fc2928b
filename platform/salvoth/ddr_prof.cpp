// DDR profiling samples: a profiling driver sets a device's sampling
// configuration and then takes, per call, one record per valid channel and
// reported direction with the traffic since the previous call.
#include <linux/bitops.h>
#include <linux/export.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "salvoth_ddr.h"

#define DDR_PROF_CFG_WORDS 5U
#define DDR_PROF_CFG_ONE 16U
#define DDR_PROF_CFG_TWO 20U
#define DDR_PROF_REC_LEN 20U
#define DDR_PROF_MIN_PER_EVENT 48U

struct ddr_prof_arg {
    u32 dev_id;
    u32 reserved0;
    u32 *cfg;
    u32 cfg_size;
    u32 reserved1;
    u8 *buf;
    u32 buf_len;
};
static_assert(offsetof(struct ddr_prof_arg, buf) == 24, "prof buffer");
static_assert(offsetof(struct ddr_prof_arg, buf_len) == 32, "prof buffer length");

struct ddr_prof_rec {
    u32 interval_us;
    u32 traffic;
    u32 dir;
    u32 channel;
    u32 master;
};

static u32 g_ddr_prof_cfg[DDR_CHIP_MAX][DDR_PROF_CFG_WORDS];
static struct ddr_flux_snapshot g_ddr_flux_info_bk[DDR_CHIP_MAX];
static struct ddr_flux_time g_time_stamp_start[DDR_CHIP_MAX];

u32 *get_ddr_prof_cfg(u32 dev_id)
{
    return g_ddr_prof_cfg[dev_id];
}

void memory_ddr_prof_reset(void)
{
    memset(g_ddr_prof_cfg, 0, sizeof(g_ddr_prof_cfg));
    memset(g_ddr_flux_info_bk, 0, sizeof(g_ddr_flux_info_bk));
    memset(g_time_stamp_start, 0, sizeof(g_time_stamp_start));
}

static int ddr_prof_check_cfg(const u32 *cfg, u32 size)
{
    u32 n = cfg[2];

    if (n != 1 && n != 2) {
        mem_err("Cfg event_num is error. (event_num=%u)", n);
        return -EINVAL;
    }
    if ((n == 1 && (size != DDR_PROF_CFG_ONE || cfg[3] > 1)) ||
        (n == 2 && (size != DDR_PROF_CFG_TWO || cfg[3] > 1 || cfg[4] > 1))) {
        mem_err("Event value is error. (event_num=%u; data_size=%u)", n, size);
        return -EINVAL;
    }
    if (cfg[1] >= DDR_CHN_MAX && cfg[1] != DDR_NO_MASTER) {
        mem_err("Master id is error. (master_id=%u)", cfg[1]);
        return -EINVAL;
    }
    return 0;
}

int memory_ddr_prof_init_user_cfg(struct ddr_prof_arg *arg)
{
    u32 words[DDR_PROF_CFG_WORDS] = {0};
    u32 dev;
    int ret;

    if (arg == NULL || arg->cfg == NULL || arg->dev_id >= DDR_CHIP_MAX ||
        (arg->cfg_size != DDR_PROF_CFG_ONE && arg->cfg_size != DDR_PROF_CFG_TWO)) {
        mem_err("Invalid parameter. (data=%pK; device_id=%u; data_size=%u)", arg != NULL ? arg->cfg : NULL,
                arg != NULL ? arg->dev_id : 0, arg != NULL ? arg->cfg_size : 0);
        return -EINVAL;
    }
    dev = arg->dev_id;
    ret = memory_ddr_stat_init_from_reg(dev);
    if (ret != 0) {
        mem_err("Failed to init ddr stat. (ret=%d; ddev_id=%u)", ret, dev);
        return ret;
    }
    memcpy(words, arg->cfg, arg->cfg_size);
    ret = ddr_prof_check_cfg(words, arg->cfg_size);
    if (ret != 0) {
        mem_err("Check cfg data error. (ret=%d; dev_id=%u)", ret, dev);
        return -EINVAL;
    }
    memcpy(g_ddr_prof_cfg[dev], words, sizeof(words));
    mem_info("Device_id:%u, Ddr_prof_cfg_period:%u, Ddr_prof_cfg_master_id:%u,\t\tDdr_prof_cfg_event_num:%u, "
             "Ddr_prof_cfg_event[0]:%u, Ddr_prof_cfg_event[1]:%u.",
             dev, words[0], words[1], words[2], words[3], words[4]);
    if (words[1] != DDR_NO_MASTER) {
        ret = enable_flux_statistics(dev);
        if (ret != 0) {
            mem_err("Failed to enable ddr flux stat. (dev_id=%u; ret=%d)", dev, ret);
            return ret;
        }
    }
    ret = get_ddr_statistic_info_from_reg(dev, &g_ddr_flux_info_bk[dev]);
    if (ret != 0) {
        mem_err("Failed to get ddr stat info . (dev_id=%u; ret=%d)", dev, ret);
        return ret;
    }
    g_time_stamp_start[dev] = g_ddr_flux_info_bk[dev].time[0];
    return 0;
}
EXPORT_SYMBOL(memory_ddr_prof_init_user_cfg);

// Writes one record when it fits; false once the buffer is used up (the
// record written was the last that fits, or none fits any more).
static bool ddr_prof_put(u8 *buf, u32 len, u32 *off, const struct ddr_prof_rec *rec, bool more)
{
    if (*off + DDR_PROF_REC_LEN > len)
        return false;
    memcpy(buf + *off, rec, sizeof(*rec));
    *off += DDR_PROF_REC_LEN;
    if (*off >= len || (more && *off + DDR_PROF_REC_LEN > len))
        return false;
    return true;
}

int memory_ddr_prof_sample(struct ddr_prof_arg *arg)
{
    struct ddr_flux_snapshot *cur, *bk;
    u32 rd[DDR_CHN_MAX], wr[DDR_CHN_MAX], iv[DDR_CHN_MAX];
    u32 dev, bitmap = 0, n, e, off = 0, nev, master, nchan = 0, k = 0, total;
    struct ddr_flux_time start;
    int ret;

    if (arg == NULL || arg->buf == NULL || arg->dev_id >= DDR_CHIP_MAX ||
        arg->buf_len < DDR_PROF_MIN_PER_EVENT * g_ddr_prof_cfg[arg->dev_id][2]) {
        mem_err("Invalid parameter. (buf=%pK; device_id=%u; len=%u)", arg != NULL ? arg->buf : NULL,
                arg != NULL ? arg->dev_id : 0, arg != NULL ? arg->buf_len : 0);
        return -EINVAL;
    }
    dev = arg->dev_id;
    cur = (struct ddr_flux_snapshot *)kzalloc(sizeof(*cur), GFP_KERNEL);
    if (cur == NULL)
        return -ENOMEM;
    ret = get_ddr_statistic_info_from_reg(dev, cur);
    if (ret != 0) {
        mem_err("Failed to get ddr flux statistic info. (dev_id=%u; ret=%d)", dev, ret);
        kfree(cur);
        return ret;
    }
    bk = &g_ddr_flux_info_bk[dev];
    start = g_time_stamp_start[dev];
    for (n = 0; n < DDR_CHN_MAX; n++) {
        rd[n] = get_flux_diff(bk->rd_flux[n], cur->rd_flux[n]);
        wr[n] = get_flux_diff(bk->wr_flux[n], cur->wr_flux[n]);
        iv[n] = (u32)get_ddr_time_interval(start.sec, start.nsec, cur->time[n].sec, cur->time[n].nsec);
        mem_debug("tx_flux. (dev_id=%u; rd[%u]=%u; wr[%u]=%u)", dev, n, rd[n], n, wr[n]);
    }
    *bk = *cur;
    kfree(cur);
    ret = get_ddr_hw_valid_chn_bitmap(&bitmap);
    if (ret != 0) {
        mem_err("Get channel bit map failed.");
        return ret;  // an error, not a full buffer
    }
    nev = min(g_ddr_prof_cfg[dev][2], 2U);
    master = g_ddr_prof_cfg[dev][1];
    nchan = hweight32(bitmap);
    total = nev * nchan * (master != DDR_NO_MASTER ? 2U : 1U);
    for (e = 0; e < nev; e++) {
        u32 dir = g_ddr_prof_cfg[dev][3 + e];

        for (n = 0; n < DDR_CHN_MAX; n++) {
            struct ddr_prof_rec rec = {iv[n], dir == 1 ? wr[n] : rd[n], dir, n, DDR_NO_MASTER};

            if ((bitmap & (1U << n)) == 0)
                continue;
            if (!ddr_prof_put(arg->buf, arg->buf_len, &off, &rec, ++k < total))
                goto overflow;
            if (master != DDR_NO_MASTER) {
                rec.master = master;
                if (!ddr_prof_put(arg->buf, arg->buf_len, &off, &rec, ++k < total))
                    goto overflow;
            }
        }
    }
    mem_debug("Sample ddr data success. (dev_id=%u)", dev);
    return (int)off;
overflow:
    mem_err("Buffer is overflow.");
    mem_err("Buffer is overflow. (dev_id=%u)", dev);
    return (int)arg->buf_len;
}
EXPORT_SYMBOL(memory_ddr_prof_sample);
