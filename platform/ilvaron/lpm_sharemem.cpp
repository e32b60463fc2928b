// Shared memory of the low-power processor: one 4 MiB window per device,
// the frequency-reduction cause record and the AI-core frequency ring read
// out of it with their CRC-16, and the profiler's sampling of the ring.
#include <linux/crc-itu-t.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "belstrin.h"
#include "yorbane.h"
#include "ilvaron_internal.h"

#define LPM_SOC_TYPE_CACHED 13U
#define LPM_READ_TRIES 3U
#define LPM_READ_WAIT_US 100U

// ---------------------------------------------------------------- CRC
u16 lpm_devmng_crc16(const void *data, u32 len)
{
    if (!data) {
        lpm_warn("data is null when calc crc16\n");
        return 0;
    }
    return crc_itu_t(0xFFFF, (const u8 *)data, (u16)len);
}

// ---------------------------------------------------------------- windows
struct sharemem_priv_info {
    u8 cache_flag;
    void __iomem *addr;
    u64 size;
};

static struct sharemem_priv_info g_sharemem[LPM_MAX_DEV_NUM];

static void lpm_sharemem_unmap(u32 dev_id)
{
    struct sharemem_priv_info *w = &g_sharemem[dev_id];
    if (w->addr)
        iounmap(w->addr);
    w->addr = NULL;
    w->size = 0;
    w->cache_flag = 0;
}

static int lpm_sharemem_map_dev(u32 dev_id)
{
    u32 soc_type = BDCFG_SOC_TYPE_UNKNOWN;
    int ret = hal_kernel_get_soc_type(dev_id, &soc_type);
    if (ret != 0 || soc_type == BDCFG_SOC_TYPE_UNKNOWN) {
        lpm_err("get soc type failed, ret=%d, dev_id=%u, soc_type=%u\n", ret, dev_id, soc_type);
        lpm_err("get hardware info failed, dev_id=%u\n", dev_id);
        return -1;
    }
    struct sharemem_priv_info *w = &g_sharemem[dev_id];
    w->cache_flag = soc_type == LPM_SOC_TYPE_CACHED;
    lpm_info("get soc type success, dev_id=%u, soc_type=%u\n", dev_id, soc_type);
    unsigned long long base = hal_kernel_get_dev_phy_base_addr(dev_id, LPM_SHAREMEM_BASE);
    if (base == U64_MAX) {
        lpm_err("get sharemem base addr failed, dev_id=%u, base_phy_addr=0x%llx\n", dev_id, base);
        return -1;
    }
    // Uncached device memory whatever the cache flag says.
    w->addr = ioremap(base, LPM_SHAREMEM_SIZE);
    if (!w->addr) {
        lpm_err("remap memory space failed, dev_id=%u, cache_flag=%u, base_phy_addr=0x%llx\n", dev_id,
                w->cache_flag, base);
        return -1;
    }
    w->size = LPM_SHAREMEM_SIZE;
    lpm_info("remap memory space success, dev_id=%u, cache_flag=%u, base_phy_addr=0x%llx\n", dev_id, w->cache_flag,
             base);
    return 0;
}

int lpm_sharemem_probe(void *param, u32 param_num)
{
    (void)param;
    (void)param_num;
    u32 dev_num = lpm_common_get_dev_num();
    for (u32 dev_id = 0; dev_id < dev_num; dev_id++) {
        if (lpm_sharemem_map_dev(dev_id) == 0)
            continue;
        // The device that failed may have its flag set; clear it too.
        for (u32 i = 0; i <= dev_id; i++)
            lpm_sharemem_unmap(i);
        lpm_err("lpm sharemem ioremap failed, ret=%d\n", -1);
        return -1;
    }
    lpm_info("lpm sharemem probe success, dev_num=%u\n", dev_num);
    return 0;
}

