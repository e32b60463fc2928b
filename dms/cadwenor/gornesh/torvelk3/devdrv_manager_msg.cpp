// The device-manager message channel: the two receive paths (the common
// channel's type-5 client and each ready device's no-translation queue),
// the message table they dispatch through, the queue table and the sends.
#include <linux/errno.h>
#include <linux/export.h>

#include <devdrv_interface.h>

#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_pid_map.h"
#include "../../../event/host/dms_event_adapt.h"

// The queue handle of each device, set by the ready work and cleared by
// teardown (serialised per device).
static void *dev_manager_no_trasn_chan[DEVDRV_MAX_DEVICE_NUM];

struct devdrv_non_trans_msg_chan_info dev_manager_msg_chan_info = {
    .msg_type = 4,
    .flag = 0,
    .level = 0,
    .s_desc_size = 1024,
    .c_desc_size = 1024,
    .rx_msg_process = devdrv_manager_rx_msg_process,
};

// Handlers by message id; ids without a handler here are empty slots.
struct devdrv_manager_chan_table {
    devdrv_manager_msg_handler h[DEVDRV_MANAGER_CHAN_MAX_ID];
};
static constexpr struct devdrv_manager_chan_table devdrv_manager_chan_table_build(void)
{
    struct devdrv_manager_chan_table t = {};

    t.h[DEVDRV_MANAGER_CHAN_D2H_DEVICE_READY] = devdrv_manager_device_ready;
    t.h[DEVDRV_MANAGER_CHAN_D2H_DOWN] = devdrv_manager_device_down;
    t.h[DEVDRV_MANAGER_CHAN_D2H_SUSPEND] = devdrv_manager_device_suspend;
    t.h[DEVDRV_MANAGER_CHAN_D2H_RESUME] = devdrv_manager_device_resume;
    t.h[DEVDRV_MANAGER_CHAN_D2H_FAIL_TO_SUSPEND] = devdrv_manager_device_fail_to_suspend;
    t.h[8] = devdrv_manager_get_pcie_id;
    t.h[13] = devdrv_manager_d2h_sync_matrix_ready;
    t.h[14] = devdrv_manager_check_process_sign;
    t.h[16] = devdrv_manager_d2h_get_device_index;
    t.h[DMS_EVENT_MSG_EXCEPTION] = dms_event_get_exception_from_device;
    t.h[28] = devdrv_manager_receive_tslog_addr;
    t.h[31] = devdrv_pid_map_sync_proc;
    t.h[29] = devdrv_manager_receive_devlog_addr;
    t.h[32] = devdrv_set_host_aicpu_num_from_device;
    return t;
}
static constexpr struct devdrv_manager_chan_table devdrv_manager_chan_table = devdrv_manager_chan_table_build();

static devdrv_manager_msg_handler devdrv_manager_msg_handler_get(u32 msg_id)
{
    return msg_id <= DEVDRV_MANAGER_MSG_MAX_ID ? devdrv_manager_chan_table.h[msg_id] : NULL;
}

int devdrv_manager_rx_msg_process(void *msg_chan, void *data, u32 in_len, u32 out_len, u32 *real_out_len)
{
    struct devdrv_manager_msg_info *msg = (struct devdrv_manager_msg_info *)data;
    devdrv_manager_msg_handler handler;
    int dev_id;

    (void)out_len;
    if (!msg_chan || !data || in_len < DEVDRV_MANAGER_MSG_LEN || !real_out_len) {
        devdrv_drv_err("msg_chan(%pK) or data(%pK) or real_out_len(%pK) is NULL, in_date_len(%u)\n", msg_chan, data,
                       real_out_len, in_len);
        return -EINVAL;
    }
    handler = devdrv_manager_msg_handler_get(msg->header.msg_id);
    if (!handler) {
        devdrv_drv_err("invalid msg_id(%u) or devdrv_manager_chan_msg_processes[msg_id] is NULL\n",
                       msg->header.msg_id);
        return -EINVAL;
    }
    dev_id = devdrv_get_msg_chan_devid(msg_chan);
    if (dev_id < 0) {
        devdrv_drv_err("msg_chan to devid failed\n");
        return -EINVAL;
    }
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("invalid dev_id(%d).\r\n", dev_id);
        return -EINVAL;
    }
    msg->header.dev_id = (u32)dev_id;
    return handler(msg, real_out_len);
}

