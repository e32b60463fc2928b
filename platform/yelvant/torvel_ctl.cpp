// Platform driver of the board's control node: device count from the board
// id, the device-tree CPU split and its sysfs view next to the user
// configuration's split.
#include <linux/acpi.h>
#include <linux/cpumask.h>
#include <linux/err.h>
#include <linux/kallsyms.h>
#include <linux/kobject.h>
#include <linux/kthread.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/property.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/sysfs.h>

#include "torvel_ctl.h"

#define TORVEL_CTL_TAG "yelvant"
#define ctl_log(level, fmt, ...)                                                                   \
    printk(level " [%s] [%s %d] <%s:%d> " fmt "\n", TORVEL_CTL_TAG, __func__, __LINE__, current->comm, \
           current->tgid, ##__VA_ARGS__)
#define ctl_err(fmt, ...) ctl_log(KERN_ERR, fmt, ##__VA_ARGS__)
#define ctl_warn(fmt, ...) ctl_log(KERN_WARNING, fmt, ##__VA_ARGS__)
#define ctl_info(fmt, ...) ctl_log(KERN_INFO, fmt, ##__VA_ARGS__)

#define TORVEL_CTL_DRV_NAME "qlom-torvel-ctl"
#define TORVEL_CTL_BOARDID_PROP "qlom,boardid"
#define TORVEL_CTL_BOARDID_DIGITS 4
#define TORVEL_CTL_WAIT_JIFFIES 750
#define TORVEL_CTL_FLASH_SYMBOL "dev_user_cfg_get_cpu_cfg"

struct torvel_ctl_cpu_cfg {
    u32 ctrl_cpu_num;
    u32 data_cpu_num;
    u32 aicpu_num;
};

struct torvel_ctl_sysfs {
    struct platform_device *pdev;
    struct kobject *kobj;
    u32 smp_dev_num;
    struct torvel_ctl_cpu_cfg dts;
    u8 inited;
};

// One read of "device_info" and the worker that asks the user
// configuration for it. The worker signals only its own read; a read that
// timed out leaves the record on the pending list, and it is reaped when
// the worker is stopped.
struct torvel_ctl_read {
    struct list_head node;
    u32 dev_id;
    struct semaphore done;
    struct torvel_ctl_cpu_cfg flash;
    struct task_struct *task;
};

static struct torvel_ctl_sysfs g_torvel_ctl_sysfs;
static DEFINE_MUTEX(s_read_lock);  // one read of "device_info" at a time
static LIST_HEAD(s_pending_reads);

static const char *const g_board_name[] = {
    "quillomar,qm7260p-asic",
    "quillomar,qm7260p-evb",
    "quillomar,qm7260p-fpga",
    "quillomar,qm7260B-evb",
};

struct torvel_ctl_smp_dev {
    u32 board_id;
    u32 dev_num;
};
static const struct torvel_ctl_smp_dev g_smp_dev_array[] = {
    {150, 2}, {151, 2}, {153, 2}, {160, 2}, {900, 2}, {901, 2}, {475, 2},
};

int torvel_ctl_get_dev_num(u32 *dev_num)
{
    if (dev_num == NULL)
        return -EINVAL;
    *dev_num = g_torvel_ctl_sysfs.smp_dev_num;
    return 0;
}
EXPORT_SYMBOL(torvel_ctl_get_dev_num);

int torvel_ctl_get_dts_cpu_cfg_to_user_cfg(u32 *ctrl_cpu_num, u32 *data_cpu_num, u32 *ai_cpu_num)
{
    if (ctrl_cpu_num == NULL || data_cpu_num == NULL || ai_cpu_num == NULL) {
        ctl_err("Invalid pointer. (ctrl_cpu_num_is_null=%d; data_cpu_num_is_null=%d; ai_cpu_num_is_null=%d)",
                ctrl_cpu_num == NULL, data_cpu_num == NULL, ai_cpu_num == NULL);
        return -ENOENT;
    }
    *ctrl_cpu_num = g_torvel_ctl_sysfs.dts.ctrl_cpu_num;
    *data_cpu_num = g_torvel_ctl_sysfs.dts.data_cpu_num;
    *ai_cpu_num = g_torvel_ctl_sysfs.dts.aicpu_num;
    return 0;
}
EXPORT_SYMBOL(torvel_ctl_get_dts_cpu_cfg_to_user_cfg);

static void torvel_ctl_set_platform_device(struct platform_device *pdev) { g_torvel_ctl_sysfs.pdev = pdev; }

static u32 torvel_ctl_board_id_of(const u32 *d) { return d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3]; }

