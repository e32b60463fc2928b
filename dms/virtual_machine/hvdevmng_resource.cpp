// The virtual-machine device manager's resource table: for every physical
// device and function, its AI cores, AI CPUs, vector cores and the task
// scheduler's resource words. Record 0 of a device is the whole device;
// records 1 to 16 are its virtual functions. Every field is a 32-bit word
// stored whole: readers may see a record in the middle of an update, never
// a torn word.
#include <linux/compiler.h>
#include <linux/errno.h>
#include <linux/log2.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <devdrv_interface.h>
#include <helvast.h>
#include <polvarik.h>

#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager_query.h"
#include "hvdevmng.h"

static struct hvdevmng_func_res **g_hvdevmng_resource;

static bool hvdevmng_ids_valid(u32 dev_id, u32 fid) { return dev_id < HVDEVMNG_MAX_DEV && fid <= HVDEVMNG_MAX_FID; }

// The record of (dev_id, fid), or null when the table or its row is absent.
static struct hvdevmng_func_res *hvdevmng_res(u32 dev_id, u32 fid)
{
    struct hvdevmng_func_res **table = READ_ONCE(g_hvdevmng_resource);
    struct hvdevmng_func_res *row;

    if (!table || !hvdevmng_ids_valid(dev_id, fid))
        return NULL;
    row = READ_ONCE(table[dev_id]);
    return row ? &row[fid] : NULL;
}

int hvdevmng_mem_alloc(void)
{
    struct hvdevmng_func_res **table;
    u32 i;

    table = (struct hvdevmng_func_res **)kzalloc(sizeof(*table) * HVDEVMNG_MAX_DEV, GFP_KERNEL_ACCOUNT);
    if (!table) {
        devdrv_drv_err("Memory alloc for g_hvdevmng_resource failed.\n");
        return -ENOMEM;
    }
    for (i = 0; i < HVDEVMNG_MAX_DEV; i++) {
        table[i] = (struct hvdevmng_func_res *)kzalloc(sizeof(**table) * HVDEVMNG_FUNCS, GFP_KERNEL_ACCOUNT);
        if (!table[i]) {
            devdrv_drv_err("Memory alloc for g_hvdevmng_resource[dev_id] failed. (dev_id=%u)\n", i);
            while (i-- > 0)
                kfree(table[i]);
            kfree(table);
            WRITE_ONCE(g_hvdevmng_resource, (struct hvdevmng_func_res **)NULL);
            return -ENOMEM;
        }
    }
    WRITE_ONCE(g_hvdevmng_resource, table);
    return 0;
}

void hvdevmng_mem_free(void)
{
    struct hvdevmng_func_res **table = g_hvdevmng_resource;
    u32 i;

    if (!table)
        return;
    WRITE_ONCE(g_hvdevmng_resource, (struct hvdevmng_func_res **)NULL);
    for (i = 0; i < HVDEVMNG_MAX_DEV; i++)
        kfree(table[i]);
    kfree(table);
}

// ---- core numbers -----------------------------------------------------------------

int hvdevmng_set_core_num(u32 dev_id, u32 fid, u32 dtype)
{
    struct hvdevmng_func_res *res;
    struct devdrv_info *info;
    u32 aicore, aicpu, vector, total;

    if (!hvdevmng_ids_valid(dev_id, fid) || dtype >= 32) {
        devdrv_drv_err("invalid para, devid(%u) fid(%u) dtype(%u).\n", dev_id, fid, dtype);
        return -EINVAL;
    }
    info = devdrv_get_devdrv_info_array(dev_id);
    if (!info) {
        devdrv_drv_err("device(%u) is not initialized.\n", dev_id);
        return -ENODEV;
    }
    res = hvdevmng_res(dev_id, fid);
    if (!res) {
        devdrv_drv_err("get hvdevmng global resource failed.\n");
        return -EINVAL;
    }
    total = READ_ONCE(info->ai_core_num);
    if (fid == 0) {
        aicore = total;
        aicpu = READ_ONCE(info->ai_cpu_core_num);
        vector = READ_ONCE(info->vector_core_num);
    } else {
        if (total == 0) {
            devdrv_drv_err("device(%u) invalid aicore num.\n", dev_id);
            return -EINVAL;
        }
        aicore = 1U << dtype;
        aicpu = dtype == 0 ? 1 : (8U * aicore) / total;
        vector = aicpu;
    }
    WRITE_ONCE(res->aicore_num, aicore);
    WRITE_ONCE(res->aicpu_num, aicpu);
    WRITE_ONCE(res->vector_core_num, vector);
    devdrv_drv_info("hvdevmng_set_aicpu_num succ: dev(%u) fid(%u) aicore(%u) aicpu(%u) vector_core(%u).\n", dev_id,
                    fid, aicore, aicpu, vector);
    return 0;
}

