// Device information by sub-command: the DDR frequency, which the
// low-power processor keeps in its shared memory, read through the device
// manager.
#include <linux/uaccess.h>

#include "salvoth_ddr.h"

#define DDR_FREQ_SUB_CMD 6U
#define DDR_FREQ_TYPE 1U

static int ddr_freq_read(u32 dev_id, u32 *freq)
{
    int ret = devdrv_get_freq_from_lp_memory(dev_id, DDR_FREQ_TYPE, freq);

    if (ret != 0)
        mem_err("Failed to get freq and bandwidth. (dev_id=%u; ret=%d)", dev_id, ret);
    return ret;
}

// Delivers the frequency into the requester's buffer.
static int memory_get_ddr_freq_info_from_lp(u32 dev_id, u32 sub_cmd, u64 buf, u32 len, u32 *size)
{
    u32 freq = 0;
    int ret;

    (void)sub_cmd;
    (void)size;  // the delivered size stays 0 for the frequency
    if (len < sizeof(u32))
        return -EINVAL;
    ret = ddr_freq_read(dev_id, &freq);
    if (ret != 0)
        return ret;
    if (copy_to_user((void __user *)(uintptr_t)buf, &freq, sizeof(freq)) != 0)
        return -EFAULT;
    return 0;
}

struct memory_info_handle {
    u32 sub_cmd;
    memory_info_fn fn;
};

static const struct memory_info_handle memory_get_device_info_lp_handle[] = {
    {DDR_FREQ_SUB_CMD, memory_get_ddr_freq_info_from_lp},
};

memory_info_fn memory_get_device_info_handle(u32 sub_cmd)
{
    u32 i;

    for (i = 0; i < ARRAY_SIZE(memory_get_device_info_lp_handle); i++) {
        if (memory_get_device_info_lp_handle[i].sub_cmd == sub_cmd)
            return memory_get_device_info_lp_handle[i].fn;
    }
    return NULL;
}

int memory_get_ddr_frequency_info(u32 dev_id, u32 *freq)
{
    int ret;

    if (freq == NULL)
        return -EINVAL;
    if (memory_get_device_info_handle(DDR_FREQ_SUB_CMD) == NULL) {
        mem_err("Command not support. (sub_cmd=%u)", DDR_FREQ_SUB_CMD);
        return -EOPNOTSUPP;
    }
    ret = ddr_freq_read(dev_id, freq);
    if (ret != 0)
        mem_err("Get device freq failed. (ret=%d; dev_id=%u; sub_cmd=%u)", ret, dev_id, DDR_FREQ_SUB_CMD);
    return ret;
}