static int torvel_ctl_get_acpi_board_id(struct device *dev, u32 *board_id)
{
    u32 d[TORVEL_CTL_BOARDID_DIGITS] = {0};
    int ret = device_property_read_u32_array(dev, TORVEL_CTL_BOARDID_PROP, d, TORVEL_CTL_BOARDID_DIGITS);
    if (ret != 0) {
        ctl_warn("Can't read boardid from acpi. (ret=%d).", ret);
        return ret;
    }
    *board_id = torvel_ctl_board_id_of(d);
    return 0;
}

static int torvel_ctl_get_dts_board_id(u32 *board_id)
{
    struct device_node *np = NULL;
    u32 d[TORVEL_CTL_BOARDID_DIGITS] = {0};
    int ret;
    for (size_t i = 0; i < ARRAY_SIZE(g_board_name) && np == NULL; i++)
        np = of_find_compatible_node(NULL, NULL, g_board_name[i]);
    if (np == NULL) {
        ctl_warn("Can't find valid board_name node.");
        return -ENOENT;
    }
    ret = of_property_read_u32_array(np, TORVEL_CTL_BOARDID_PROP, d, TORVEL_CTL_BOARDID_DIGITS);
    of_node_put(np);
    if (ret != 0) {
        ctl_warn("Can't read boardid message. (ret:%d).", ret);
        return ret;
    }
    *board_id = torvel_ctl_board_id_of(d);
    return 0;
}

static int torvel_ctl_get_board_id(u32 *board_id)
{
    struct platform_device *pdev = g_torvel_ctl_sysfs.pdev;
    if (pdev != NULL && has_acpi_companion(&pdev->dev))
        return torvel_ctl_get_acpi_board_id(&pdev->dev, board_id);
    int ret = torvel_ctl_get_dts_board_id(board_id);
    if (ret != 0 && (pdev == NULL || pdev->dev.of_node == NULL))
        ctl_warn("Get boardid from dts warn. (ret=%d)", ret);
    return ret;
}

static int torvel_ctl_get_smp_info(u32 *dev_num)
{
    u32 board_id = 0;
    int ret = torvel_ctl_get_board_id(&board_id);
    if (ret != 0) {
        ctl_warn("Warn to invoke torvel_ctl_get_board_id. (ret=%d)", ret);
        return ret;
    }
    *dev_num = 1;
    for (size_t i = 0; i < ARRAY_SIZE(g_smp_dev_array); i++)
        if (g_smp_dev_array[i].board_id == board_id)
            *dev_num = g_smp_dev_array[i].dev_num;
    return 0;
}

// ---- sysfs ------------------------------------------------------------------
static void torvel_ctl_get_flash_cfg(struct torvel_ctl_read *rd)
{
    torvel_ctl_cpu_cfg_handler handler = (torvel_ctl_cpu_cfg_handler)__symbol_get(TORVEL_CTL_FLASH_SYMBOL);
    if (handler == NULL) {
        ctl_warn("kallsyms_lookup_name failed.");
        memset(&rd->flash, 0, sizeof(rd->flash));
        return;
    }
    u32 cfg[3] = {0};
    int ret = handler(rd->dev_id, cfg, TORVEL_CTL_CPU_CFG_SIZE);
    __symbol_put(TORVEL_CTL_FLASH_SYMBOL);
    if (ret != 0) {
        ctl_err("Cpu_cfg_handler failed. (ret=%d)", ret);
        memset(&rd->flash, 0, sizeof(rd->flash));
        return;
    }
    rd->flash.ctrl_cpu_num = cfg[0];
    rd->flash.data_cpu_num = cfg[1];
    rd->flash.aicpu_num = cfg[2];
    ctl_info("torvel_ctl_get_flash_cpu_cfg success.");
}