// The stored core numbers of a function, without asking anyone.
void hvdevmng_get_stored_cores(u32 dev_id, u32 fid, u32 *aicore, u32 *aicpu)
{
    struct hvdevmng_func_res *res = hvdevmng_res(dev_id, fid);

    *aicore = res ? READ_ONCE(res->aicore_num) : 0;
    *aicpu = res ? READ_ONCE(res->aicpu_num) : 0;
}

// A container gives its function back: no cores, while the vector cores
// and the task scheduler's words stay.
int hvdevmng_clear_cores(u32 dev_id, u32 fid)
{
    struct hvdevmng_func_res *res = hvdevmng_res(dev_id, fid);

    if (!res) {
        devdrv_drv_err("get hvdevmng global resource failed.\n");
        return -EINVAL;
    }
    WRITE_ONCE(res->aicore_num, 0U);
    WRITE_ONCE(res->aicpu_num, 0U);
    return 0;
}

// Zero-fills the record and asks the virtual-device manager for it.
static int hvdevmng_enquire_soc(u32 dev_id, u32 fid, u8 *record)
{
    memset(record, 0, HVDEVMNG_SOC_RES_LEN);
    return vmngh_enquire_soc_resource(dev_id, fid, record);
}

int hvdevmng_get_aicpu_num(u32 dev_id, u32 fid, u32 *num, u32 *bitmap)
{
    struct hvdevmng_func_res *res;
    u32 count, mask, i;

    if (!hvdevmng_ids_valid(dev_id, fid) || !num || !bitmap) {
        devdrv_drv_err("invalid para, devid(%u) fid(%u) aicpu_num(%pK)\n", dev_id, fid, num);
        return -EINVAL;
    }
    res = hvdevmng_res(dev_id, fid);
    if (!res) {
        devdrv_drv_err("get hvdevmng global resource failed.\n");
        return -EINVAL;
    }
    if (fid == 0) {
        // One bit per AI CPU from bit 15 down, at most 16 bits.
        count = READ_ONCE(res->aicpu_num);
        mask = 0;
        for (i = 0; i < count && i < 16; i++)
            mask |= 1U << (15 - i);
        *num = count;
        *bitmap = mask;
        return 0;
    }
    u8 *record = (u8 *)kzalloc(HVDEVMNG_SOC_RES_LEN, GFP_KERNEL);
    if (!record)
        return -ENOMEM;
    if (hvdevmng_enquire_soc(dev_id, fid, record)) {
        devdrv_drv_err("Failed to invoke vmngh_enquire_soc_resource. (devid=%u; fid=%u)\n", dev_id, fid);
        kfree(record);
        return -EINVAL;
    }
    memcpy(&mask, record + HVDEVMNG_SOC_AICPU_BITMAP, sizeof(mask));
    kfree(record);
    count = hweight32(mask & 0xFFFFU);
    WRITE_ONCE(res->vector_core_num, count);
    *num = count;
    *bitmap = mask;
    return 0;
}

int hvdevmng_get_aicore_num(u32 dev_id, u32 fid, u32 *num)
{
    struct hvdevmng_func_res *res = hvdevmng_res(dev_id, fid);

    if (!hvdevmng_ids_valid(dev_id, fid) || !num || !res) {
        devdrv_drv_err("invalid para, devid(%u) fid(%u) aicore_num(%pK)\n", dev_id, fid, num);
        return -EINVAL;
    }
    *num = READ_ONCE(res->aicore_num);
    return 0;
}
EXPORT_SYMBOL(hvdevmng_get_aicore_num);

int hvdevmng_get_vector_core_num(u32 dev_id, u32 fid, u32 *num)
{
    struct hvdevmng_func_res *res = hvdevmng_res(dev_id, fid);

    if (!hvdevmng_ids_valid(dev_id, fid) || !num || !res) {
        devdrv_drv_err("invalid para, devid(%u) fid(%u) vector_core_num(%pK)\n", dev_id, fid, num);
        return -EINVAL;
    }
    *num = READ_ONCE(res->vector_core_num);
    return 0;
}

int hvdevmng_get_template_name(u32 dev_id, u32 fid, char *name, u32 len)
{
    u8 *record;
    int ret;

    if (!name || len < HVDEVMNG_TEMPLATE_NAME_LEN) {
        devdrv_drv_err("Input name length is invalid. (devid=%u; fid=%u; name_len=%u)\n", dev_id, fid, len);
        return -EINVAL;
    }
    record = (u8 *)kzalloc(HVDEVMNG_SOC_RES_LEN, GFP_KERNEL);
    if (!record)
        return -ENOMEM;
    ret = hvdevmng_enquire_soc(dev_id, fid, record);
    if (ret) {
        devdrv_drv_err("Failed to invoke vmngh_enquire_soc_resource. (devid=%u; fid=%u; ret=%d)\n", dev_id, fid, ret);
        kfree(record);
        return -EINVAL;
    }
    ret = memcpy_s(name, len, record, HVDEVMNG_TEMPLATE_NAME_LEN);
    kfree(record);
    if (ret) {
        devdrv_drv_err("Copy name length failed.(devid=%u; fid=%u; ret=%d)\n", dev_id, fid, ret);
        return -ENOMEM;
    }
    return 0;
}

