// The virtual-machine device manager's answering side: the receive
// callbacks of a virtual-machine instance's VPC and common message
// clients, the forwarded-ioctl handlers behind the VPC one and the device
// descriptions the guest's driver asks for when it starts.
//
// Both callbacks run in the message device's receive workers with the
// physical device and function of the channel the request came in on.
// Every handler answers for that device and function, whatever ids the
// guest wrote into its request, and reads a device's shared-memory window
// only with the device record occupied.
#include <linux/atomic.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include <devdrv_interface.h>
#include <grottel.h>
#include <helvast.h>

#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager_query.h"
#include "hvdevmng.h"
#include "../features/dms_urd_forward.h"
#include "../status/dms_osc_freq.h"

#define HVDEVMNG_IOCTL_MSG_LEN 1176U
#define HVDEVMNG_CTRL_MSG_LEN 1032U
#define HVDEVMNG_IOCTL_CMD_MAX 206U

// The forwarded ioctl: the slot at 4, the result at 8, the argument area at 152.
#define HVDEVMNG_IOCTL_CMD 4
#define HVDEVMNG_IOCTL_RESULT 8
#define HVDEVMNG_IOCTL_ARG 152
// The control record: the type at 0, the result at 4, the payload at 8.
#define HVDEVMNG_CTRL_RESULT 4
#define HVDEVMNG_CTRL_PAYLOAD 8

#define HVDEVMNG_CTRL_INFO 3U
#define HVDEVMNG_CTRL_PDATA 4U

#define HVDEVMNG_ERR_CODE_MAX 128U
#define HVDEVMNG_HOST_OSC_KIND 23U
#define HVDEVMNG_NOT_SUPPORT 0xFFFE
#define HVDEVMNG_RESOURCE_BUF_LEN 256U

// Status block of the shared-memory window (offsets from its start).
#define HVDEVMNG_ST_HEALTH 2
#define HVDEVMNG_ST_ERR_NUM 4
#define HVDEVMNG_ST_ERR_CODES 8
#define HVDEVMNG_ST_EVENT_NUM 172
#define HVDEVMNG_ST_EVENTS 176
#define HVDEVMNG_ST_EVENT_LEN 8

// Ready-information words the device description carries as they stand.
#define HVDEVMNG_RI_QWORD_40 0x28
#define HVDEVMNG_RI_WORD_128 0x80

static inline bool hvdevmng_unsupported(int ret) { return ret == HVDEVMNG_NOT_SUPPORT || ret == -EOPNOTSUPP; }

// ---- the shared-memory status block --------------------------------------------------

// Reads of the block are bracketed by devdrv_status_begin (the record
// occupied, the window checked) and the occupancy's release.
static inline u8 __iomem *hvdevmng_status_block(struct devdrv_info *info) { return (u8 __iomem *)info->shm_status; }

// ---- forwarded ioctls -----------------------------------------------------------------

typedef int (*hvdevmng_ioctl_handler)(u32 dev_id, u32 fid, u8 *msg);

static int hvdevmng_get_device_status(u32 dev_id, u32 fid, u8 *msg)
{
    (void)fid;
    devdrv_rec_put_u32(msg, HVDEVMNG_IOCTL_ARG + 4, devdrv_manager_dev_status(dev_id));
    return 0;
}