static int torvel_ctl_get_flash_cpu_cfg_task(void *data)
{
    struct torvel_ctl_read *rd = (struct torvel_ctl_read *)data;
    torvel_ctl_get_flash_cfg(rd);
    up(&rd->done);
    return 0;
}

static void torvel_ctl_read_free(struct torvel_ctl_read *rd)
{
    if (rd->task != NULL)
        kthread_stop(rd->task);  // waits for the worker to have returned
    kfree(rd);
}

// Writes one line; a full page stops the output.
static int torvel_ctl_fill(char *buf, int *len, const char *key, u32 value)
{
    int room = (int)PAGE_SIZE - *len;
    int n = key != NULL ? snprintf(buf + *len, (size_t)room, "%s%u\n", key, value)
                        : snprintf(buf + *len, (size_t)room, "smp_dev_num=%u\n", value);
    if (n < 0 || n >= room)
        return n < 0 ? n : -ENOSPC;
    *len += n;
    return n;
}

static ssize_t torvel_ctl_show_dev_info(u32 dev_id, char *buf)
{
    struct torvel_ctl_read *rd;
    struct torvel_ctl_cpu_cfg flash = {0, 0, 0};
    int len = 0;
    int ret;

    if (buf == NULL) {
        ctl_err("buf is NULL.");
        return 0;
    }
    ret = torvel_ctl_fill(buf, &len, NULL, g_torvel_ctl_sysfs.smp_dev_num);
    if (ret < 0) {
        ctl_err("Show smp device number failed. (fill_size=%d)", ret);
        len = 0;
    }

    mutex_lock(&s_read_lock);
    rd = (struct torvel_ctl_read *)kzalloc(sizeof(*rd), GFP_KERNEL);
    if (rd == NULL) {
        ctl_err("can not get cpu cfg from flash, errno=%ld.", (long)-ENOMEM);
    } else {
        rd->dev_id = dev_id;
        sema_init(&rd->done, 0);
        struct task_struct *task = kthread_run(torvel_ctl_get_flash_cpu_cfg_task, rd, "get_flash_cpu_cfg");
        if (IS_ERR(task)) {
            ctl_err("can not get cpu cfg from flash, errno=%ld.", PTR_ERR(task));
            kfree(rd);
        } else {
            rd->task = task;
            ret = down_timeout(&rd->done, TORVEL_CTL_WAIT_JIFFIES);
            if (ret != 0) {
                ctl_err("wait response time out, ret=%d(s). device_id=%d", ret, (int)dev_id);
                list_add_tail(&rd->node, &s_pending_reads);
            } else {
                flash = rd->flash;
                torvel_ctl_read_free(rd);
            }
        }
    }
    mutex_unlock(&s_read_lock);

    const struct {
        const char *key;
        u32 value;
    } lines[] = {
        {"flash_ctrl_cpu_num=", flash.ctrl_cpu_num},
        {"flash_data_cpu_num=", flash.data_cpu_num},
        {"flash_aicpu_num=", flash.aicpu_num},
        {"dts_ctrl_cpu_num=", g_torvel_ctl_sysfs.dts.ctrl_cpu_num},
        {"dts_data_cpu_num=", g_torvel_ctl_sysfs.dts.data_cpu_num},
        {"dts_aicpu_num=", g_torvel_ctl_sysfs.dts.aicpu_num},
    };
    for (size_t i = 0; i < ARRAY_SIZE(lines); i++) {
        ret = torvel_ctl_fill(buf, &len, lines[i].key, lines[i].value);
        if (ret < 0) {
            ctl_err("show cpu cfg[%d] fail, fill_size=%d.", (int)i, ret);
            break;
        }
    }
    return len;
}

