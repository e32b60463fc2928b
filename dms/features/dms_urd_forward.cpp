// Forwarding of feature requests to the device: four feature rows whose
// commands only the device-side manager can answer. Each request is
// wrapped into a forwarding record and carried to the device while the
// device is held against hot reset and teardown; the answer is copied to
// the caller's output. Started by the feature loader at stage 5.
#include <linux/atomic.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include <helvast.h>
#include <yorbane.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_info.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "../core/dms_feature.h"
#include "../power/dms_power.h"
#include "dms_urd_forward.h"

static_assert(sizeof(struct dms_urd_msg) == DEVDRV_URD_RECORD_LEN, "forwarding record size");
static_assert(offsetof(struct dms_urd_msg, filter_len) == 136, "filter length offset");
static_assert(offsetof(struct dms_urd_msg, payload_len) == DEVDRV_URD_LEN_OFFSET, "payload length offset");
static_assert(offsetof(struct dms_urd_msg, payload) == DEVDRV_URD_DATA_OFFSET, "payload offset");

#define DMS_URD_MAX_DEV 64
#define DMS_NOT_SUPPORT 0xFFFE

static inline bool dms_urd_unsupported(int ret) { return ret == DMS_NOT_SUPPORT || ret == -EOPNOTSUPP; }

int dms_set_urd_msg(struct dms_feature_def *feature, const char *in, u32 in_len, u32 out_len, struct dms_urd_msg *urd)
{
    int ret;

    urd->main_cmd = feature->main_cmd;
    urd->sub_cmd = feature->sub_cmd;
    if (feature->filter) {
        urd->filter_len = (u32)strnlen(feature->filter, DMS_URD_FILTER_MAX);
        if (urd->filter_len != 0) {
            ret = strcpy_s(urd->filter, DMS_URD_FILTER_MAX, feature->filter);
            if (ret) {
                dms_err("strcpy_s failed. (ret=%d)\n", ret);
                return ret;
            }
        }
    }
    ret = memcpy_s(urd->payload, DMS_URD_PAYLOAD_MAX, in, in_len);
    if (ret) {
        dms_err("memcpy_s failed. (size=%d, ret=%d)\n", (int)in_len, ret);
        return ret;
    }
    urd->out_len = out_len;
    urd->payload_len = in_len;
    return 0;
}
EXPORT_SYMBOL(dms_set_urd_msg);

int dms_urd_forward_send_to_device(u32 phy_id, u32 vfid, struct dms_urd_msg *urd, char *out, u32 out_len)
{
    int ret = devdrv_manager_h2d_sync_urd_forward(phy_id, vfid, urd, 0);

    if (dms_urd_unsupported(ret))
        return ret;
    if (ret) {
        dms_err("devdrv_manager_h2d_sync_urd_forward failed. (phy_id=%u; ret=%d)\n", phy_id, ret);
        return ret;
    }
    if (urd->payload_len > out_len || urd->payload_len > DMS_URD_PAYLOAD_MAX) {
        dms_err("size of payload is bigger than out_buff. (phy_id=%u; payload_len=%u; out_len=%u)\n", phy_id,
                urd->payload_len, out_len);
        return -EINVAL;
    }
    ret = memcpy_s(out, out_len, urd->payload, urd->payload_len);
    if (ret) {
        dms_err("memcpy_s failed. (phy_id=%u; ret=%d; out_len=%u)\n", phy_id, ret, out_len);
        return ret;
    }
    return 0;
}
EXPORT_SYMBOL(dms_urd_forward_send_to_device);

static int dms_trans_devid_to_phyid(u32 dev_id, u32 *phy_id, u32 *vfid)
{
    int ret;

    if (dev_id >= DMS_URD_MAX_DEV) {
        dms_err("Invalid dev_id. (dev_id=%u)\n", dev_id);
        return -ENODEV;
    }
    ret = uda_devid_to_phy_devid(dev_id, phy_id, vfid);
    if (ret)
        dms_err("Transform virt id failed. (dev_id=%u, ret=%d)\n", dev_id, ret);
    return ret;
}

