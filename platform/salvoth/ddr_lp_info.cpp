// Device information by sub-command: the DDR devices' base and manufacturer
// information, asked of the low-power processor with a synchronous
// inter-core message and kept per device after the first good answer, and
// the DDR frequency, which the low-power processor keeps in its shared
// memory, read through the device manager.
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "mestral.h"
#include "salvoth_ddr.h"

#define DDR_FREQ_SUB_CMD 6U
#define DDR_FREQ_TYPE 1U
#define DDR_BASE_INFO_WORDS 5U
#define DDR_BASE_SUB_MAX 4U
#define DDR_MANU_SUB_CMD 5U
#define DDR_MANU_INFO_LEN 24U
#define LP_CMD_BASE_INFO 100U
#define LP_CMD_MANU_INFO 101U
#define LP_CMD_TYPE0 1U
#define LP_TARGET_ID 4U
#define LP_CHANNEL 12U
#define LP_DEV_MAX 2U  // devices the low-power exchange serves
#define LP_PAYLOAD_OFF 8U

// The low-power message, the same layout for request and answer; in an
// answer bytes 4..7 hold the low-power error code.
struct lp_ipc_msg {
    u8 cmd_type1;
    u8 cmd_type0;
    u8 target_id;
    u8 source_id;
    u8 cmd_para[4];
    u8 cmd_data[4];
    u32 data[5];
};
static_assert(sizeof(struct lp_ipc_msg) == ICM_MSG_WORDS * 4, "low-power message");

// First good answers, per device: a device's DDR is not another's.
struct ddr_lp_cache {
    u32 base_info[DDR_BASE_INFO_WORDS];
    bool base_valid;
    u8 manu_info[DDR_MANU_INFO_LEN];
    bool manu_valid;
};
static struct ddr_lp_cache g_ddr_lp_cache[LP_DEV_MAX];
// Queries of several requesters may fill and read a cache at once.
static DEFINE_SPINLOCK(g_ddr_lp_cache_lock);

static u32 lp_err_code(const struct lp_ipc_msg *m)
{
    u32 code;

    memcpy(&code, m->cmd_para, sizeof(code));
    return code;
}

static int query_information_lp_module(u32 dev_id, struct lp_ipc_msg *ipc, struct lp_ipc_msg *ack)
{
    int ret = icm_msg_send_sync(dev_id << 16 | LP_CHANNEL, (const u32 *)ipc, ICM_MSG_WORDS, (u32 *)ack,
                                ICM_MSG_WORDS);

    if (ret != 0)
        mem_err("icm_msg_send_sync failed, ret=%d, ipc.cmd_type0 = %u, ipc.cmd_type1 = %u", ret, ipc->cmd_type0,
                ipc->cmd_type1);
    return ret;
}

static int msg_from_lp_para_check(u32 dev_id, const struct lp_ipc_msg *ipc, const struct lp_ipc_msg *ack)
{
    if (dev_id >= LP_DEV_MAX) {
        mem_err("invalid device id. (dev_id=%u)", dev_id);
        return -EINVAL;
    }
    if (ipc == NULL) {
        mem_err("ipc is NULL");
        return -EINVAL;
    }
    if (ack == NULL) {
        mem_err("msg_ret is NULL");
        return -EINVAL;
    }
    return 0;
}

