// The SerDes diagnostics device and the four-point eye scan: adaptation of
// the lane stopped, the eye monitor powered, general scans in the requested
// mode and the one below it (with and without the DFE tap's offset), the
// edges combined into one record per lane.
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/ioctl.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "serdes_internal.h"

#define LANE(r) (0x40000000U | (r))
#define CTRL_WORD 0x83837FA4U
#define CTRL_STATUS 0x83837FD8U
#define MACRO_ADAPT 0x22CU
#define MACRO_ADAPT_OFF 0x270U

#define TAVLINK_EYE_SCAN_MODE_END 5U
#define TAVLINK_EYE_MONSLC_END 16U
#define TAVLINK_EYE_TAP_END 10U
#define TAVLINK_EYE_TAPX_TYPE_END 4U
#define TAVLINK_INNER_EYE_SCAN 1U
#define TAVLINK_OUTER_EYE_SCAN 3U
#define TAVLINK_FW_EYE_SCAN 4U
#define SERDES_CMD_REFUSED 0xFFFFFFFFU

static DEFINE_MUTEX(g_serdes_lock);

// Field mask of bits lo to hi.
static constexpr u32 bits(u32 lo, u32 hi) { return (u32)((((u64)1 << (hi - lo + 1)) - 1) << lo); }
static constexpr u32 bit(u32 n) { return 1U << n; }

#define serdes_para_err(cond, code)                                                            \
    do {                                                                                       \
        osal_printf("Serdes para err %s %d: %s\r\n", __func__, __LINE__, cond);                \
        return (code);                                                                         \
    } while (0)

// ---------------------------------------------------------------- adaptation

static u32 qmsds_adapt_stop_h32(struct serdes_ds *ds, u32 *state)
{
    u32 pwr = 0;
    u32 e = qmsds_read_reg(ds, LANE(0x4008), bit(11), &pwr);
    if (e)
        return (e << 4) + 1;
    if (pwr == 0) {
        osal_printf("Adaptation is not running because DS RX is power down! (chip=0x%x,macro=0x%x,ds=0x%x,pwr=0x%x)\n",
                    ds->chip_id, ds->macro_id, ds->ds_id, 0);
        *state = 1;
        return 1;
    }
    u32 off = 0, req = 0;
    e = qmsds_read_reg(ds, MACRO_ADAPT_OFF, bit(0), &off);
    e |= qmsds_read_reg(ds, CTRL_WORD, bit(4), &req);
    if (e || off == 1 || req == 1) {
        *state = 2;  // adaptation is left alone
        return e ? (e << 4) + 4 : 0;
    }
    e = qmsds_write_reg(ds, CTRL_WORD, bit(4), 1);
    *state = 4;
    if (e)
        return (e << 4) + 2;
    u32 r = qmsds_wait_reg_value(ds, CTRL_STATUS, bit(0), 1, 1000, 100);
    if (r)
        return (r << 4) + 3;
    *state = 3;
    return 0;
}

static u32 qmsds_adapt_restart_h32(struct serdes_ds *ds, u32 state)
{
    return state == 3 ? qmsds_write_reg(ds, CTRL_WORD, bit(4), 0) : 0;
}

// ---------------------------------------------------------------- scans

static u32 qmsds_eye_power_adapt_check_h32(struct serdes_ds *ds)
{
    u32 rx = 0, valid = 0, adapt = 0, ctrl = 0;
    u32 e = qmsds_read_reg(ds, LANE(0x4008), bit(11), &rx);
    e |= qmsds_read_reg(ds, LANE(0x4094), bit(30), &valid);
    if (!e && (rx == 0 || valid == 0))
        return 1;
    e |= qmsds_read_reg(ds, MACRO_ADAPT, bit(0), &adapt);
    e |= qmsds_read_reg(ds, CTRL_WORD, 0xFFFFFFFFU, &ctrl);
    if (!e && adapt == 1 && !(ctrl & bit(4)) && (ctrl & (bit(2) | bit(3))))
        return 1;
    return e ? (e << 4) + 1 : 0;
}