#define TORVEL_CTL_DEV_ATTR(n)                                                                       \
    static ssize_t torvel_ctl_dev##n##_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf) \
    {                                                                                                \
        (void)kobj;                                                                                  \
        (void)attr;                                                                                  \
        return torvel_ctl_show_dev_info(n, buf);                                                     \
    }                                                                                                \
    static struct kobj_attribute s_dev##n##_attr = {{"device_info", 0444}, torvel_ctl_dev##n##_show, NULL}; \
    static struct attribute *s_dev##n##_attrs[] = {&s_dev##n##_attr.attr, NULL};                      \
    static const struct attribute_group s_dev##n##_group = {"pellary" #n, NULL, s_dev##n##_attrs, NULL};
TORVEL_CTL_DEV_ATTR(0)
TORVEL_CTL_DEV_ATTR(1)
TORVEL_CTL_DEV_ATTR(2)
TORVEL_CTL_DEV_ATTR(3)
static const struct attribute_group *const s_dev_groups[TORVEL_CTL_MAX_DEV_NUM] = {
    &s_dev0_group, &s_dev1_group, &s_dev2_group, &s_dev3_group,
};

static int torvel_ctl_sysfs_init(void)
{
    struct torvel_ctl_sysfs *s = &g_torvel_ctl_sysfs;
    u32 dev_num = 0;
    int ret;

    if (s->inited)
        return 0;
    ret = torvel_ctl_get_smp_info(&dev_num);
    if (ret != 0) {
        if (s->pdev != NULL) {
            ctl_err("Get smp info failed. (ret=%d).", ret);
            return ret;
        }
        ctl_warn("Can't get smp info, maybe driver not ready. (ret=%d).", ret);
        return 0;
    }
    s->smp_dev_num = dev_num;
    ctl_info("Smp device number is %u.", dev_num);
    if (dev_num > TORVEL_CTL_MAX_DEV_NUM) {
        ctl_err("smp device number[%u] is out of range.", dev_num);
        return -EINVAL;
    }
    s->kobj = kobject_create_and_add("pellary", NULL);
    if (s->kobj == NULL) {
        ctl_err("kobject_create_and_add error.");
        return -EINVAL;
    }
    for (u32 i = 0; i < dev_num; i++) {
        ret = sysfs_create_group(s->kobj, s_dev_groups[i]);
        if (ret != 0) {
            ctl_err("sysfs create group failed, ret %d.", ret);
            while (i-- > 0)
                sysfs_remove_group(s->kobj, s_dev_groups[i]);
            kobject_put(s->kobj);
            s->kobj = NULL;
            return ret;
        }
    }
    s->inited = 1;
    return 0;
}

static void torvel_ctl_sysfs_exit(void)
{
    struct torvel_ctl_sysfs *s = &g_torvel_ctl_sysfs;
    if (s->kobj != NULL) {
        for (u32 i = 0; i < s->smp_dev_num && i < TORVEL_CTL_MAX_DEV_NUM; i++)
            sysfs_remove_group(s->kobj, s_dev_groups[i]);
        kobject_put(s->kobj);
        s->kobj = NULL;
    }
    s->pdev = NULL;
    s->inited = 0;
}

static void torvel_ctl_get_dts_cpu_cfg(struct device *dev)
{
    struct torvel_ctl_cpu_cfg *c = &g_torvel_ctl_sysfs.dts;
    int ret = device_property_read_u32(dev, "ctrl_cpu_num", &c->ctrl_cpu_num);
    if (ret != 0) {
        c->ctrl_cpu_num = 0;
        ctl_warn("Dts ctrl cpu num is not set. (ret=%d)", ret);
    }
    ret = device_property_read_u32(dev, "data_cpu_num", &c->data_cpu_num);
    if (ret != 0) {
        c->data_cpu_num = 0;
        ctl_warn("Dts data cpu num is not set, (ret=%d)", ret);
    }
    ret = device_property_read_u32(dev, "aicpu_num", &c->aicpu_num);
    if (ret != 0) {
        c->aicpu_num = 0;
        ctl_warn("Dts aicpu num is not set, (ret=%d)", ret);
    }
}