int lpm_sharemem_remove(void *param, u32 param_num)
{
    (void)param;
    (void)param_num;
    u32 dev_num = lpm_common_get_dev_num();
    for (u32 dev_id = 0; dev_id < dev_num; dev_id++)
        lpm_sharemem_unmap(dev_id);
    lpm_info("lpm sharemem remove success, dev_num=%u\n", dev_num);
    return 0;
}

int lpm_sharemem_check_reg_offset(u32 dev_id, unsigned long offset, unsigned long len)
{
    if (len == 0) {
        lpm_err("check share memory reg offset failed, out_len is error.(offset=%lu, out_len=%lu)\n", offset, len);
        return -EINVAL;
    }
    // An id past the windows has none: size 0, as an unmapped device.
    u64 size = dev_id < LPM_MAX_DEV_NUM ? g_sharemem[dev_id].size : 0;
    if (offset > size || len > size - offset) {
        lpm_err("check share memory reg offset failed, illegal operating range.(offset=%lu, out_len=%lu)\n", offset,
                len);
        return -EINVAL;
    }
    return 0;
}

int lpm_sharemem_get_value(u32 dev_id, unsigned long offset, void *buf, unsigned long len)
{
    if (!buf)
        return -EINVAL;
    memset(buf, 0, len);
    int ret = lpm_sharemem_check_reg_offset(dev_id, offset, len);
    if (ret != 0) {
        lpm_err("fail to get value from sharememory. (dev_id=%u, offset=%lu, out_len=%lu, ret=%d)\n", dev_id, offset,
                len, ret);
        return ret;
    }
    memcpy_fromio(buf, (const u8 __iomem *)g_sharemem[dev_id].addr + offset, len);
    return 0;
}

// ---------------------------------------------------------------- cause record
int lpm_read_aic_freq_adj_from_sharemem(u32 dev_id, struct lpm_aic_freq_adj *adj)
{
    int ret = lpm_sharemem_get_value(dev_id, LPM_AIC_ADJ_OFFSET, adj, sizeof(*adj));
    if (ret != 0)
        lpm_err("read aic freq adj cause from sharemem failed, ret=%d\n", ret);
    return ret;
}

int lpm_get_adj_cause_from_sharemem(u32 dev_id, u32 tries, u32 wait_us, struct lpm_aic_adj_cause *out)
{
    for (u32 i = 0; i < tries; i++) {
        struct lpm_aic_freq_adj adj;
        int ret = lpm_read_aic_freq_adj_from_sharemem(dev_id, &adj);
        if (ret != 0) {
            lpm_err("get aic freq adj info failed, i=%u, ret=%d, dev_id=%u\n", i, ret, dev_id);
            return ret;
        }
        bool bad = true;
        if (adj.magic != LPM_AIC_ADJ_MAGIC)
            lpm_err("aic freq adj info magic error, magic=0x%x, size=0x%x, crc=0x%x, reason=0x%llx, "
                    "sys_time=0x%llx, utc_time=0x%llx\n",
                    adj.magic, adj.size, adj.crc, adj.reason, adj.sys_time, adj.utc_time);
        else if (adj.size > sizeof(adj))
            lpm_err("aic freq adj info size error, magic=0x%x, size=0x%x, crc=0x%x, reason=0x%llx, "
                    "sys_time=0x%llx, utc_time=0x%llx\n",
                    adj.magic, adj.size, adj.crc, adj.reason, adj.sys_time, adj.utc_time);
        else if (adj.size <= sizeof(u32))
            lpm_err("aic freq adj info size less than size of crc, magic=0x%x, size=0x%x, sizeof crc=0x%x\n",
                    adj.magic, adj.size, (u32)sizeof(u32));
        else
            bad = false;
        if (bad) {
            lpm_err("get aic freq adj info failed, i=%u, ret=%d, dev_id=%u\n", i, -EINVAL, dev_id);
            return -EINVAL;
        }
        u16 expect = lpm_devmng_crc16(&adj, adj.size - sizeof(u32));
        if (expect != (u16)adj.crc) {
            lpm_warn("aic freq adj info crc=0x%x error, expect_crc=0x%x, magic=0x%x, size=0x%x, reason=0x%llx, "
                     "sys_time=0x%llx, utc_time=0x%llx\n",
                     adj.crc, expect, adj.magic, adj.size, adj.reason, adj.sys_time, adj.utc_time);
            usleep_range(wait_us, wait_us);
            continue;
        }
        out->reason = adj.reason;
        out->sys_time = adj.sys_time;
        out->utc_time = adj.utc_time;
        return 0;
    }
    lpm_err("read aic frequency reduce cause from sharemem failed after retry %u times. dev_id=%u, wait_us=%u\n",
            tries, dev_id, wait_us);
    return -EREMOTEIO;
}

