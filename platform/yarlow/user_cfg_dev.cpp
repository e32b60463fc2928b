// User configuration device "user_config", the item ioctl with its checks,
// the dispatcher and the kernel interface.
#include <linux/capability.h>
#include <linux/cdev.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "user_cfg_internal.h"

#define UC_DEV_NAME "user_config"
#define UC_CLASS_NAME "user_cfg_dev_class"
#define UC_BOOT_CFG_BASE 0x8000E000ULL
#define UC_BOOT_CFG_SIZE 4096U
#define UC_BOOT_CFG_REG 0x8CU
#define UC_BOOT_CFG_MASK 0x20U
#define UC_SIZE_FIELD_OFF 44U
#define UC_KERNEL_SET_SLEEP_MS 100U

void devdrv_config_reset_cpu_info(void);
void devdrv_config_reset_board_id(void);

struct user_cfg_dev {
    u32 major;
    u32 minor;
    struct cdev cdev;
    struct kclass *dev_class;
    u32 ctrl_cpu_num;
    u32 data_cpu_num;
    u32 aicpu_num;
};

static struct user_cfg_dev *g_infra_user_cfg_dev;
static const char *g_uc_whitelist[] = {"quastel"};

#define UC_DRV_CHECK(cond)                                                       \
    do {                                                                         \
        if (cond) {                                                              \
            uc_warn("[%s %d] Drv_check:%s", __func__, __LINE__, #cond);          \
            return -EINVAL;                                                      \
        }                                                                        \
    } while (0)

// ---- dispatcher ------------------------------------------------------------
static int devdrv_get_user_config_static(struct user_cfg_para *para)
{
    u8 *buf = (u8 *)uc_alloc(USER_CFG_ITEM_MAX_BYTES);
    u32 size = USER_CFG_ITEM_MAX_BYTES;
    int ret;

    if (buf == NULL) {
        uc_err("Ka_vmalloc failed.");
        return -ENOMEM;
    }
    ret = devdrv_get_user_config_core(para->dev_id, (u32)para->cfg_index, buf, &size);
    if (ret != 0) {
        uc_err("The devdrv get static item failed. (cfg_index=%d; ret=%d)", para->cfg_index, ret);
        goto out;
    }
    if (para->buf_size != size) {
        uc_err("Size error. (cfg_index=%d; buf_size=%u; data_size=%u)", para->cfg_index, para->buf_size, size);
        ret = -EINVAL;
        goto out;
    }
    if (copy_to_user((void __user *)(uintptr_t)para->buf, buf, size) != 0) {
        ret = -EFAULT;
        uc_err("The copy_to_user failed. (ret=%d)", ret);
    }
out:
    uc_free(buf);
    return ret;
}

static int devdrv_set_user_config_static(struct user_cfg_para *para, bool from_user)
{
    u8 *buf = (u8 *)uc_alloc(USER_CFG_ITEM_MAX_BYTES);
    int ret;

    if (buf == NULL) {
        uc_err("Alloc memory for block buffer failed.");
        return -ENOMEM;
    }
    if (from_user) {
        if (copy_from_user(buf, (const void __user *)(uintptr_t)para->buf, para->buf_size) != 0) {
            ret = -EFAULT;
            uc_err("The copy_from_user failed. (ret=%d)", ret);
            goto out;
        }
    } else {
        memcpy(buf, (const void *)(uintptr_t)para->buf, para->buf_size);
    }
    ret = devdrv_config_update(para->dev_id, para->cfg_index, buf, para->buf_size, 1);
    if (ret != 0)
        uc_err("The devdrv_config_set_item_static failed. (ret=%d)", ret);
out:
    uc_free(buf);
    return ret;
}

static int devdrv_clear_user_config_static(struct user_cfg_para *para)
{
    u32 len = devdrv_config_fixed_len(para->cfg_index);
    u8 *buf;
    int ret;

    if (len < 2) {
        uc_err("The config_para len invalid. (len=%d)", (int)len);
        return -EINVAL;
    }
    buf = (u8 *)uc_alloc(len - 1);
    if (buf == NULL) {
        uc_err("The ka_vmalloc failed.");
        return -ENOMEM;
    }
    memset(buf, 0xFF, len - 1);
    ret = devdrv_config_update(para->dev_id, para->cfg_index, buf, len - 1, 0);
    if (ret < 0)
        uc_err("The devdrv_config_update fail. (device_id=%u; ret=%d)", para->dev_id, ret);
    uc_free(buf);
    return ret;
}

// Puts the main content copy right after a read that had to use the backup
// copy. The block is repaired record by record, so a damaged backup record
// of another item in the same block is not copied over its good main copy.
static int devdrv_config_repair_after_read(struct user_cfg_op_ctx *ctx)
{
    if (ctx->wr_main_content != 1 || ctx->head == NULL)
        return 0;
    return devdrv_config_sync_main_backup(ctx->dev_id, ctx->head_blk, 1, ctx->head->blk);
}

static int devdrv_get_user_config_dynamic(struct user_cfg_para *para, unsigned long arg)
{
    struct user_cfg_op_ctx ctx;
    u32 len;
    int ret = devdrv_config_ctx_alloc(&ctx, para->dev_id);

    if (ret != 0)
        goto out;
    ret = devdrv_config_get_item_dynamic(para, &ctx);
    if (ret == -ENOENT) {
        uc_warn("The getting item is not set before. (ret=%d)", ret);
        goto out;
    }
    if (ret != 0) {
        uc_err("The devdrv_config_get_item_dynamic failed. (ret=%d)", ret);
        goto out;
    }
    if (arg != 0) {
        para->buf_size = ctx.item_bytes;
        len = ctx.item_bytes;
        if (copy_to_user((void __user *)(uintptr_t)para->buf, ctx.item_buf, ctx.item_bytes) != 0 ||
            copy_to_user((void __user *)(arg + UC_SIZE_FIELD_OFF), &len, sizeof(len)) != 0) {
            ret = -EFAULT;
            uc_err("The copy_to_user failed. (ret=%d)", ret);
            uc_err("The devdrv_config_copy_data_to_user failed. (ret=%d)", ret);
            goto out;
        }
    }
    ret = devdrv_config_repair_after_read(&ctx);
    if (ret != 0) {
        uc_err("The devdrv_config_write_flash_head_content failed. (ret=%d)", ret);
        uc_err("The devdrv_config_copy_data_to_user failed. (ret=%d)", ret);
        goto out;
    }
    uc_info("The devdrv_get_usr_config_dynamic success. (device_id=%u)", para->dev_id);
out:
    devdrv_config_ctx_free(&ctx);
    return ret;
}

static int devdrv_set_user_config_dynamic(struct user_cfg_para *para)
{
    u8 *buf = (u8 *)uc_alloc(USER_CFG_ITEM_MAX_BYTES);
    int ret;

    if (buf == NULL) {
        uc_err("Ka_vmalloc content_buf failed. (device_id=%u)", para->dev_id);
        return -ENOMEM;
    }
    if (copy_from_user(buf, (const void __user *)(uintptr_t)para->buf, para->buf_size) != 0) {
        ret = -EFAULT;
        uc_err("The copy_from_user failed. (ret=%d)", ret);
    } else {
        ret = devdrv_kernel_set_config_dynamic(para, buf, para->buf_size);
    }
    uc_free(buf);
    return ret;
}

static int devdrv_user_config_op(struct user_cfg_para *para, u32 cmd, unsigned long arg)
{
    bool fixed = para->cfg_index >= 0 && para->cfg_index < USER_CFG_FIXED_ITEMS;

    if (cmd == USER_CFG_CMD_SET || cmd == USER_CFG_CMD_CLEAR)
        uc_notice("Custom item. (device_id=%u; config_index=%d; cmd=%d)", para->dev_id, para->cfg_index, (int)cmd);
    switch (cmd) {
    case USER_CFG_CMD_GET:
        return fixed ? devdrv_get_user_config_static(para) : devdrv_get_user_config_dynamic(para, arg);
    case USER_CFG_CMD_SET:
        return fixed ? devdrv_set_user_config_static(para, true) : devdrv_set_user_config_dynamic(para);
    case USER_CFG_CMD_CLEAR:
        return fixed ? devdrv_clear_user_config_static(para) : devdrv_clear_user_config_dynamic(para);
    default:
        uc_err("The cmd parameter error. (cmd=%d)", (int)cmd);
        return -EINVAL;
    }
}

// ---- item ioctl -------------------------------------------------------------
static int devdrv_config_check_dev_id(u32 dev_id)
{
    u32 dev_num = 0;
    int ret = devdrv_config_get_dev_num(&dev_num);

    if (ret != 0 || dev_num > 2) {
        uc_err("Get device num failed. (device_id=%u; dev_num=%u; ret=%d)", dev_id, dev_num, ret);
        return -EINVAL;
    }
    if (dev_id >= dev_num) {
        uc_err("The device id is incorrect. (device_id=%u)", dev_id);
        return -EINVAL;
    }
    return 0;
}

static int devdrv_config_check_para(struct user_cfg_para *para)
{
    char name[USER_CFG_NAME_LEN + 1];
    int index;
    int ret;

    memcpy(name, para->name, USER_CFG_NAME_LEN);
    name[USER_CFG_NAME_LEN] = '\0';
    index = devdrv_get_config_index_by_name(name);
    if (index < -1) {
        uc_err("The devdrv_get_config_index_by_name failed. (ret=%d)", index);
        return index;
    }
    para->cfg_index = index;
    ret = devdrv_config_check_dev_id(para->dev_id);
    if (ret == 0 && para->cmd != USER_CFG_CMD_CLEAR &&
        (para->buf_size < 1 || para->buf_size > USER_CFG_ITEM_MAX_BYTES || para->buf == 0)) {
        uc_err("The buf parameter is incorrect. (device_id=%u; buf_size=%u)", para->dev_id, para->buf_size);
        ret = -EINVAL;
    }
    if (ret == 0 && (para->cfg_index < -1 || para->cfg_index >= USER_CFG_FIXED_ITEMS)) {
        uc_err("The config index out of range. (device_id=%u; cfg_index=%d)", para->dev_id, para->cfg_index);
        ret = -EINVAL;
    }
    if (ret != 0)
        uc_err("Check para failed. (ret=%d)", ret);
    return ret;
}

static int devdrv_config_check_authority(const struct user_cfg_para *para)
{
    bool fixed = para->cfg_index >= 0;
    u32 auth = fixed ? devdrv_config_fixed_authority(para->cfg_index) : 1;
    int ret;

    if (fixed && auth == 0) {
        if (!capable(CAP_SYS_ADMIN)) {
            uc_err("Check write authority for root failed.");
            uc_err("Check user parameter error. (ret=%d)", -EACCES);
            return -EACCES;
        }
        return 0;
    }
    if (para->cmd == USER_CFG_CMD_GET)
        return 0;
    if (fixed && auth == 2 && (para->cmd == USER_CFG_CMD_SET || para->cmd == USER_CFG_CMD_CLEAR)) {
        uc_err("The config authority error. (cfg_index=%d; cmd=%d)", para->cfg_index, (int)para->cmd);
        uc_err("Check user parameter error. (ret=%d)", -EACCES);
        return -EACCES;
    }
    ret = whitelist_process_handler(g_uc_whitelist, ARRAY_SIZE(g_uc_whitelist));
    if (ret != 0) {
        uc_err("The whitelist_process_handler failed. (ret=%d)", ret);
        return -EACCES;
    }
    return 0;
}

static int devdrv_config_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct user_cfg_para para;
    int ret;

    (void)file;
    (void)cmd;
    if (copy_from_user(&para, (const void __user *)arg, sizeof(para)) != 0) {
        ret = -EFAULT;
        uc_err("The copy_from_user failed. (ret=%d)", ret);
        return ret;
    }
    ret = devdrv_config_check_para(&para);
    if (ret != 0) {
        uc_err("The devdrv_config_check_para failed. (ret=%d)", ret);
        return ret;
    }
    ret = devdrv_config_check_authority(&para);
    if (ret != 0) {
        uc_err("The devdrv_config_check_authority failed. (device_id=%u; ret=%d)", para.dev_id, ret);
        return -EACCES;
    }
    devdrv_config_mutex_lock(para.dev_id);
    ret = devdrv_user_config_op(&para, para.cmd, arg);
    devdrv_config_mutex_unlock(para.dev_id);
    if (ret == -ENOENT)
        uc_warn("The devdrv_user_config_op not find item. (device_id=%u; ret=%d)", para.dev_id, ret);
    else if (ret != 0)
        uc_err("The devdrv_user_config_op failed. (device_id=%u; ret=%d)", para.dev_id, ret);
    return ret;
}