static void torvel_ctl_check_dts_cpu_cfg_valid(void)
{
    struct torvel_ctl_sysfs *s = &g_torvel_ctl_sysfs;
    if (s->smp_dev_num == 0) {
        ctl_warn("smp_dev_num is zero.");
        return;
    }
    int online = (int)num_online_cpus();
    int per_dev = online / (int)s->smp_dev_num;
    ctl_info("Get current total cpu count, (total_cpu_cnt=%d, onlinecpu=%d, smp_dev_num=%u)", per_dev, online,
             s->smp_dev_num);
    u64 sum = (u64)s->dts.ctrl_cpu_num + s->dts.data_cpu_num + s->dts.aicpu_num;
    if (sum > U32_MAX) {
        ctl_err("dts_cpu_num_sum is out of range uint32.");
    } else {
        ctl_info("Get current dts cpu number sum, (dts_cpu_num_sum=%d)", (int)sum);
        if (sum == (u64)per_dev)
            return;
    }
    ctl_warn("Dts data enter 1-x logic");
    s->dts.ctrl_cpu_num = 1;
    s->dts.data_cpu_num = 0;
    s->dts.aicpu_num = per_dev > 0 ? (u32)(per_dev - 1) : 0;
}

static int torvel_ctl_probe(struct platform_device *pdev)
{
    torvel_ctl_set_platform_device(pdev);
    int ret = torvel_ctl_sysfs_init();
    if (ret != 0) {
        ctl_err("Sysfs init failed. (ret=%d)", ret);
        torvel_ctl_set_platform_device(NULL);
        return ret;
    }
    torvel_ctl_get_dts_cpu_cfg(&pdev->dev);
    return 0;
}

static int torvel_ctl_remove(struct platform_device *pdev)
{
    (void)pdev;
    ctl_info("drv torvel ctl remove.");
    return 0;
}

static const struct of_device_id s_torvel_ctl_of_match[] = {
    {"", "", "qlom-torvel-ctl", NULL},
    {"", "", "", NULL},
};
static const struct acpi_device_id s_torvel_ctl_acpi_match[] = {
    {"TCTL0000", 0, 0, 0},
    {"", 0, 0, 0},
};
static struct platform_driver s_torvel_ctl_driver = {
    .probe = torvel_ctl_probe,
    .remove = torvel_ctl_remove,
    .driver = {
        .name = TORVEL_CTL_DRV_NAME,
        .of_match_table = s_torvel_ctl_of_match,
        .acpi_match_table = s_torvel_ctl_acpi_match,
    },
};

static int __init torvel_ctl_init(void)
{
    int ret = platform_driver_register(&s_torvel_ctl_driver);
    if (ret != 0) {
        ctl_err("Failed to invoke platform_driver_register. (ret=%d)", ret);
        return ret;
    }
    ret = torvel_ctl_sysfs_init();
    if (ret != 0) {
        ctl_err("Failed to invoke torvel_ctl_sysfs_init. (ret=%d)", ret);
        platform_driver_unregister(&s_torvel_ctl_driver);
        return ret;
    }
    torvel_ctl_check_dts_cpu_cfg_valid();
    return 0;
}

static void __exit torvel_ctl_exit(void)
{
    mutex_lock(&s_read_lock);
    while (!list_empty(&s_pending_reads)) {
        struct torvel_ctl_read *rd = list_first_entry(&s_pending_reads, struct torvel_ctl_read, node);
        list_del(&rd->node);
        torvel_ctl_read_free(rd);
    }
    mutex_unlock(&s_read_lock);
    torvel_ctl_sysfs_exit();
    platform_driver_unregister(&s_torvel_ctl_driver);
}

module_init(torvel_ctl_init);
module_exit(torvel_ctl_exit);
MODULE_LICENSE("GPL");