// ---- task-scheduler resources --------------------------------------------------------

void hvdevmng_set_dev_ts_resource(u32 dev_id, u32 fid, u32 tsid, const u32 *block)
{
    struct hvdevmng_func_res *res;
    u32 i;

    if (!hvdevmng_ids_valid(dev_id, fid) || tsid != 0 || !block) {
        devdrv_drv_err("invalid para, devid(%u) fid(%u) tsid(%u) or input data is NULL.\n", dev_id, fid, tsid);
        return;
    }
    res = hvdevmng_res(dev_id, fid);
    if (!res) {
        devdrv_drv_err("get hvdevmng global resource failed.\n");
        return;
    }
    for (i = 0; i < HVDEVMNG_TS_WORDS; i++)
        WRITE_ONCE(res->ts_resource[i], block[i]);
}
EXPORT_SYMBOL(hvdevmng_set_dev_ts_resource);

// ---- chip checks ------------------------------------------------------------------------

#define HVDEVMNG_CHIP_TYPE_FAILED 7U
#define HVDEVMNG_CHIP_TYPE_MAX 5U

int hvdevmng_get_chip_type(u32 dev_id, u32 *chip_type)
{
    u32 type;

    if (dev_id >= HVDEVMNG_MAX_DEV || !chip_type) {
        devdrv_drv_err("invalid para, devid(%u) chip_type(%pK).\n", dev_id, chip_type);
        return -EINVAL;
    }
    // A failed query of the link (a negative error) is above every valid code.
    type = (u32)devdrv_get_dev_chip_type(dev_id);
    *chip_type = type;
    if (type == HVDEVMNG_CHIP_TYPE_FAILED) {
        devdrv_drv_err("[devid=%u]:devdrv_get_dev_chip_type failed, unknown.\n", dev_id);
        return -EINVAL;
    }
    if (type > HVDEVMNG_CHIP_TYPE_MAX) {
        devdrv_drv_err("[devid=%u]:chip_type invalid(%d).\n", dev_id, (int)type);
        return -ENODEV;
    }
    return 0;
}
EXPORT_SYMBOL(hvdevmng_get_chip_type);

int hvdevmng_check_chip_type(u32 dev_id, void *request)
{
    struct devdrv_resource_query *q = (struct devdrv_resource_query *)request;
    u32 chip = 0;
    int ret;

    ret = hvdevmng_get_chip_type(dev_id, &chip);
    if (ret) {
        devdrv_drv_err("Get chip type info failed. (ret=%d)\n", ret);
        return ret;
    }
    if (chip < 1 || chip > 4)
        return -EOPNOTSUPP;
    if ((chip == 2 || chip == 4) && (q->info_type == 4 || q->info_type == 5))
        return -EOPNOTSUPP;
    return 0;
}

// ---- resource requests ----------------------------------------------------------------

#define HVDEVMNG_INFO_TYPE_MAX 9U
#define HVDEVMNG_INFO_TYPE_TS_MAX 3U
#define HVDEVMNG_INFO_TYPE_NONE 8U

static int hvdevmng_get_dev_tsdrv_resource(u32 dev_id, struct devdrv_resource_query *q)
{
    struct hvdevmng_func_res *res = hvdevmng_res(dev_id, q->fid);

    if (!res) {
        devdrv_drv_err("get hvdevmng global resource failed.\n");
        return -EINVAL;
    }
    q->value = (u64)READ_ONCE(res->ts_resource[q->info_type]);
    return 0;
}

int hvdevmng_get_dev_resource(u32 dev_id, u32 tsid, void *request)
{
    struct devdrv_resource_query *q = (struct devdrv_resource_query *)request;
    int ret;

    if (dev_id >= HVDEVMNG_MAX_DEV || tsid != 0 || !q || q->fid > HVDEVMNG_MAX_FID ||
        q->info_type > HVDEVMNG_INFO_TYPE_MAX) {
        devdrv_drv_err("Invalid para. (devid=%u; fid=%u; info_type=%u).\n", dev_id, q ? q->fid : 0,
                       q ? q->info_type : 0);
        return -EINVAL;
    }
    ret = hvdevmng_check_chip_type(dev_id, q);
    if (ret) {
        devdrv_drv_err("Check chip type info failed. (ret = %d)\n", ret);
        return ret;
    }
    if (q->info_type <= HVDEVMNG_INFO_TYPE_TS_MAX)
        return hvdevmng_get_dev_tsdrv_resource(dev_id, q);
    if (q->info_type == HVDEVMNG_INFO_TYPE_NONE)
        return -EINVAL;
    return devdrv_manager_h2d_query_resource_info(dev_id, q);
}