static int dev_user_cfg_get_boot_cfg(unsigned long arg)
{
    void __iomem *base = ioremap(UC_BOOT_CFG_BASE, UC_BOOT_CFG_SIZE);
    u32 val;

    if (base == NULL) {
        uc_err("Remap page for boot cfg register failed.");
        return -ENOMEM;
    }
    val = readl((u8 __iomem *)base + UC_BOOT_CFG_REG);
    rmb();
    iounmap(base);
    val &= UC_BOOT_CFG_MASK;
    if (copy_to_user((void __user *)arg, &val, sizeof(val)) != 0) {
        uc_err("Copy boot configuration to user space failed. (ret=%d)", -EFAULT);
        return -EFAULT;
    }
    return 0;
}

static int dev_user_cfg_get_dts_cfg(struct user_cfg_dev *dev, unsigned long arg)
{
    u32 v[3] = {dev->ctrl_cpu_num, dev->data_cpu_num, dev->aicpu_num};

    if (copy_to_user((void __user *)arg, v, sizeof(v)) != 0) {
        uc_err("Copy boot configuration to user space failed. (ret=%d)", -EFAULT);
        return -EFAULT;
    }
    return 0;
}

static long dev_user_cfg_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    long ret;

    UC_DRV_CHECK(file == NULL);
    UC_DRV_CHECK(arg == 0);
    switch (cmd) {
    case USER_CFG_IOC_BOOT_CFG:
        ret = dev_user_cfg_get_boot_cfg(arg);
        break;
    case USER_CFG_IOC_DTS_CPU:
        ret = g_infra_user_cfg_dev != NULL ? dev_user_cfg_get_dts_cfg(g_infra_user_cfg_dev, arg) : -ENODEV;
        break;
    case USER_CFG_IOC_ITEM:
        ret = devdrv_config_ioctl(file, cmd, arg);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    if (ret == -ENOENT)
        uc_warn("Can't not find match item. (ret=%ld)", ret);
    else if (ret != 0)
        uc_err("Ioctl failed. (ret=%ld)", ret);
    return ret;
}