static u32 qmsds_ds_rx_em_power_up_h32(struct serdes_ds *ds)
{
    u32 w = qmsds_write_reg(ds, LANE(0x4124), bit(13), 1);
    if (w)
        return (w << 4) + 1;
    u32 r = qmsds_wait_reg_value(ds, LANE(0x4120), bit(3), 1, 100, 20);
    return r ? (r << 4) + 2 : 0;
}

static u32 qmsds_monitor_select_cfg_for_eye_scan_h32(struct serdes_ds *ds)
{
    u32 e = qmsds_write_reg(ds, LANE(0x4238), bit(29), 0);
    e |= qmsds_write_reg(ds, LANE(0x4238), bits(6, 7), 0);
    e |= qmsds_write_reg(ds, LANE(0x4238), bits(4, 5), 0);
    e |= qmsds_write_reg(ds, LANE(0x4238), bits(2, 3), 0);
    e |= qmsds_write_reg(ds, LANE(0x4238), bits(0, 1), 0);
    return e;
}

struct general_scan {
    u32 mode;
    u32 sel;
    s32 offset_a;
    s32 offset_b;
    u32 count;
    u32 slicer;
};

static u32 qmsds_cfg_before_general_eye_scan_h32(struct serdes_ds *ds, const struct general_scan *g)
{
    if (g->slicer == 0)
        return 1;
    u32 rate = 0;
    u32 e = qmsds_read_reg(ds, LANE(0x4204), bits(4, 6), &rate);
    if (!e) {
        if (rate == 1 && (g->slicer & 5))
            return 2;
        if ((rate == 2 || rate == 3) && (g->slicer & 2))
            return 3;
        if (rate >= 4)
            return 4;
    }
    e |= qmsds_monitor_select_cfg_for_eye_scan_h32(ds);
    e |= qmsds_write_reg(ds, LANE(0x4238), bits(10, 11), 0);
    e |= qmsds_write_reg(ds, LANE(0x4240), bit(18), 0);
    e |= qmsds_write_reg(ds, LANE(0x4234), bit(4), 1);
    e |= qmsds_write_reg(ds, LANE(0x4200), bit(6), 1);
    e |= qmsds_write_reg(ds, LANE(0x4234), bit(19), 0);
    e |= qmsds_write_reg(ds, LANE(0x4234), bits(25, 27), g->mode & 7);
    e |= qmsds_write_reg(ds, LANE(0x4234), bits(14, 18), g->sel);
    u32 a = tavlink_signed2complement(g->offset_a, 9), b = tavlink_signed2complement(g->offset_b, 9);
    e |= qmsds_write_reg(ds, LANE(0x4240), bits(9, 17), a);
    e |= qmsds_write_reg(ds, LANE(0x4240), bits(0, 8), a);
    e |= qmsds_write_reg(ds, LANE(0x424C), bits(9, 17), b);
    e |= qmsds_write_reg(ds, LANE(0x424C), bits(0, 8), b);
    e |= qmsds_write_reg(ds, LANE(0x4240), bits(19, 22), g->count);
    e |= qmsds_write_reg(ds, LANE(0x4234), bits(28, 31), g->slicer & 0xF);
    return e ? (e << 4) + 5 : 0;
}

static u32 qmsds_clear_dfe_hold_h32(struct serdes_ds *ds)
{
    u32 v = 0;
    u32 e = qmsds_read_reg(ds, LANE(0x4000), bits(0, 4), &v);
    if (!e && v == 0)
        e |= qmsds_write_reg(ds, LANE(0x4258), bit(24), 0);
    return e;
}