int lpm_aic_freq_get_adj_cause(u32 dev_id, u64 buf, u32 buf_len, u32 *out_len)
{
    const u32 expect_len = sizeof(u64);
    int ret = 0;
    if (!lpm_common_check_dev_id(dev_id)) {
        lpm_err("check dsmi get param failed, dev_id=%u is out of range\n", dev_id);
        ret = -EINVAL;
    } else if (buf == 0 || buf_len != expect_len) {
        lpm_err("check dsmi get param failed, input char is NULL or in_len is wrong, in_len=%u, expect_len=%u\n",
                buf_len, expect_len);
        ret = -EINVAL;
    } else if (!out_len) {
        lpm_err("check dsmi get param failed, out_len is NULL\n");
        ret = -EINVAL;
    }
    if (ret != 0) {
        lpm_err("get aic freq adj cause, check param failed, ret=%d\n", ret);
        return -EINVAL;
    }
    struct lpm_aic_adj_cause cause = {};
    ret = lpm_get_adj_cause_from_sharemem(dev_id, LPM_READ_TRIES, LPM_READ_WAIT_US, &cause);
    if (ret != 0) {
        lpm_err("get aic freq adj cause, query failed, ret=%d, dev_id=%u\n", ret, dev_id);
        return -EINVAL;
    }
    unsigned long left = copy_to_user((void __user *)(uintptr_t)buf, &cause.reason, sizeof(cause.reason));
    if (left != 0) {
        lpm_err("get aic freq adj cause, copy to user failed, cpy_len=%lu, reason=0x%llx, sys_time=0x%llx, "
                "utc_time=0x%llx\n",
                left, cause.reason, cause.sys_time, cause.utc_time);
        return -EIO;
    }
    *out_len = expect_len;
    return 0;
}

// ---------------------------------------------------------------- frequency ring
int lpm_read_aic_freq_syscnt_from_sharemem(u32 dev_id, u32 tries, u32 wait_us, struct lpm_aic_freq_syscnt *ring)
{
    for (u32 i = 0; i < tries; i++) {
        int ret = lpm_sharemem_get_value(dev_id, LPM_AIC_SYSCNT_OFFSET, ring, sizeof(*ring));
        if (ret != 0) {
            lpm_err("read aic freq syscnt from sharemem failed, dev_id=%u, ret=%d\n", dev_id, ret);
            lpm_err("read aic frequency syscnt from sharemem failed, i=%u, ret=%d, dev_id=%u\n", i, ret, dev_id);
            return ret;
        }
        u16 index = ring->freq_index;
        if (ring->magic != LPM_AIC_SYSCNT_MAGIC || (index >= LPM_AIC_FREQ_ENTRIES && index != LPM_AIC_FREQ_INDEX_EMPTY)) {
            if (ring->magic != LPM_AIC_SYSCNT_MAGIC)
                lpm_err("read aic freq syscnt magic error, magic=0x%x, freq_index=0x%x, crc=0x%x\n", ring->magic,
                        index, ring->crc);
            else
                lpm_err("read aic freq syscnt freq_index error, magic=0x%x, freq_index=0x%x, crc=0x%x\n",
                        ring->magic, index, ring->crc);
            lpm_err("read aic frequency syscnt from sharemem failed, i=%u, ret=%d, dev_id=%u\n", i, -EINVAL, dev_id);
            return -EINVAL;
        }
        u32 newest = index == LPM_AIC_FREQ_INDEX_EMPTY ? 0 : (index + LPM_AIC_FREQ_ENTRIES - 1) % LPM_AIC_FREQ_ENTRIES;
        u8 block[20];
        u32 zero = 0, wide = index;
        memcpy(block, &ring->entries[newest].syscnt, 8);
        memcpy(block + 8, &ring->entries[newest].freq, 4);
        memcpy(block + 12, &zero, 4);
        memcpy(block + 16, &wide, 4);
        u16 expect = lpm_devmng_crc16(block, sizeof(block));
        if (expect == ring->crc)
            return 0;
        lpm_warn("read aic freq syscnt crc error, magic=0x%x, freq_index=0x%x, crc=0x%x, expect_crc=0x%x\n",
                 ring->magic, index, ring->crc, expect);
        usleep_range(wait_us, wait_us);
    }
    lpm_err("read aic frequency syscnt from sharemem failed after retry %u times. dev_id=%u, wait_us=%u\n", tries,
            dev_id, wait_us);
    return -EREMOTEIO;
}

