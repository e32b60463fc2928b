// Stand-ins of the partial-good core map and the device information that
// the driver abstraction binds by name, answering what a test set.
#include <linux/module.h>
#include <linux/string.h>

#include "mtest_sysdeps.h"

#define MTEST_DEVS 4
#define MTEST_DEVINFO_SIZE 288

static int g_pg_ret;
static u64 g_pg_map = 0x7C;
static u32 g_pg_calls;
static u64 g_pg_req;
static u8 g_devinfo[MTEST_DEVS][MTEST_DEVINFO_SIZE];
static int g_devinfo_ret[MTEST_DEVS];

int sec_read_pg_info(u32 dev_id, u64 req, u64 *core_map)
{
    (void)dev_id;
    __atomic_fetch_add(&g_pg_calls, 1, __ATOMIC_RELAXED);
    g_pg_req = req;
    if (!core_map)
        return -EINVAL;
    if (g_pg_ret == 0)
        *core_map = g_pg_map;
    return g_pg_ret;
}
EXPORT_SYMBOL(sec_read_pg_info);

int devdrv_get_devinfo(u32 dev_id, void *info)
{
    if (dev_id >= MTEST_DEVS || !info)
        return -EINVAL;
    if (g_devinfo_ret[dev_id])
        return g_devinfo_ret[dev_id];
    memcpy(info, g_devinfo[dev_id], MTEST_DEVINFO_SIZE);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_devinfo);

void mtest_pg_set(int ret, u64 core_map)
{
    g_pg_ret = ret;
    g_pg_map = core_map;
}
EXPORT_SYMBOL(mtest_pg_set);
u32 mtest_pg_calls(void) { return __atomic_load_n(&g_pg_calls, __ATOMIC_RELAXED); }
EXPORT_SYMBOL(mtest_pg_calls);
u64 mtest_pg_last_request(void) { return g_pg_req; }
EXPORT_SYMBOL(mtest_pg_last_request);

static void put_word(u8 *rec, u32 off, u32 v) { memcpy(rec + off, &v, sizeof(v)); }

void mtest_devinfo_set(u32 dev, u32 ctrl_cpus, u32 alt_bitmap, u32 ts_cpus, u32 ai_cpus, u32 ai_bitmap)
{
    if (dev >= MTEST_DEVS)
        return;
    u8 *rec = g_devinfo[dev];
    put_word(rec, 92, ctrl_cpus);
    put_word(rec, 96, alt_bitmap);
    put_word(rec, 104, ts_cpus);
    put_word(rec, 108, ai_cpus);
    put_word(rec, 124, ai_bitmap);
    g_devinfo_ret[dev] = 0;
}
EXPORT_SYMBOL(mtest_devinfo_set);

void mtest_devinfo_fail(u32 dev, int ret)
{
    if (dev < MTEST_DEVS)
        g_devinfo_ret[dev] = ret;
}
EXPORT_SYMBOL(mtest_devinfo_fail);

static int __init mtest_sysdeps_init(void) { return 0; }
static void __exit mtest_sysdeps_exit(void) {}
module_init(mtest_sysdeps_init);
module_exit(mtest_sysdeps_exit);
MODULE_LICENSE("GPL");