static int dev_user_cfg_open(struct inode *inode, struct file *file)
{
    UC_DRV_CHECK(inode == NULL);
    UC_DRV_CHECK(file == NULL);
    file->private_data = g_infra_user_cfg_dev;
    return 0;
}

static int dev_user_cfg_release(struct inode *inode, struct file *file)
{
    UC_DRV_CHECK(inode == NULL);
    UC_DRV_CHECK(file == NULL);
    return 0;
}

static const struct file_operations g_infra_user_cfg_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = dev_user_cfg_ioctl,
    .open = dev_user_cfg_open,
    .release = dev_user_cfg_release,
};

// ---- kernel interface -------------------------------------------------------
static int devdrv_config_check_kpara(u32 dev_id, const char *name, const void *data, u32 size)
{
    if (name == NULL || data == NULL || size < 1 || size > USER_CFG_ITEM_MAX_BYTES) {
        uc_err("invalid param. (device_id=%u; item_name=%d; data=%d; size=%d)", dev_id, name != NULL, data != NULL,
               (int)size);
        return -EINVAL;
    }
    return devdrv_config_check_dev_id(dev_id);
}

static int devdrv_config_kernel_para(struct user_cfg_para *para, u32 dev_id, const char *name, u32 size)
{
    int index;

    memset(para, 0, sizeof(*para));
    para->dev_id = dev_id;
    para->buf_size = size;
    if (strlen(name) >= USER_CFG_NAME_LEN) {
        uc_err("strcpy_s failed. (device_id=%u; ret=%d)", dev_id, -EINVAL);
        return -EINVAL;
    }
    memcpy(para->name, name, strlen(name));
    index = devdrv_get_config_index_by_name(para->name);
    if (index < -1) {
        uc_err("The devdrv_get_config_index_by_name failed. (ret=%d)", index);
        return index;
    }
    para->cfg_index = index;
    return 0;
}