// The error codes of the status block, then the codes of its event
// records, at most 128 in all.
static int hvdevmng_get_error_code(u32 dev_id, u32 fid, u8 *msg)
{
    u32 codes[HVDEVMNG_ERR_CODE_MAX] = {};
    struct devdrv_info *info;
    u32 first, stored = 0, i;
    s32 second;
    int ret;

    (void)fid;
    ret = devdrv_status_begin(dev_id, &info, STATUS_FOR_HEALTH);
    if (ret)
        return ret;
    first = readl(hvdevmng_status_block(info) + HVDEVMNG_ST_ERR_NUM);
    if (first > DEVDRV_ERROR_CODE_NUM)
        first = DEVDRV_ERROR_CODE_NUM;
    second = (s32)readl(hvdevmng_status_block(info) + HVDEVMNG_ST_EVENT_NUM);
    if (second < 0)
        second = 0;
    if (second > (s32)DEVDRV_EVENT_CODE_NUM)
        second = DEVDRV_EVENT_CODE_NUM;
    for (i = 0; i < first; i++)
        codes[stored++] = readl(hvdevmng_status_block(info) + HVDEVMNG_ST_ERR_CODES + 4 * i);
    for (i = 0; i < (u32)second && stored < HVDEVMNG_ERR_CODE_MAX; i++)
        codes[stored++] = readl(hvdevmng_status_block(info) + HVDEVMNG_ST_EVENTS + HVDEVMNG_ST_EVENT_LEN * i);
    devdrv_put_dev_info_occupy(info);
    devdrv_rec_put_u32(msg, HVDEVMNG_IOCTL_ARG, stored);
    memcpy(msg + HVDEVMNG_IOCTL_ARG + 4, codes, sizeof(codes));
    return 0;
}

static int hvdevmng_get_device_boot_status(u32 dev_id, u32 fid, u8 *msg)
{
    u32 status = 0;
    int ret;

    (void)fid;
    ret = devdrv_get_device_boot_status(dev_id, &status);
    if (ret) {
        devdrv_drv_err("drv_get_device_boot_status_common, ret(%d).\n", ret);
        return ret;
    }
    devdrv_rec_put_u32(msg, HVDEVMNG_IOCTL_ARG + 4, status);
    return 0;
}

static int hvdevmng_get_h2d_devinfo(u32 dev_id, u32 fid, u8 *msg)
{
    struct devdrv_info *info;
    bool removed;
    int ret;

    (void)fid;
    info = devdrv_manager_get_devdrv_info(dev_id);
    if (!info) {
        devdrv_drv_err("device(%u) is not initialized\n", dev_id);
        return -ENODEV;
    }
    atomic_inc(&info->occupy_num);
    spin_lock_bh(&info->spinlock);
    removed = info->removed == 1;
    spin_unlock_bh(&info->spinlock);
    if (removed) {
        atomic_dec(&info->occupy_num);
        devdrv_drv_warn("dev %d has been reset\n", (int)dev_id);
        return -EINVAL;
    }
    ret = devdrv_manager_h2d_sync_get_devinfo(info);
    if (ret) {
        devdrv_drv_err("device info get failed. dev_id(%u)\n", dev_id);
    } else {
        devdrv_rec_put_u64(msg, HVDEVMNG_IOCTL_ARG, READ_ONCE(info->osc_cycle_count));
        devdrv_rec_put_u64(msg, HVDEVMNG_IOCTL_ARG + 8, READ_ONCE(info->live_value0));
        devdrv_rec_put_u64(msg, HVDEVMNG_IOCTL_ARG + 16, READ_ONCE(info->live_value2));
    }
    atomic_dec(&info->occupy_num);
    return ret;
}

// The startup outputs are 0 while the device has no record, is being
// removed or its window is not mapped yet.
static int hvdevmng_get_device_startup_status(u32 dev_id, u32 fid, u8 *msg)
{
    struct devdrv_info *info = devdrv_get_devdrv_info_array(dev_id);
    u32 rec[3] = {0, 0, 0};
    int ret = 0;

    (void)fid;
    if (info && devdrv_try_get_dev_info_occupy(info) == 0) {
        ret = devdrv_manager_read_startup(info, rec);
        devdrv_put_dev_info_occupy(info);
    }
    if (ret)
        return ret;
    devdrv_rec_put_u32(msg, HVDEVMNG_IOCTL_ARG + 4, rec[1]);
    devdrv_rec_put_u32(msg, HVDEVMNG_IOCTL_ARG + 8, rec[2]);
    return 0;
}

static int hvdevmng_get_device_health_status(u32 dev_id, u32 fid, u8 *msg)
{
    struct devdrv_info *info;
    u32 health;
    int ret;

    (void)fid;
    ret = devdrv_status_begin(dev_id, &info, STATUS_FOR_HEALTH);
    if (ret)
        return ret;
    health = readw(hvdevmng_status_block(info) + HVDEVMNG_ST_HEALTH);
    devdrv_put_dev_info_occupy(info);
    devdrv_rec_put_u32(msg, HVDEVMNG_IOCTL_ARG + 4, health);
    return 0;
}