int devdrv_manager_rx_common_msg_process(u32 dev_id, void *data, u32 in_len, u32 out_len, u32 *real_out_len)
{
    struct devdrv_manager_msg_info *msg = (struct devdrv_manager_msg_info *)data;
    devdrv_manager_msg_handler handler;

    (void)out_len;
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || !data || in_len < DEVDRV_MANAGER_MSG_LEN || !real_out_len) {
        devdrv_drv_err("date(%pK) or real_out_len(%pK) is NULL, devid(%u), in_data_len(%u)\n", data, real_out_len,
                       dev_id, in_len);
        return -EINVAL;
    }
    if (msg->header.msg_id > DEVDRV_MANAGER_MSG_MAX_ID) {
        devdrv_drv_err("invalid msg_id(%u)\n", msg->header.msg_id);
        return -EINVAL;
    }
    handler = devdrv_manager_msg_handler_get(msg->header.msg_id);
    if (!handler) {
        devdrv_drv_err("devdrv_manager_chan_msg_processes[%u] is NULL\n", msg->header.msg_id);
        return -EINVAL;
    }
    msg->header.dev_id = dev_id;
    return handler(msg, real_out_len);
}

// ---- queue table

void *devdrv_manager_get_no_trans_chan(u32 dev_id)
{
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("get no trans chan failed, dev_id(%u)\n", dev_id);
        return NULL;
    }
    return __atomic_load_n(&dev_manager_no_trasn_chan[dev_id], __ATOMIC_ACQUIRE);
}

void devdrv_manager_set_no_trans_chan(u32 dev_id, void *chan)
{
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("set no trans chan failed, dev_id(%u)\n", dev_id);
        return;
    }
    __atomic_store_n(&dev_manager_no_trasn_chan[dev_id], chan, __ATOMIC_RELEASE);
}

// ---- the common channel's client

extern struct devdrv_common_msg_client devdrv_manager_common_chan;

int devdrv_manager_init_common_chan(u32 dev_id)
{
    int ret;

    if (!devdrv_manager_common_chan.init_notify) {
        devdrv_drv_err("common chan get failed. (dev_id=%u)\n", dev_id);
        return -ENODEV;
    }
    ret = devdrv_register_common_msg_client(&devdrv_manager_common_chan);
    if (ret)
        devdrv_drv_err("devdrv register common msg channel failed. (ret=%d, dev_id=%u)\n", ret, dev_id);
    return ret;
}

void devdrv_manager_uninit_common_chan(u32 dev_id)
{
    (void)devdrv_unregister_common_msg_client(dev_id, &devdrv_manager_common_chan);
}

// ---- sends

int devdrv_manager_send_msg(struct devdrv_info *info, struct devdrv_manager_msg_info *msg, u32 *out_len)
{
    return devdrv_common_msg_send(info->pci_dev_id, msg, DEVDRV_MANAGER_MSG_LEN, DEVDRV_MANAGER_MSG_LEN, out_len,
                                  DEVDRV_COMMON_MSG_DEVMNG);
}

int devdrv_agent_sync_msg_send(u32 dev_id, struct devdrv_manager_msg_info *msg, u32 payload_len, u32 *out_len)
{
    void *chan;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || !msg || !out_len || payload_len > DEVDRV_MANAGER_MSG_PAYLOAD_MAX) {
        devdrv_drv_err("invalid dev_id(%u) or msg_info(%pK) is null or out_len(%pK) is null.\n", dev_id, msg,
                       out_len);
        return -EINVAL;
    }
    chan = devdrv_manager_get_no_trans_chan(dev_id);
    if (!chan) {
        devdrv_drv_err("get device(%u) no trans chan failed", dev_id);
        return -ENODEV;
    }
    return devdrv_sync_msg_send(chan, msg, payload_len + DEVDRV_MANAGER_MSG_HEADER_LEN,
                                payload_len + DEVDRV_MANAGER_MSG_HEADER_LEN, out_len);
}
EXPORT_SYMBOL(devdrv_agent_sync_msg_send);