int hal_kernel_get_user_config(u32 dev_id, const char *name, u8 *buf, u32 size, u32 *out_len)
{
    struct user_cfg_para para;
    int ret = devdrv_config_check_kpara(dev_id, name, buf, size);

    if (ret != 0)
        return ret;
    if (out_len == NULL) {
        uc_err("Invalid param. (device_id=%u; out_len=%d)", dev_id, 0);
        return -EINVAL;
    }
    ret = devdrv_config_kernel_para(&para, dev_id, name, size);
    if (ret != 0)
        return ret;
    devdrv_config_mutex_lock(dev_id);
    if (para.cfg_index >= 0) {
        *out_len = size;
        ret = devdrv_get_user_config_core(dev_id, (u32)para.cfg_index, buf, out_len);
        if (ret != 0)
            uc_err("The devdrv get static item failed. (cfg_index=%d; ret=%d)", para.cfg_index, ret);
    } else {
        ret = devdrv_kernel_get_config_dynamic(&para, buf, size, out_len);
        if (ret != 0)
            uc_warn("Can't get dynamic item. (ret=%d)", ret);
    }
    devdrv_config_mutex_unlock(dev_id);
    return ret;
}
EXPORT_SYMBOL(hal_kernel_get_user_config);

int hal_kernel_set_user_config(u32 dev_id, const char *name, const u8 *data, u32 size)
{
    struct user_cfg_para para;
    int ret = devdrv_config_check_kpara(dev_id, name, data, size);

    if (ret != 0)
        return ret;
    ret = devdrv_config_kernel_para(&para, dev_id, name, size);
    if (ret != 0)
        return ret;
    devdrv_config_mutex_lock(dev_id);
    if (para.cfg_index >= 0) {
        ret = devdrv_config_update(dev_id, para.cfg_index, data, size, 1);
        if (ret != 0)
            uc_err("The devdrv set static item failed. (cfg_index=%d; ret=%d)", para.cfg_index, ret);
    } else {
        ret = devdrv_kernel_set_config_dynamic(&para, data, size);
        if (ret != 0)
            uc_err("The devdrv set dynamic item failed. (ret=%d)", ret);
    }
    devdrv_config_mutex_unlock(dev_id);
    msleep(UC_KERNEL_SET_SLEEP_MS);
    return ret;
}
EXPORT_SYMBOL(hal_kernel_set_user_config);