struct lpm_syscnt_info {
    u16 next_index;  // next entry not yet delivered; 0xFFFF: none delivered
    u64 last_syscnt;
    u32 last_freq;
    u32 last_rsv;
    struct mutex syscnt_mutex;
};

static struct {
    struct {
        struct lpm_syscnt_info syscnt_info;
    } dev_data[LPM_MAX_DEV_NUM];
} aic_freq_priv;

static void lpm_syscnt_info_reset(struct lpm_syscnt_info *info)
{
    info->next_index = LPM_AIC_FREQ_INDEX_EMPTY;
    info->last_syscnt = 0;
    info->last_freq = 0;
    info->last_rsv = 0;
}

int lpm_aic_freq_drv_get_syscnt_info(u32 dev_id, void *out, u32 out_len, u32 *result_len)
{
    if (!lpm_common_check_dev_id(dev_id)) {
        lpm_err("check get syscnt failed, dev_id=%u is out of range\n", dev_id);
        goto bad_param;
    }
    if (!out) {
        lpm_err("dev_id=%u check get syscnt failed, out is null\n", dev_id);
        goto bad_param;
    }
    if (!result_len) {
        lpm_err("dev_id=%u check get syscnt failed, result_len is null\n", dev_id);
        goto bad_param;
    }
    if (out_len < LPM_SYSCNT_OUT_LEN) {
        lpm_err("dev_id=%u check get aic freq reduce cause failed, out_len=%u not enough\n", dev_id, out_len);
        goto bad_param;
    }
    {
        memset(out, 0, out_len);
        struct lpm_syscnt_info *info = &aic_freq_priv.dev_data[dev_id].syscnt_info;
        struct lpm_aic_freq_syscnt ring;
        mutex_lock(&info->syscnt_mutex);
        int ret = lpm_read_aic_freq_syscnt_from_sharemem(dev_id, LPM_READ_TRIES, LPM_READ_WAIT_US, &ring);
        if (ret != 0) {
            *result_len = 0;
            mutex_unlock(&info->syscnt_mutex);
            lpm_err("query aic freq syscnt failed, dev_id=%u, out_len=%u, ret=%d\n", dev_id, out_len, ret);
            return ret;
        }
        u32 a = ring.freq_index, b = info->next_index, n;
        if (a == LPM_AIC_FREQ_INDEX_EMPTY) {
            *result_len = 0;
            mutex_unlock(&info->syscnt_mutex);
            return 0;
        }
        if (a == b) {
            u32 newest = (a + LPM_AIC_FREQ_ENTRIES - 1) % LPM_AIC_FREQ_ENTRIES;
            if (ring.entries[newest].syscnt == info->last_syscnt) {
                *result_len = 0;
                mutex_unlock(&info->syscnt_mutex);
                return 0;
            }
            // The ring turned over completely since the last sample.
        } else if (b == LPM_AIC_FREQ_INDEX_EMPTY) {
            b = 0;
        }
        n = a > b ? a - b : a + LPM_AIC_FREQ_ENTRIES - b;
        *result_len = LPM_SYSCNT_OUT_LEN;
        u8 *o = (u8 *)out;
        memcpy(o, &n, sizeof(n));
        struct lpm_aic_freq_entry *slots = (struct lpm_aic_freq_entry *)(o + 8);
        u32 idx = b;
        for (u32 k = 0; k < n; k++) {
            memcpy(&slots[k], &ring.entries[idx], sizeof(slots[k]));
            info->last_syscnt = ring.entries[idx].syscnt;
            info->last_freq = ring.entries[idx].freq;
            info->last_rsv = ring.entries[idx].rsv;
            idx = (idx + 1) % LPM_AIC_FREQ_ENTRIES;
        }
        info->next_index = (u16)idx;
        mutex_unlock(&info->syscnt_mutex);
        return 0;
    }
bad_param:
    lpm_err("check get syscnt param failed, dev_id=%u, out_len=%u\n", dev_id, out_len);
    return -EINVAL;
}