static u32 qmsds_general_eye_scan_h32(struct serdes_ds *ds, const struct general_scan *g, s32 *low, s32 *high)
{
    u32 r = qmsds_cfg_before_general_eye_scan_h32(ds, g);
    if (r)
        return (r << 4) + 1;
    u32 e = qmsds_write_reg(ds, LANE(0x4234), bit(3), 1);
    r = qmsds_wait_reg_value(ds, LANE(0x4234), bit(5), 1, 1000, 10);
    if (r)
        return (r << 4) | 2;
    e |= qmsds_write_reg(ds, LANE(0x4234), bit(3), 0);
    e |= qmsds_write_reg(ds, LANE(0x4234), bit(11), 1);
    r = qmsds_wait_reg_value(ds, LANE(0x4234), bit(11), 0, 1000, 1000);
    if (r)
        return (r << 4) | 3;
    e |= qmsds_clear_dfe_hold_h32(ds);
    u32 lo = 0, hi = 0;
    e |= qmsds_read_reg(ds, LANE(0x42D0), bits(9, 17), &lo);
    e |= qmsds_read_reg(ds, LANE(0x42D0), bits(0, 8), &hi);
    *low = qmsds_comple_get_filed_signed(ds, lo, bits(0, 8));
    *high = qmsds_comple_get_filed_signed(ds, hi, bits(0, 8));
    e |= qmsds_write_reg(ds, LANE(0x4234), bits(25, 27), 6);
    e |= qmsds_write_reg(ds, LANE(0x4240), bits(9, 17), 0);
    e |= qmsds_write_reg(ds, LANE(0x4240), bits(0, 8), 0);
    e |= qmsds_write_reg(ds, LANE(0x424C), bits(9, 17), 0);
    e |= qmsds_write_reg(ds, LANE(0x424C), bits(0, 8), 0);
    e |= qmsds_write_reg(ds, LANE(0x4234), bit(11), 1);
    r = qmsds_wait_reg_value(ds, LANE(0x4234), bit(11), 0, 1000, 1000);
    if (r)
        return (r << 4) | 4;
    e |= qmsds_clear_dfe_hold_h32(ds);
    e |= qmsds_write_reg(ds, LANE(0x4234), bit(4), 0);
    return e ? (e << 4) + 5 : 0;
}

static u32 qmsds_get_4p_eye_diagram_process_h32(struct serdes_ds *ds, const struct eye_scan_cfg *cfg,
                                                struct eye_diagram *rec)
{
    u32 r = qmsds_eye_power_adapt_check_h32(ds);
    if (r)
        return (r << 4) + 1;
    r = qmsds_ds_rx_em_power_up_h32(ds);
    if (r)
        return (r << 4) + 2;
    u32 e = qmsds_write_reg(ds, LANE(0x4234), bits(7, 10), 0);
    e |= qmsds_write_reg(ds, LANE(0x4244), bit(19), 0);
    e |= qmsds_write_reg(ds, LANE(0x4244), bit(18), 0);
    e |= qmsds_write_reg(ds, LANE(0x4234), bits(21, 24), cfg->tapx);
    s32 tap = 0;
    if (cfg->tapx != 0) {
        e |= qmsds_write_reg(ds, LANE(0x42DC), bit(5), 1);
        s32 t = 0;
        e |= qmsds_read_reg_with_sign(ds, LANE(0x4284), bits(8, 15), &t);
        tap = t <= 0 ? t - 1 : t;
    }
    if (e)
        return (e << 4) + 3;
    if (cfg->scan_sel > 15)
        return 0x15;
    struct general_scan g = {cfg->mode, cfg->scan_sel, 0, -tap, 1, cfg->mon_slc_selext};
    s32 a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    r = qmsds_general_eye_scan_h32(ds, &g, &a0, &a1);
    if (r)
        return (r << 4) + 4;
    g.mode = cfg->mode - 1;
    r = qmsds_general_eye_scan_h32(ds, &g, &a2, &a3);
    if (r)
        return (r << 4) + 6;
    if (cfg->tapx == 0) {
        *rec = {a0, a1, a2, a3};
        return 0;
    }
    u32 result = qmsds_write_reg(ds, LANE(0x42DC), bit(5), 0);
    s32 b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    g.mode = cfg->mode;
    g.offset_b = tap;
    r = qmsds_general_eye_scan_h32(ds, &g, &b0, &b1);
    if (r)
        return (r << 4) + 8;
    s32 first_low = max(a0 + tap, b0 - tap), first_high = min(a1 + tap, b1 - tap);
    g.mode = cfg->mode - 1;
    r = qmsds_general_eye_scan_h32(ds, &g, &b2, &b3);
    if (r)
        return (r << 4) + 9;
    *rec = {first_low, first_high, max(a2, b2), min(a3, b3)};
    return result;
}