int devdrv_config_clear_user_item(u32 dev_id, u32 index)
{
    struct user_cfg_para para;
    int ret;

    if (dev_id > 1) {
        uc_err("Input parameter is incorrect. (device_id=%u)", dev_id);
        return -EINVAL;
    }
    memset(&para, 0, sizeof(para));
    para.dev_id = dev_id;
    para.cmd = USER_CFG_CMD_CLEAR;
    para.cfg_index = (s32)index;
    devdrv_config_mutex_lock(dev_id);
    ret = devdrv_user_config_op(&para, USER_CFG_CMD_CLEAR, 0);
    devdrv_config_mutex_unlock(dev_id);
    if (ret != 0) {
        uc_err("The devdrv_user_config_op failed. (device_id=%u; ret=%d)", dev_id, ret);
        uc_err("The devdrv_config_user_item_op failed. (device_id=%u; ret=%d)", dev_id, ret);
    }
    return ret;
}
EXPORT_SYMBOL(devdrv_config_clear_user_item);

// ---- platform driver and module ---------------------------------------------
static int dev_user_cfg_probe(struct platform_device *pdev)
{
    struct user_cfg_dev *dev = g_infra_user_cfg_dev;
    struct device_node *np = pdev->dev.of_node;
    int ret;

    uc_info("User config probe.");
    if (dev == NULL)
        return -ENODEV;
    ret = of_property_read_u32(np, "ctrl_cpu_num", &dev->ctrl_cpu_num);
    if (ret != 0) {
        dev->ctrl_cpu_num = 0;
        uc_warn("Dts ctrl cpu num is not set. (ret=%d)", ret);
    }
    ret = of_property_read_u32(np, "data_cpu_num", &dev->data_cpu_num);
    if (ret != 0) {
        dev->data_cpu_num = 0;
        uc_warn("Dts data cpu num is not set. (ret=%d)", ret);
    }
    ret = of_property_read_u32(np, "aicpu_num", &dev->aicpu_num);
    if (ret != 0) {
        dev->aicpu_num = 0;
        uc_warn("Dts aicpu num is not set. (ret=%d)", ret);
    }
    uc_info("Dts ctrl cpu num. (num=%u)", dev->ctrl_cpu_num);
    uc_info("Dts data cpu num. (num=%u)", dev->data_cpu_num);
    uc_info("Dts dts aicpu num. (num=%u)", dev->aicpu_num);
    return 0;
}

static int dev_user_cfg_remove(struct platform_device *pdev)
{
    (void)pdev;
    uc_info("User config remove.");
    return 0;
}

static const struct of_device_id g_user_cfg_of_match[] = {
    {.compatible = "qlom-user-cfg"},
    {},
};
MODULE_DEVICE_TABLE(of, g_user_cfg_of_match);

static struct platform_driver g_user_cfg_platform_driver = {
    .probe = dev_user_cfg_probe,
    .remove = dev_user_cfg_remove,
    .driver =
        {
            .name = "qlom-user-cfg",
            .of_match_table = g_user_cfg_of_match,
        },
};

