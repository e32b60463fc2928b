// Host-to-device synchronous queries on a ready device's queue: device
// information (message 9), process resources (19), whether the management
// service started (20), core utilisation (30) and forwarded requests (33).
// Each builds its message on the stack and reads the answer in place.
#include <linux/errno.h>

#include <devdrv_interface.h>
#include <helvast.h>

#include "devdrv_info.h"
#include "devdrv_log.h"

#define DEVDRV_MARK_ALT 0xA5A5
#define DEVDRV_MSG_DEVINFO 9
#define DEVDRV_MSG_RESOURCE 19
#define DEVDRV_MSG_DMP_STARTED 20
#define DEVDRV_MSG_CORE_UTIL 30
#define DEVDRV_MSG_URD_FORWARD 33
#define DEVDRV_DEVINFO_LEN 52
#define DEVDRV_CORE_UTIL_LEN 36
#define DEVDRV_URD_LEN 508
#define DEVDRV_URD_STATUS_END 24
#define DEVDRV_NOT_SUPPORT 0xFFFE

static void h2d_msg_init(struct devdrv_manager_msg_info *m, u32 dev_id, u32 id, u32 vfid)
{
    memset(m, 0, sizeof(*m));
    m->header.dev_id = dev_id;
    m->header.msg_id = id;
    m->header.valid = DEVDRV_MANAGER_MSG_VALID;
    m->header.result = (u16)DEVDRV_MANAGER_MSG_INVALID_RESULT;
    memcpy((u8 *)m + 16, &vfid, sizeof(vfid));
}

static inline u8 *at(struct devdrv_manager_msg_info *m, unsigned off) { return (u8 *)m + off; }

// The device replaced the mark by 0xA5A5 and left the result 0.
static bool rule_a(int ret, struct devdrv_manager_msg_info *m)
{
    u32 word;

    memcpy(&word, at(m, 8), sizeof(word));
    return ret == 0 && word == DEVDRV_MARK_ALT;
}

// The device processed it (result no longer 26) and kept the mark.
static bool rule_b(int ret, struct devdrv_manager_msg_info *m)
{
    return ret == 0 && m->header.result != DEVDRV_MANAGER_MSG_INVALID_RESULT &&
           m->header.valid == DEVDRV_MANAGER_MSG_VALID;
}

int devdrv_manager_h2d_sync_get_devinfo(struct devdrv_info *info)
{
    struct devdrv_manager_msg_info m;
    u32 out = 0;
    void *chan;
    int ret;

    h2d_msg_init(&m, info->dev_id, DEVDRV_MSG_DEVINFO, 0);
    chan = devdrv_manager_get_no_trans_chan(info->dev_id);
    if (!chan) {
        devdrv_drv_err("get no trans chan failed, dev_id(%u)", info->dev_id);
        return -ENODEV;
    }
    ret = devdrv_sync_msg_send(chan, &m, DEVDRV_DEVINFO_LEN, DEVDRV_DEVINFO_LEN, &out);
    if (!rule_a(ret, &m)) {
        devdrv_drv_err("device(%u) msg chan alloc stream d2h failed", info->dev_id);
        devdrv_drv_err("ret = %d, result = %d, valid = 0x%x", ret, m.header.result, m.header.valid);
        return -EFAULT;
    }
    memcpy(&info->osc_cycle_count, at(&m, 20), 8);
    memcpy(&info->live_value0, at(&m, 28), 8);
    memcpy(&info->live_value1, at(&m, 36), 4);
    memcpy(&info->live_value2, at(&m, 44), 8);
    return 0;
}

int devdrv_manager_h2d_query_resource_info(u32 dev_id, struct devdrv_resource_query *q)
{
    struct devdrv_manager_msg_info m;
    u32 out = 0;
    void *chan;
    int ret;

    if (!q)
        return -EINVAL;
    h2d_msg_init(&m, dev_id, DEVDRV_MSG_RESOURCE, 0);
    memcpy(at(&m, 20), &q->fid, 4);
    memcpy(at(&m, 28), (const u8 *)q + 8, 8);
    chan = devdrv_manager_get_no_trans_chan(dev_id);
    if (!chan) {
        devdrv_drv_warn("The devdrv_manager_get_no_trans_chan failed. (device_id=%u)", dev_id);
        return -ENODEV;
    }
    ret = devdrv_sync_msg_send(chan, &m, DEVDRV_MANAGER_MSG_LEN, DEVDRV_MANAGER_MSG_LEN, &out);
    if (!rule_b(ret, &m)) {
        devdrv_drv_err("Device msg chan query resource info failed. (device_id=%u)", dev_id);
        devdrv_drv_err("Other parameter. (ret=%d; result=%d; valid=0x%x)", ret, m.header.result, m.header.valid);
        return -EFAULT;
    }
    if (m.header.result)
        return -(int)m.header.result;
    memcpy(&q->value, at(&m, 36), 8);
    memcpy(&q->value2, at(&m, 44), 8);
    return 0;
}