static u32 qmsds_get_4p_eye_diagram_h32(struct serdes_ds *ds, const struct eye_scan_cfg *cfg, struct eye_diagram *rec)
{
    u32 state = 0;
    u32 r = qmsds_adapt_stop_h32(ds, &state);
    if (r)
        return (r << 4) + 2;
    u32 p = qmsds_get_4p_eye_diagram_process_h32(ds, cfg, rec);
    u32 q = qmsds_adapt_restart_h32(ds, state);
    return (p | q) ? ((p | q) << 4) + 3 : 0;
}

static u32 tavlink_eye_scan_check_para(const struct eye_scan_cfg *cfg)
{
    if (cfg->mode >= TAVLINK_EYE_SCAN_MODE_END)
        serdes_para_err("eye_scan_cfg->mode >= TAVLINK_EYE_SCAN_MODE_END", 2);
    if (cfg->mon_slc_selext >= TAVLINK_EYE_MONSLC_END)
        serdes_para_err("eye_scan_cfg->mon_slc_selext >= TAVLINK_EYE_MONSLC_END", 3);
    if (cfg->tapx >= TAVLINK_EYE_TAP_END)
        serdes_para_err("eye_scan_cfg->tapx >= TAVLINK_EYE_TAP_END", 4);
    if (cfg->tapx_type >= TAVLINK_EYE_TAPX_TYPE_END)
        serdes_para_err("eye_scan_cfg->tapx_type >= TAVLINK_EYE_TAPX_TYPE_END", 5);
    return 0;
}

static u32 chip_serdes_eye_scan_four_point(u8 chip_id, u8 macro_id, u8 lane, const struct eye_scan_cfg *cfg,
                                           struct eye_diagram *rec)
{
    struct serdes_ds ds = {chip_id, macro_id, lane, NULL};
    u32 c = tavlink_api_check_para(&ds);
    if (c)
        return (c << 4) | 1;
    c = tavlink_eye_scan_check_para(cfg);
    if (c)
        return (c << 4) | 2;
    if (cfg->mode != TAVLINK_INNER_EYE_SCAN && cfg->mode != TAVLINK_OUTER_EYE_SCAN && cfg->mode != TAVLINK_FW_EYE_SCAN)
        serdes_para_err("(eye_scan_cfg->mode != TAVLINK_INNER_EYE_SCAN) && (eye_scan_cfg->mode != "
                        "TAVLINK_OUTER_EYE_SCAN) && (eye_scan_cfg->mode != TAVLINK_FW_EYE_SCAN)",
                        4);
    u32 r = qmsds_get_4p_eye_diagram_h32(&ds, cfg, rec);
    return r ? (r << 4) + 6 : 0;
}

static void log_append_data_to_out(struct serdes_cmd_out *out, u32 result, const void *data, u32 len)
{
    out->status |= result;
    out->buf_size = SERDES_OUT_DATA_SIZE;
    out->reserved = 0;
    if (out->data_len + len > SERDES_OUT_DATA_SIZE - 1) {
        osal_printf("log_append_data_to_out error: buffer is too small\n");
        return;
    }
    memcpy(out->data + out->data_len, data, len);
    out->data_len += len;
}

// A lane range the macro can hold: lanes past 8 would be cut to 8 bits on
// the way to the lane routines and scan other lanes.
static bool serdes_range_valid(u32 macro, u32 start, u32 num)
{
    u32 end = start + num;
    if (macro > SERDES_H32_MACRO_END || num == 0 || end > SERDES_MAX_DS)
        return false;
    if (macro == 11)
        return start <= 7;
    return !(num <= 4 && start >= 4);
}