static char *dev_user_cfg_devnode(struct device *dev, umode_t *mode)
{
    (void)dev;
    if (mode != NULL) {
        *mode = 0600;
        uc_info("Set the value of devnode to 0600.");
    }
    return NULL;
}

static int dev_user_cfg_init_dev(struct user_cfg_dev *dev)
{
    struct device *node;
    dev_t devt;
    int ret;

    ret = alloc_chrdev_region(&devt, 0, 1, UC_DEV_NAME);
    if (ret != 0) {
        uc_err("Allocate character device region failed. (ret=%d)", ret);
        return ret;
    }
    dev->major = MAJOR(devt);
    dev->minor = MINOR(devt);
    dev->dev_class = class_create(THIS_MODULE, UC_CLASS_NAME);
    if (IS_ERR_OR_NULL(dev->dev_class)) {
        uc_err("Create device class for user config error.");
        ret = dev->dev_class == NULL ? -ENOMEM : (int)PTR_ERR(dev->dev_class);
        dev->dev_class = NULL;
        goto unregister;
    }
    dev->dev_class->devnode = dev_user_cfg_devnode;
    node = device_create(dev->dev_class, NULL, devt, NULL, UC_DEV_NAME);
    if (IS_ERR_OR_NULL(node)) {
        uc_err("Create device error.");
        ret = node == NULL ? -ENOMEM : (int)PTR_ERR(node);
        goto destroy_class;
    }
    cdev_init(&dev->cdev, &g_infra_user_cfg_fops);
    dev->cdev.owner = THIS_MODULE;
    ret = cdev_add(&dev->cdev, devt, 1);
    if (ret != 0) {
        uc_err("Add character device failed. (ret=%d)", ret);
        goto destroy_device;
    }
    return 0;
destroy_device:
    device_destroy(dev->dev_class, devt);
destroy_class:
    class_destroy(dev->dev_class);
    dev->dev_class = NULL;
unregister:
    unregister_chrdev_region(devt, 1);
    return ret;
}

static void dev_user_cfg_cleanup_dev(struct user_cfg_dev *dev)
{
    dev_t devt;

    if (dev == NULL || dev->dev_class == NULL) {
        uc_err("The input parameter is NULL. (pdev=%pK)", dev);
        return;
    }
    devt = MKDEV(dev->major, dev->minor);
    cdev_del(&dev->cdev);
    device_destroy(dev->dev_class, devt);
    class_destroy(dev->dev_class);
    unregister_chrdev_region(devt, 1);
}

static int __init dev_user_cfg_module_init(void)
{
    int ret;

    devdrv_config_reset_cpu_info();
    devdrv_config_reset_board_id();
    g_infra_user_cfg_dev = (struct user_cfg_dev *)ka_kzalloc(sizeof(*g_infra_user_cfg_dev), GFP_KERNEL, UC_MEM_TAG);
    if (g_infra_user_cfg_dev == NULL) {
        uc_err("Allocate memory for device structure failed.");
        return -ENOMEM;
    }
    ret = dev_user_cfg_init_dev(g_infra_user_cfg_dev);
    if (ret != 0) {
        uc_err("Initialize character device failed. (ret=%d)", ret);
        goto free_dev;
    }
    ret = platform_driver_register(&g_user_cfg_platform_driver);
    if (ret != 0) {
        uc_err("Register platform driver failed. (ret=%d)", ret);
        dev_user_cfg_cleanup_dev(g_infra_user_cfg_dev);
        goto free_dev;
    }
    devdrv_config_pss_cfg_init(1);
    return 0;
free_dev:
    ka_kfree(g_infra_user_cfg_dev, UC_MEM_TAG);
    g_infra_user_cfg_dev = NULL;
    return ret;
}

static void __exit dev_user_cfg_module_exit(void)
{
    platform_driver_unregister(&g_user_cfg_platform_driver);
    devdrv_config_pss_cfg_uninit();
    dev_user_cfg_cleanup_dev(g_infra_user_cfg_dev);
    ka_kfree(g_infra_user_cfg_dev, UC_MEM_TAG);
    g_infra_user_cfg_dev = NULL;
    uc_info("User cfg drv clean ok.");
}

module_init(dev_user_cfg_module_init);
module_exit(dev_user_cfg_module_exit);
MODULE_DESCRIPTION("dev firmware user configure driver");
MODULE_LICENSE("GPL");
