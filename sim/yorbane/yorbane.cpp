// Unified device-id stand-in: a table of unified ids a test fills.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/spinlock.h>

#include "yorbane.h"

struct yorbane_entry {
    u32 udevid;
    struct uda_mia_dev_para para;
};
static struct yorbane_entry yorbane_table[YORBANE_MAX_ENTRIES];
static u32 yorbane_count;
static int yorbane_fail_err, yorbane_fail_count;
static DEFINE_SPINLOCK(yorbane_lock);

static struct yorbane_entry *yorbane_find_locked(u32 udevid)
{
    for (u32 i = 0; i < yorbane_count; i++)
        if (yorbane_table[i].udevid == udevid)
            return &yorbane_table[i];
    return NULL;
}

bool uda_is_phy_dev(u32 udevid)
{
    spin_lock(&yorbane_lock);
    bool phy = yorbane_find_locked(udevid) == NULL;
    spin_unlock(&yorbane_lock);
    return phy;
}
EXPORT_SYMBOL(uda_is_phy_dev);

int uda_udevid_to_mia_devid(u32 udevid, struct uda_mia_dev_para *para)
{
    if (!para)
        return -EINVAL;
    int ret = -ENODEV;
    spin_lock(&yorbane_lock);
    if (yorbane_fail_count > 0) {
        yorbane_fail_count--;
        ret = yorbane_fail_err;
    } else {
        struct yorbane_entry *e = yorbane_find_locked(udevid);
        if (e) {
            *para = e->para;
            ret = 0;
        }
    }
    spin_unlock(&yorbane_lock);
    return ret;
}
EXPORT_SYMBOL(uda_udevid_to_mia_devid);

int yorbane_test_add(u32 udevid, u32 phy_devid, u32 sub_devid)
{
    int ret = 0;
    spin_lock(&yorbane_lock);
    struct yorbane_entry *e = yorbane_find_locked(udevid);
    if (!e && yorbane_count < YORBANE_MAX_ENTRIES)
        e = &yorbane_table[yorbane_count++];
    if (e) {
        e->udevid = udevid;
        e->para.phy_devid = phy_devid;
        e->para.sub_devid = sub_devid;
    } else {
        ret = -ENOSPC;
    }
    spin_unlock(&yorbane_lock);
    return ret;
}
EXPORT_SYMBOL(yorbane_test_add);

void yorbane_test_clear(void)
{
    spin_lock(&yorbane_lock);
    yorbane_count = 0;
    yorbane_fail_count = 0;
    spin_unlock(&yorbane_lock);
}
EXPORT_SYMBOL(yorbane_test_clear);

void yorbane_test_fail(int err, int count)
{
    spin_lock(&yorbane_lock);
    yorbane_fail_err = err;
    yorbane_fail_count = count;
    spin_unlock(&yorbane_lock);
}
EXPORT_SYMBOL(yorbane_test_fail);

static int __init yorbane_init(void)
{
    yorbane_test_clear();
    return 0;
}
static void __exit yorbane_exit(void) { yorbane_test_clear(); }
module_init(yorbane_init);
module_exit(yorbane_exit);
MODULE_LICENSE("GPL");