// The function asked about is always the channel's: a guest sees only its
// own function's resources.
static int hvdevmng_vpc_get_dev_resource_info(u32 dev_id, u32 fid, u8 *msg)
{
    struct devdrv_resource_query q = {};
    u32 tsid = devdrv_rec_get_u32(msg, HVDEVMNG_IOCTL_ARG + 16);
    int ret;

    q.fid = fid;
    q.hostpid = devdrv_rec_get_u32(msg, HVDEVMNG_IOCTL_ARG + 8);
    q.info_type = devdrv_rec_get_u32(msg, HVDEVMNG_IOCTL_ARG + 12);
    ret = hvdevmng_get_dev_resource(dev_id, tsid, &q);
    if (ret) {
        devdrv_drv_err("get dev resource info failed, devid(%u) vfid(%u) tsid(%u ret(%d).\n", dev_id, fid, tsid, ret);
        return ret;
    }
    return memcpy_s(msg + HVDEVMNG_IOCTL_ARG + 24, HVDEVMNG_RESOURCE_BUF_LEN, &q.value, sizeof(q.value));
}

static int hvdevmng_get_osc_freq(u32 dev_id, u32 fid, u8 *msg)
{
    u32 kind = devdrv_rec_get_u32(msg, HVDEVMNG_IOCTL_ARG + 4);
    u64 freq = 0;
    int ret;

    (void)fid;
    if (kind == HVDEVMNG_HOST_OSC_KIND) {
        ret = dms_get_host_osc_freq(&freq);
        if (ret && !hvdevmng_unsupported(ret))
            devdrv_drv_err("Get host osc frequency failed. (ret=%d)\n", ret);
    } else {
        ret = dms_get_device_osc_freq(dev_id, &freq);
        if (ret)
            devdrv_drv_err("Get device osc frequency failed. (dev_id=%u; ret=%d)\n", dev_id, ret);
    }
    if (!ret)
        devdrv_rec_put_u64(msg, HVDEVMNG_IOCTL_ARG + 8, freq);
    return ret;
}

static int hvdevmng_get_current_aic_freq(u32 dev_id, u32 fid, u8 *msg)
{
    struct dms_feature_def feature = {};
    u32 in[4] = {dev_id, 0, 4, 0};
    u32 freq = 0;
    int ret;

    feature.main_cmd = 0x48;
    feature.sub_cmd = 3;
    ret = dms_send_msg_to_device_by_h2d(&feature, (char *)in, sizeof(in), (char *)&freq, sizeof(freq));
    if (ret) {
        if (!hvdevmng_unsupported(ret))
            devdrv_drv_err("Get current aicore frequency failed. (dev_id=%u; vfid=%u; ret=%d)\n", dev_id, fid, ret);
        return ret;
    }
    devdrv_rec_put_u32(msg, HVDEVMNG_IOCTL_ARG + 4, freq);
    return 0;
}

// Slot = the command's low byte, as in the host's own ioctl table.
struct hvdevmng_ioctl_table {
    hvdevmng_ioctl_handler fn[HVDEVMNG_IOCTL_CMD_MAX];
    constexpr hvdevmng_ioctl_table() : fn()
    {
        fn[7] = hvdevmng_get_device_status;
        fn[30] = hvdevmng_get_error_code;
        fn[52] = hvdevmng_get_device_boot_status;
        fn[150] = hvdevmng_get_h2d_devinfo;
        fn[163] = hvdevmng_get_device_startup_status;
        fn[164] = hvdevmng_get_device_health_status;
        fn[175] = hvdevmng_vpc_get_dev_resource_info;
        fn[200] = hvdevmng_get_osc_freq;
        fn[202] = hvdevmng_get_current_aic_freq;
    }
};
static constexpr hvdevmng_ioctl_table hvdevmng_ioctl_handlers;