u32 devdrv_manager_h2d_query_dmp_started(u32 dev_id)
{
    struct devdrv_manager_msg_info m;
    u32 out = 0;
    u32 started;
    void *chan;
    int ret;

    h2d_msg_init(&m, dev_id, DEVDRV_MSG_DMP_STARTED, 0);
    chan = devdrv_manager_get_no_trans_chan(dev_id);
    if (!chan)
        return 0;
    ret = devdrv_sync_msg_send(chan, &m, DEVDRV_MANAGER_MSG_LEN, DEVDRV_MANAGER_MSG_LEN, &out);
    if (!rule_b(ret, &m)) {
        devdrv_drv_warn("device(%u) msg chan query dmp_started: ", dev_id);
        devdrv_drv_warn("ret = %d, result = %d, valid = 0x%x", ret, m.header.result, m.header.valid);
        return 0;
    }
    memcpy(&started, at(&m, 20), 4);
    return started;
}

int devdrv_manager_h2d_sync_get_core_utilization(struct devdrv_core_utilization *para)
{
    struct devdrv_manager_msg_info m;
    u32 out = 0;
    void *chan;
    int ret;

    if (!para) {
        devdrv_drv_err("Parameter is NULL.");
        return -EINVAL;
    }
    h2d_msg_init(&m, para->dev_id, DEVDRV_MSG_CORE_UTIL, para->vfid);
    ret = memcpy_s(at(&m, 20), sizeof(m) - 20, para, sizeof(*para));
    if (ret) {
        devdrv_drv_err("Memcpy failed. (dev_id=%u; ret=%d)", para->dev_id, ret);
        return -EFAULT;
    }
    chan = devdrv_manager_get_no_trans_chan(para->dev_id);
    if (!chan) {
        devdrv_drv_err("Get no trans chan failed. (dev_id=%u)", para->dev_id);
        return -ENODEV;
    }
    ret = devdrv_sync_msg_send(chan, &m, DEVDRV_CORE_UTIL_LEN, DEVDRV_CORE_UTIL_LEN, &out);
    if (!rule_a(ret, &m)) {
        devdrv_drv_err("Device msg chan alloc stream d2h failed. (dev_id=%u, ret=%d)", para->dev_id, ret);
        return -EFAULT;
    }
    memcpy(&para->utilization, at(&m, 32), 4);
    return 0;
}

int devdrv_manager_h2d_sync_urd_forward(u32 dev_id, u32 vfid, void *record, u32 unused)
{
    struct devdrv_manager_msg_info m;
    u32 out = 0;
    u32 data_len;
    void *chan;
    int status;
    int ret;

    (void)unused;
    if (!record) {
        devdrv_drv_err("Parameter is NULL");
        return -EINVAL;
    }
    h2d_msg_init(&m, dev_id, DEVDRV_MSG_URD_FORWARD, vfid);
    ret = memcpy_s(at(&m, 20), sizeof(m) - 20, record, DEVDRV_URD_RECORD_LEN);
    if (ret) {
        devdrv_drv_err("Memcpy failed. (dev_id=%u; ret=%d)", dev_id, ret);
        devdrv_drv_err("devdrv_manager_make_up_msg_info failed. (dev_id=%u, ret=%d)", dev_id, ret);
        return -EFAULT;
    }
    chan = devdrv_manager_get_no_trans_chan(dev_id);
    if (!chan) {
        devdrv_drv_err("Get no trans chan failed. (dev_id=%u)", dev_id);
        return -ENODEV;
    }
    ret = devdrv_sync_msg_send(chan, &m, DEVDRV_URD_LEN, DEVDRV_URD_LEN, &out);
    if (!rule_a(ret, &m)) {
        devdrv_drv_err("Device msg chan alloc stream h2d failed. (dev_id=%u, ret=%d)", dev_id, ret);
        return -EFAULT;
    }
    if (out <= DEVDRV_URD_STATUS_END) {
        devdrv_drv_err("out_len is not correct. (out_len=%u)", out);
        return -EINVAL;
    }
    memcpy(&status, at(&m, 20), 4);
    if (status == DEVDRV_NOT_SUPPORT || status == -EOPNOTSUPP)
        return status;
    if (status) {
        devdrv_drv_err("Device msg chan alloc stream d2h failed. (dev_id=%u, ret_from_device=%d)", dev_id, status);
        return status;
    }
    data_len = out - DEVDRV_URD_STATUS_END;
    // The answer never names more than the frame carries.
    if (out > DEVDRV_URD_LEN)
        data_len = DEVDRV_URD_LEN - DEVDRV_URD_STATUS_END;
    ret = memcpy_s((u8 *)record + DEVDRV_URD_DATA_OFFSET, DEVDRV_URD_DATA_MAX, at(&m, DEVDRV_URD_STATUS_END), data_len);
    if (ret) {
        devdrv_drv_err("memcpy_s failed. (dev_id=%u, ret=%d)", dev_id, ret);
        return ret;
    }
    memcpy((u8 *)record + DEVDRV_URD_LEN_OFFSET, &data_len, sizeof(data_len));
    return 0;
}