// One exchange whose answer names the request's command.
static int memory_dev_get_msg_from_lp(u32 dev_id, struct lp_ipc_msg *ipc, struct lp_ipc_msg *ack)
{
    int ret = msg_from_lp_para_check(dev_id, ipc, ack);

    if (ret != 0)
        return ret;
    ret = query_information_lp_module(dev_id, ipc, ack);
    if (ret != 0)
        return ret;
    if (ack->cmd_type0 != ipc->cmd_type0 || ack->cmd_type1 != ipc->cmd_type1) {
        mem_err("get invalid ipc message. ack.cmd_type0 = %u, ipc.cmd_type0 = %u, ack.cmd_type1 = %u, "
                "ipc.cmd_type1 = %u.",
                ack->cmd_type0, ipc->cmd_type0, ack->cmd_type1, ipc->cmd_type1);
        mem_err("ack.cmd_type1(%u), ack.cmd_type0(%u), ack.target_id(%u), ack.source_id(%d), ack.cmd_para0(%u), "
                "ack.cmd_para1(%u), ack.cmd_para2(%u), ack.cmd_para3(%u), ack.cmd_data0(%u), ack.cmd_data1(%u), "
                "ack.cmd_data2(%u), ack.cmd_data3(%u), ack.data1(%u), ack.data2(%u), ack.data3(%u), ack.data4(%u), "
                "ack.data5(%u).",
                ack->cmd_type1, ack->cmd_type0, ack->target_id, (int)ack->source_id, ack->cmd_para[0],
                ack->cmd_para[1], ack->cmd_para[2], ack->cmd_para[3], ack->cmd_data[0], ack->cmd_data[1],
                ack->cmd_data[2], ack->cmd_data[3], ack->data[0], ack->data[1], ack->data[2], ack->data[3],
                ack->data[4]);
        return -EINVAL;
    }
    return 0;
}

static int get_ddr_base_info_from_buffer(const u32 *base, u32 sub_cmd, u32 *word)
{
    if (sub_cmd > DDR_BASE_SUB_MAX) {
        mem_err("Not support command. (cmd=%d)", (int)sub_cmd);
        return -EOPNOTSUPP;
    }
    *word = base[sub_cmd];
    return 0;
}

// The delivered size of a sub-command.
static int query_info_preprocess(u32 sub_cmd, u32 *size)
{
    if (sub_cmd > DDR_MANU_SUB_CMD) {
        mem_err("Not support command. (cmd=%d)", (int)sub_cmd);
        mem_err("Parse cmd error. (ret=%d)", -EOPNOTSUPP);
        mem_err("query_info_preprocess error, ret=%d", -EOPNOTSUPP);
        return -EOPNOTSUPP;
    }
    *size = sub_cmd == DDR_MANU_SUB_CMD ? DDR_MANU_INFO_LEN : (u32)sizeof(u32);
    return 0;
}

// Fills `res` from the device's cache; false when it holds no answer yet.
static bool ddr_info_from_cache(u32 dev_id, u32 sub_cmd, u8 *res)
{
    unsigned long flags;
    bool hit = false;
    u32 word;

    if (dev_id >= LP_DEV_MAX)
        return false;
    spin_lock_irqsave(&g_ddr_lp_cache_lock, flags);
    if (sub_cmd == DDR_MANU_SUB_CMD && g_ddr_lp_cache[dev_id].manu_valid) {
        memcpy(res, g_ddr_lp_cache[dev_id].manu_info, DDR_MANU_INFO_LEN);
        hit = true;
    } else if (sub_cmd != DDR_MANU_SUB_CMD && g_ddr_lp_cache[dev_id].base_valid) {
        if (get_ddr_base_info_from_buffer(g_ddr_lp_cache[dev_id].base_info, sub_cmd, &word) == 0) {
            memcpy(res, &word, sizeof(word));
            hit = true;
        } else {
            mem_err("get_ddr_base_info_from_buffer error. (ret=%d)", -EOPNOTSUPP);
        }
    }
    spin_unlock_irqrestore(&g_ddr_lp_cache_lock, flags);
    return hit;
}

static int ddr_info_from_lp(u32 dev_id, u32 sub_cmd, struct lp_ipc_msg *ack)
{
    struct lp_ipc_msg ipc;
    int ret;

    memset(&ipc, 0, sizeof(ipc));
    ipc.cmd_type1 = sub_cmd == DDR_MANU_SUB_CMD ? LP_CMD_MANU_INFO : LP_CMD_BASE_INFO;
    ipc.cmd_type0 = LP_CMD_TYPE0;
    ipc.target_id = LP_TARGET_ID;
    ipc.source_id = 0;
    memset(ack, 0, sizeof(*ack));
    ret = memory_dev_get_msg_from_lp(dev_id, &ipc, ack);
    if (ret != 0) {
        mem_err("salvoth_get_msg_from_lp failed, ret = %d", ret);
        return ret;
    }
    if (lp_err_code(ack) != 0) {
        mem_err("get low_power module message failed. ack.cmd_type0 = %u, ack.cmd_type1 = %ulp_err_code = 0x%x",
                ack->cmd_type0, ack->cmd_type1, lp_err_code(ack));
        mem_err("The message obtained from the lp is invalid. please check lp_err_code.");
        return -EINVAL;
    }
    return 0;
}