static int hvdevmng_rx_para_check(u32 dev_id, u32 fid, const struct vmng_msg_rx_info *info, u32 len,
                                  const char *record)
{
    if (!info || !info->data || !info->real_out_len || dev_id >= HVDEVMNG_MAX_DEV || fid > HVDEVMNG_MAX_FID) {
        devdrv_drv_err("para error. dev_id %u, fid %u\n", dev_id, fid);
        return -EINVAL;
    }
    if (info->in_data_len != len || info->out_data_len != len) {
        devdrv_drv_err("in_data_len %u or out_data_len %u error, %s %lu\n", info->in_data_len, info->out_data_len,
                       record, (unsigned long)len);
        return -EINVAL;
    }
    return 0;
}

int hvdevmng_vpc_msg_recv(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info)
{
    hvdevmng_ioctl_handler handler;
    u8 *msg;
    u32 cmd;
    int ret;

    if (hvdevmng_rx_para_check(dev_id, fid, info, HVDEVMNG_IOCTL_MSG_LEN, "vdevmng_ioctl_msg")) {
        devdrv_drv_err("hvdevmng dev(%u) fid(%u) vpc msg para check failed.\n", dev_id, fid);
        return -EINVAL;
    }
    msg = (u8 *)info->data;
    cmd = devdrv_rec_get_u32(msg, HVDEVMNG_IOCTL_CMD);
    if (cmd >= HVDEVMNG_IOCTL_CMD_MAX) {
        devdrv_drv_err("cmd out of range:cmd(%u) max value(%u) dev(%u) fid(%u).\n", cmd, HVDEVMNG_IOCTL_CMD_MAX, dev_id,
                       fid);
        ret = -EINVAL;
    } else if (!(handler = hvdevmng_ioctl_handlers.fn[cmd])) {
        devdrv_drv_err("not support cmd:cmd(%u) dev(%u) fid(%u).\n", cmd, dev_id, fid);
        ret = -EINVAL;
    } else {
        ret = handler(dev_id, fid, msg);
    }
    *info->real_out_len = HVDEVMNG_IOCTL_MSG_LEN;
    devdrv_rec_put_u32(msg, HVDEVMNG_IOCTL_RESULT, (u32)ret);
    return ret;
}

// ---- control messages ------------------------------------------------------------------

int hvdevmng_mdev_info_get(u32 dev_id, u32 fid, u8 *payload)
{
    struct devdrv_info *info = devdrv_get_devdrv_info_array(dev_id);
    u32 aicore = 0, aicpu = 0, bitmap = 0, vector = 0;
    int ret_core, ret_aicpu, ret_vecore, ret_template;
    u32 word_128;
    u64 freq, qword_40;

    if (!info || !payload) {
        devdrv_drv_err("dev(%u) dev_info(%pK) or ready_info(%pK) is NULL, .\n", dev_id, info,
                       info ? (void *)info->ready_info : NULL);
        return -EINVAL;
    }
    ret_core = hvdevmng_get_aicore_num(dev_id, fid, &aicore);
    ret_aicpu = hvdevmng_get_aicpu_num(dev_id, fid, &aicpu, &bitmap);
    ret_vecore = hvdevmng_get_vector_core_num(dev_id, fid, &vector);
    ret_template = hvdevmng_get_template_name(dev_id, fid, (char *)payload + 168, 32);
    if (ret_core || ret_aicpu || ret_vecore || ret_template) {
        devdrv_drv_err("Get aicore or aicpu or vector or template name failed;            (dev_id=%u; ret_core=%d; "
                       "ret_aicpu=%d; ret_vecore=%d; ret_template=%d).\n",
                       dev_id, ret_core, ret_aicpu, ret_vecore, ret_template);
        return -EINVAL;
    }
    spin_lock_bh(&info->spinlock);
    freq = info->ai_core_freq;
    memcpy(&qword_40, info->ready_info + HVDEVMNG_RI_QWORD_40, sizeof(qword_40));
    memcpy(&word_128, info->ready_info + HVDEVMNG_RI_WORD_128, sizeof(word_128));
    spin_unlock_bh(&info->spinlock);
    devdrv_rec_put_u32(payload, 4, info->env_type);
    devdrv_rec_put_u32(payload, 28, info->chip_name);
    devdrv_rec_put_u32(payload, 32, info->chip_version);
    devdrv_rec_put_u32(payload, 36, info->ctrl_cpu_ip);
    devdrv_rec_put_u32(payload, 40, info->ctrl_cpu_id);
    devdrv_rec_put_u32(payload, 44, info->ctrl_cpu_core_num);
    devdrv_rec_put_u32(payload, 48, info->ctrl_cpu_word);
    devdrv_rec_put_u32(payload, 52, info->ctrl_cpu_endian_little);
    devdrv_rec_put_u32(payload, 56, aicpu);
    devdrv_rec_put_u32(payload, 60, aicore);
    devdrv_rec_put_u32(payload, 64, info->ai_cpu_core_id);
    devdrv_rec_put_u32(payload, 68, info->ai_core_id);
    devdrv_rec_put_u32(payload, 72, bitmap);
    devdrv_rec_put_u32(payload, 76, info->ai_subsys_broken_map);
    devdrv_rec_put_u32(payload, 80, word_128);
    devdrv_rec_put_u32(payload, 96, aicore);
    devdrv_rec_put_u32(payload, 100, 0);
    devdrv_rec_put_u32(payload, 104, aicpu);
    devdrv_rec_put_u32(payload, 108, 0);
    devdrv_rec_put_u32(payload, 112, info->ts_ready);
    devdrv_rec_put_u64(payload, 120, freq);
    devdrv_rec_put_u32(payload, 144, vector);
    devdrv_rec_put_u64(payload, 152, info->live_value3);
    devdrv_rec_put_u64(payload, 160, qword_40);
    return 0;
}