static u32 cmd_eye_scan_four_process(struct tavlink_cmd *in, struct serdes_cmd_out *out)
{
    u32 macro = (u32)in->macro_id + SERDES_MACRO_BASE;
    u32 start = in->start_sds_id, num = in->sds_num, end = start + num;
    if (!serdes_range_valid(macro, start, num)) {
        osal_printf("SERDES id invalid. (start lane id=%u; lane_num=%u; end lane id=%u)\n", start, num, end);
        return 1;
    }
    osal_printf("serdes eye scan: chip_id=%u, macro_id=%u, start_sds_id=%u, sds_num=%u, end_sds_id=%u\n", in->chip_id,
                in->macro_id, start, num, end);
    mutex_lock(&g_serdes_lock);
    u32 r = 0;
    for (u32 lane = start; lane < end; lane++) {
        // Each lane starts from a cleared record, so a lane that fails
        // reports zeros rather than the previous lane's edges.
        struct eye_diagram rec = {0, 0, 0, 0};
        r = chip_serdes_eye_scan_four_point((u8)in->chip_id, (u8)macro, (u8)lane, &in->cfg, &rec);
        log_append_data_to_out(out, r, &rec, sizeof(rec));
    }
    mutex_unlock(&g_serdes_lock);
    return r;
}

u32 tool_cmd_process(u32 cmd, struct tavlink_cmd *in, struct serdes_cmd_out *out)
{
    osal_printf("serdes ioctl cmd iotype=%u\n", cmd);
    if (!in || !out)
        return SERDES_CMD_REFUSED;
    if (cmd == SERDES_CMD_EYE_SCAN_FOUR)
        return cmd_eye_scan_four_process(in, out);
    if (_IOC_TYPE(cmd) != SERDES_IOC_TYPE) {
        osal_printf("Serdes ioctl cmd type(%u) is error, only support iotype(0)\n", cmd);
        return SERDES_CMD_REFUSED;
    }
    if (_IOC_NR(cmd) != 0) {
        osal_printf("%d unknown iotype[%u]\n", __LINE__, cmd);
        return SERDES_CMD_REFUSED;
    }
    return cmd_eye_scan_four_process(in, out);
}
EXPORT_SYMBOL(tool_cmd_process);

// ---------------------------------------------------------------- device

static long serdes_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    (void)file;
    struct serdes_ioctl_req req;
    unsigned long left = copy_from_user(&req, (const void __user *)arg, sizeof(req));
    if (left) {
        memset((u8 *)&req + sizeof(req) - left, 0, left);
        osal_printf("%d copy_from_user fail\n", __LINE__);
        printk(KERN_ERR "Copy information from user failed\n");
        return -EFAULT;
    }
    if (req.inBuffLen == 0 || req.inBuffLen > SERDES_CMD_IN_MAX) {
        osal_printf("%d inBuffLen fail, inbuff %d, tavlink_cmd %lu\n", __LINE__, req.inBuffLen,
                    (unsigned long)sizeof(struct tavlink_cmd));
        return -EINVAL;
    }
    struct tavlink_cmd in;
    memset(&in, 0, sizeof(in));
    if (copy_from_user(&in, (const void __user *)(uintptr_t)req.inBuff, req.inBuffLen)) {
        osal_printf("%d copy_from_user fail\n", __LINE__);
        printk(KERN_ERR "Copy information from user failed\n");
        return -EFAULT;
    }
    struct serdes_cmd_out *out = (struct serdes_cmd_out *)osal_malloc_zero(sizeof(*out));
    if (!out) {
        osal_printf("%d malloc cmd out buffer failed\n", __LINE__);
        return -ENOMEM;
    }
    long ret = 0;
    if (tool_cmd_process(cmd, &in, out) != 0) {
        osal_printf("%d cmd process fail\n", __LINE__);
        ret = -EINVAL;
    } else if (req.outBuffLen == 0 || req.outBuffLen > SERDES_CMD_OUT_MAX) {
        osal_printf("%d outBuffLen fail\n", __LINE__);
        ret = -EINVAL;
    } else if (copy_to_user((void __user *)(uintptr_t)req.outBuff, out, req.outBuffLen)) {
        osal_printf("%d copy_to_user fail\n", __LINE__);
        ret = -EFAULT;
    }
    osal_free(out);
    return ret;
}