int lpm_aic_freq_get_syscnt_info(u32 dev_id, void *out, u32 out_len, u32 *result_len)
{
    return lpm_aic_freq_drv_get_syscnt_info(dev_id, out, out_len, result_len);
}

int lpm_devmng_prof_sample_syscnt_handle(struct prof_sample_para *para)
{
    if (!para)
        return -EINVAL;
    struct uda_mia_dev_para mia = {para->device_id, 0};
    if (!uda_is_phy_dev(para->device_id)) {
        int ret = uda_udevid_to_mia_devid(para->device_id, &mia);
        if (ret != 0) {
            lpm_err("lpm devmng prof sample syscnt: change udevid to physical devid failed, ret=%d, device_id=%u\n",
                    ret, para->device_id);
            return ret;
        }
    }
    u32 result_len = 0;
    int ret = lpm_aic_freq_get_syscnt_info(mia.phy_devid, para->buff, para->buff_len, &result_len);
    if (ret != 0) {
        lpm_err("lpm devmng prof sample syscnt handle failed, ret=%d, para.device_id=%u, mia_para.phy_devid=%u, "
                "mia_para.sub_devid=%u\n",
                ret, para->device_id, mia.phy_devid, mia.sub_devid);
        return ret;
    }
    return (int)result_len;
}
EXPORT_SYMBOL(lpm_devmng_prof_sample_syscnt_handle);

int lpm_aic_freq_probe(void *param, u32 param_num)
{
    (void)param;
    (void)param_num;
    for (u32 i = 0; i < LPM_MAX_DEV_NUM; i++) {
        lpm_syscnt_info_reset(&aic_freq_priv.dev_data[i].syscnt_info);
        mutex_init(&aic_freq_priv.dev_data[i].syscnt_info.syscnt_mutex);
    }
    lpm_info("lpm aic freq drv probe success\n");
    lpm_info("lpm aic freq probe success\n");
    return 0;
}

void lpm_aic_freq_post_suspend(void)
{
    // Samplers may run while the sleep notifier does: each state is reset
    // under its own lock.
    for (u32 i = 0; i < LPM_MAX_DEV_NUM; i++) {
        struct lpm_syscnt_info *info = &aic_freq_priv.dev_data[i].syscnt_info;
        mutex_lock(&info->syscnt_mutex);
        lpm_syscnt_info_reset(info);
        mutex_unlock(&info->syscnt_mutex);
    }
    lpm_info("lpm aic freq drv resume success\n");
}

int lpm_aic_freq_remove(void *param, u32 param_num)
{
    (void)param;
    (void)param_num;
    lpm_info("lpm aic freq remove success\n");
    return 0;
}