int hvdevmng_mdev_pdata_get(u32 dev_id, u8 *payload)
{
    struct devdrv_info *info = devdrv_get_devdrv_info_array(dev_id);
    struct devdrv_platform_data *pdata = info ? info->pdata : NULL;

    if (!info || !pdata || !payload) {
        devdrv_drv_err("dev(%u) dev_info(%pK) pdata(%pK).\n", dev_id, info, pdata);
        return -EINVAL;
    }
    devdrv_rec_put_u32(payload, 24, (u32)devdrv_manager_get_ts_num(info));
    payload[28] = pdata->ready_byte_d7;
    payload[29] = pdata->ready_byte_d8;
    devdrv_rec_put_u32(payload, 36, pdata->ts_cpu_core_num);
    return 0;
}

int hvdevmng_com_msg_recv(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info)
{
    u8 *msg;
    u32 type;
    int ret = 0;

    if (hvdevmng_rx_para_check(dev_id, fid, info, HVDEVMNG_CTRL_MSG_LEN, "vdevmng_ctrl_msg")) {
        devdrv_drv_err("hvdevmng common msg para check failed, devid %u, fid %u\n", dev_id, fid);
        return -EINVAL;
    }
    msg = (u8 *)info->data;
    type = devdrv_rec_get_u32(msg, 0);
    switch (type) {
    case 1:
    case 2:
        break;
    case HVDEVMNG_CTRL_INFO:
        ret = hvdevmng_mdev_info_get(dev_id, fid, msg + HVDEVMNG_CTRL_PAYLOAD);
        if (ret)
            devdrv_drv_err("get mdev info fail, dev(%u).\n", dev_id);
        break;
    case HVDEVMNG_CTRL_PDATA:
        ret = hvdevmng_mdev_pdata_get(dev_id, msg + HVDEVMNG_CTRL_PAYLOAD);
        if (ret)
            devdrv_drv_err("get mdev pdata fail, dev(%u).\n", dev_id);
        break;
    default:
        devdrv_drv_err("hvdevmng common ctrl msg type %u error, dev(%u), fid(%u).\n", type, dev_id, fid);
        ret = -EINVAL;
        break;
    }
    *info->real_out_len = HVDEVMNG_CTRL_MSG_LEN;
    devdrv_rec_put_u32(msg, HVDEVMNG_CTRL_RESULT, (u32)ret);
    return ret;
}