static int serdestool_kopen(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    return 0;
}

static const struct file_operations g_serdes_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = serdes_ioctl,
    .open = serdestool_kopen,
};

static struct cdev g_serdestool_cdev;
static struct kclass *g_serdestool_class;
static dev_t g_dev_id;

static int register_tool_dev(void)
{
    int ret = alloc_chrdev_region(&g_dev_id, 0, 1, SERDES_DEV_NAME);
    if (ret) {
        osal_printf("%s: %d alloc_chrdev_region fail(0x%x)! \n", __func__, __LINE__, ret);
        return ret;
    }
    g_serdestool_class = class_create(THIS_MODULE, "serdestool_class");
    if (IS_ERR_OR_NULL(g_serdestool_class)) {
        osal_printf("%s: %d class create fail! \n", __func__, __LINE__);
        g_serdestool_class = NULL;
        ret = -EFAULT;
        goto fail_region;
    }
    cdev_init(&g_serdestool_cdev, &g_serdes_fops);
    g_serdestool_cdev.owner = THIS_MODULE;
    ret = cdev_add(&g_serdestool_cdev, g_dev_id, 1);
    if (ret) {
        osal_printf("%s: %d cdev_add fail(0x%x)! \n", __func__, __LINE__, ret);
        goto fail_class;
    }
    if (IS_ERR_OR_NULL(device_create(g_serdestool_class, NULL, g_dev_id, NULL, SERDES_DEV_NAME))) {
        osal_printf("%s: %d device_create fail!\n", __func__, __LINE__);
        ret = -ENODEV;
        goto fail_cdev;
    }
    osal_printf("%s: %d Register serdes_dfx_dev to system, ok!", __func__, __LINE__);
    return 0;
fail_cdev:
    cdev_del(&g_serdestool_cdev);
fail_class:
    class_destroy(g_serdestool_class);
    g_serdestool_class = NULL;
fail_region:
    unregister_chrdev_region(g_dev_id, 1);
    return ret;
}

static void unregister_tool_dev(void)
{
    if (!g_serdestool_class)
        return;
    cdev_del(&g_serdestool_cdev);
    device_destroy(g_serdestool_class, g_dev_id);
    class_destroy(g_serdestool_class);
    g_serdestool_class = NULL;
    unregister_chrdev_region(g_dev_id, 1);
}

static int __init prdct0_serdes_module_init(void)
{
    struct file *f = filp_open("/dev/" SERDES_DEV_NAME, O_RDONLY, 0);
    if (!IS_ERR_OR_NULL(f)) {
        filp_close(f, NULL);
        osal_printf("%s: %d serdestool exists! \n", "register_tool_dev", __LINE__);
    } else {
        int ret = register_tool_dev();
        if (ret) {
            osal_printf("SERDES alloc char dev failed.\n");
            return ret;
        }
    }
    if (chip_serdes_software_init(2)) {
        unregister_tool_dev();
        osal_printf("SERDES software init failed.\n");
        return -ENOMEM;
    }
    return 0;
}

static void __exit prdct0_serdes_module_exit(void)
{
    unregister_tool_dev();
    chip_serdes_software_cleanup();
    osal_printf("%s: %d Unregister g_serdestool_cdev ok!", "prdct0_serdes_module_exit", __LINE__);
}

module_init(prdct0_serdes_module_init);
module_exit(prdct0_serdes_module_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("SerDes diagnostics device and four-point eye scan");