// Keeps a good answer for the device and picks the part the sub-command asks for.
static int ddr_info_save(u32 dev_id, u32 sub_cmd, const struct lp_ipc_msg *ack, u8 *res)
{
    const u8 *payload = (const u8 *)ack + LP_PAYLOAD_OFF;
    struct ddr_lp_cache *c = &g_ddr_lp_cache[dev_id];
    unsigned long flags;
    u32 word = 0;
    int ret = 0;

    spin_lock_irqsave(&g_ddr_lp_cache_lock, flags);
    if (sub_cmd == DDR_MANU_SUB_CMD) {
        memcpy(c->manu_info, payload, DDR_MANU_INFO_LEN);
        c->manu_valid = true;
        memcpy(res, c->manu_info, DDR_MANU_INFO_LEN);
    } else {
        memcpy(c->base_info, payload, sizeof(c->base_info));
        ret = get_ddr_base_info_from_buffer(c->base_info, sub_cmd, &word);
        if (ret == 0) {
            c->base_valid = true;
            memcpy(res, &word, sizeof(word));
        }
    }
    spin_unlock_irqrestore(&g_ddr_lp_cache_lock, flags);
    if (ret != 0)
        mem_err("get ddr base info error. (ret=%d)", ret);
    return ret;
}

// Copies the result to the requester's buffer; a copy that fails is -EFAULT,
// never a count the caller could take for success or a size.
static int copy_data_to_usr(u64 buf, const void *res, u32 size)
{
    if (copy_to_user((void __user *)(uintptr_t)buf, res, size) != 0) {
        mem_err("Failed to invoke copy_from_user. (size=%u)", size);
        return -EFAULT;
    }
    return 0;
}

static int memory_get_ddr_device_info(u32 dev_id, u32 sub_cmd, u64 buf, u32 len, u32 *size)
{
    struct lp_ipc_msg ack;
    u8 *res;
    int ret = query_info_preprocess(sub_cmd, size);

    if (ret != 0)
        return ret;
    if (len < *size)
        return -EINVAL;
    res = (u8 *)kzalloc(*size, GFP_KERNEL);
    if (res == NULL) {
        mem_err("Buffer kzalloc for query ddr info failed.");
        return -ENOMEM;
    }
    if (!ddr_info_from_cache(dev_id, sub_cmd, res)) {
        ret = ddr_info_from_lp(dev_id, sub_cmd, &ack);
        if (ret != 0) {
            mem_err("Query info from lp error. (dev_id=%u; ret=%d)", dev_id, ret);
            goto out;
        }
        ret = ddr_info_save(dev_id, sub_cmd, &ack, res);
        if (ret != 0) {
            mem_err("Save ddr info to buff error. (dev_id=%u; ret=%d)", dev_id, ret);
            goto out;
        }
    }
    ret = copy_data_to_usr(buf, res, *size);
out:
    kfree(res);
    return ret;
}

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
    return copy_data_to_usr(buf, &freq, sizeof(freq));
}

struct memory_info_handle {
    u32 sub_cmd;
    memory_info_fn fn;
};

static const struct memory_info_handle memory_get_device_info_lp_handle[] = {
    {0, memory_get_ddr_device_info},
    {1, memory_get_ddr_device_info},
    {2, memory_get_ddr_device_info},
    {3, memory_get_ddr_device_info},
    {4, memory_get_ddr_device_info},
    {DDR_MANU_SUB_CMD, memory_get_ddr_device_info},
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

void memory_ddr_lp_info_reset(void)
{
    unsigned long flags;

    spin_lock_irqsave(&g_ddr_lp_cache_lock, flags);
    memset(g_ddr_lp_cache, 0, sizeof(g_ddr_lp_cache));
    spin_unlock_irqrestore(&g_ddr_lp_cache_lock, flags);
}