int dms_send_msg_to_device_by_h2d(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    struct dms_feature_def *def = (struct dms_feature_def *)feature;
    struct dms_urd_msg urd;
    struct devdrv_info *info;
    u32 phy_id = 0, vfid = 0, dev_id;
    bool removed;
    int ret;

    if (!def) {
        dms_err("feature is NULL.");
        dms_err("Para check failed.\n");
        return -EINVAL;
    }
    if (!in || in_len < sizeof(u32)) {
        dms_err("Input data is null or input data length is not enough. (in%s; in_len=%u)\n", in ? "!=NULL" : "=NULL",
                in_len);
        dms_err("Para check failed.\n");
        return -EINVAL;
    }
    if (!out || out_len == 0) {
        dms_err("Output data is null or output data length is not enough. (out%s; out_len=%u)\n",
                out ? "!=NULL" : "=NULL", out_len);
        dms_err("Para check failed.\n");
        return -EINVAL;
    }
    memcpy(&dev_id, in, sizeof(dev_id));
    ret = dms_trans_devid_to_phyid(dev_id, &phy_id, &vfid);
    if (ret) {
        dms_err("dms_trans_devid_to_phyid failed. (ret=%d)\n", ret);
        return ret;
    }
    info = devdrv_manager_get_devdrv_info(phy_id);
    if (!info) {
        dms_err("Device is not initialized. (phys_id=%u)\n", phy_id);
        return -ENODEV;
    }
    ret = dms_hotreset_task_cnt_increase(phy_id);
    if (ret) {
        dms_err("Hotreset task cnt increase failed. (phys_id=%u; ret=%d)\n", phy_id, ret);
        return ret;
    }
    atomic_inc(&info->occupy_num);
    spin_lock_bh(&info->spinlock);
    removed = info->removed == 1;
    spin_unlock_bh(&info->spinlock);
    if (removed) {
        dms_warn("Device has been reset. (phy_id=%u)\n", phy_id);
        ret = -EINVAL;
        goto out;
    }
    memset(&urd, 0, sizeof(urd));
    ret = dms_set_urd_msg(def, in, in_len, out_len, &urd);
    if (ret) {
        dms_err("dms_set_urd_msg failed. (phy_id=%u; ret=%d)\n", phy_id, ret);
        goto out;
    }
    ret = dms_urd_forward_send_to_device(phy_id, vfid, &urd, out, out_len);
    if (ret && !dms_urd_unsupported(ret))
        dms_err("devdrv_manager_h2d_sync_urd_forward failed. (phy_id=%u; ret=%d)\n", phy_id, ret);
out:
    atomic_dec(&info->occupy_num);
    dms_hotreset_task_cnt_decrease(phy_id);
    return ret;
}
EXPORT_SYMBOL(dms_send_msg_to_device_by_h2d);

// Stamps the calling process's id (and for the stress row the set flag)
// into the request before it is forwarded.
static int dms_send_stamped(void *feature, char *in, u32 in_len, char *out, u32 out_len, u32 pid_at, int flag_at)
{
    u32 pid = (u32)current->tgid;
    u32 one = 1;
    int ret;

    memcpy(in + pid_at, &pid, sizeof(pid));
    if (flag_at >= 0)
        memcpy(in + flag_at, &one, sizeof(one));
    ret = dms_send_msg_to_device_by_h2d(feature, in, in_len, out, out_len);
    if (ret && !dms_urd_unsupported(ret))
        dms_err("dms_send_msg_to_device_by_h2d failed. ret=%d\n", ret);
    return ret;
}

int dms_send_msg_to_device_lp_stress_set(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    if (!feature || !in || in_len < DMS_LP_STRESS_MIN_LEN) {
        dms_err("param invalid.(feature=%d; in=%d; in_len=%u)\n", feature ? 1 : 0, in ? 1 : 0, in_len);
        return -EINVAL;
    }
    return dms_send_stamped(feature, in, in_len, out, out_len, DMS_LP_STRESS_PID_OFFSET, DMS_LP_STRESS_FLAG_OFFSET);
}
EXPORT_SYMBOL(dms_send_msg_to_device_lp_stress_set);

int dms_send_msg_to_device_by_h2d_get_va(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    if (!in || in_len < DMS_GET_VA_MIN_LEN) {
        dms_err("Input is NULL.\n");
        return -EINVAL;
    }
    return dms_send_stamped(feature, in, in_len, out, out_len, DMS_GET_VA_PID_OFFSET, -1);
}
EXPORT_SYMBOL(dms_send_msg_to_device_by_h2d_get_va);

static struct dms_feature_def dms_urd_forward_features[] = {
    {"DMS_URD_FORWARD_CMD_NAME", 0x48, 3, NULL, NULL, 0x7FF, 0, dms_send_msg_to_device_by_h2d},
    {"DMS_URD_FORWARD_CMD_NAME", 0x6003F, 0, "module=0xc,info=0x24", NULL, 0xBF, 0, dms_send_msg_to_device_by_h2d},
    {"DMS_URD_FORWARD_CMD_NAME", 0x6003F, 0, "module=0xc,info=0x25", NULL, 0xBF, 0, dms_send_msg_to_device_by_h2d},
    {"DMS_URD_FORWARD_CMD_NAME", 0x60043, 0, "module=0xc,info=0x26", NULL, 0xB1, 0,
     dms_send_msg_to_device_lp_stress_set},
};

int init_module_DMS_URD_FORWARD_CMD_NAME(void);
int exit_module_DMS_URD_FORWARD_CMD_NAME(void);
DMS_FEATURE_UNIT(DMS_URD_FORWARD_CMD_NAME, dms_urd_forward_features)

int dms_urd_forward_init(void);
void dms_urd_forward_uninit(void);

int dms_urd_forward_init(void)
{
    dms_info("dms urd_forward init.\n");
    (void)init_module_DMS_URD_FORWARD_CMD_NAME();
    return 0;
}

void dms_urd_forward_uninit(void)
{
    dms_info("dms urd_forward uninit.\n");
    (void)exit_module_DMS_URD_FORWARD_CMD_NAME();
}

DMS_FEATURE_LOADER_STAGE(5, dms_urd_forward_init, dms_urd_forward_uninit);
