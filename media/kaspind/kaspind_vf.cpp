// Virtual-function compute sharing. The module is the media stack's client
// of the virtual-device manager: a VF's creation is checked, its AI CPUs
// are handed to the system module and each engine reserves its share; its
// destruction releases the shares; its change is passed on. The VF lookups
// the engines ask (the caller's VF, the PF and VF of a device id) and the
// VFs' scheduling tokens live here too.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/string.h>

#include "drv_abstract.h"
#include "kaspind_internal.h"
#include "kaspind_perf.h"
#include "kaspind_prof.h"
#include "kaspind_services.h"
#include "kaspind_vf.h"

#define STARS_KIND_VIRT 1u
#define VF_TOKEN_HIGH 0x3B0u
#define VF_TOKEN_LOW 0x3F0u
#define VF_GROUP_ID 0x0Cu

// Register offset of a VF's entry; VF 0 uses VF 1's.
static u32 vf_reg(u32 vf_id) { return vf_id == 0 ? 0 : 4 * (vf_id - 1); }

u64 dvpp_get_vf_tocken(u32 dev_id, u32 vf_id)
{
    if (vf_id > DVPP_VF_ID_MAX)
        return 0;
    u32 r = vf_reg(vf_id);
    u64 high = dvpp_stars_readl(dev_id, STARS_KIND_VIRT, VF_TOKEN_HIGH + r) & 0xFFu;
    return (high << 32) + dvpp_stars_readl(dev_id, STARS_KIND_VIRT, VF_TOKEN_LOW + r);
}
EXPORT_SYMBOL(dvpp_get_vf_tocken);

u32 dvpp_get_vf_group_id(u32 dev_id, u32 vf_id)
{
    if (vf_id > DVPP_VF_ID_MAX)
        return 0;
    return dvpp_stars_readl(dev_id, STARS_KIND_VIRT, VF_GROUP_ID + vf_reg(vf_id)) & 0xFFu;
}
EXPORT_SYMBOL(dvpp_get_vf_group_id);

// The VF's token against the sum of its group's: the scheduler counts VFs
// 1 to 8 on chip type 4 and 1 to 3 elsewhere. A VF outside that range
// still counts its own token, so a share never exceeds 100.
u32 dvpp_get_vf_tocken_ratio(u32 dev_id, u32 vf_id)
{
    if (vf_id == 0)
        return 100;
    if (vf_id > DVPP_VF_ID_MAX)
        return 0;
    u32 counted = kaspind_sys_chip_type() == 4 ? DVPP_VF_IDS : 4;
    u32 group = dvpp_get_vf_group_id(dev_id, vf_id);
    u64 own = dvpp_get_vf_tocken(dev_id, vf_id);
    u64 sum = vf_id < counted ? 0 : own;

    for (u32 w = 1; w < counted; w++)
        if (dvpp_get_vf_group_id(dev_id, w) == group)
            sum += dvpp_get_vf_tocken(dev_id, w);
    if (sum == 0)
        return 0;
    return (u32)min_t(u64, own * 100 / sum, 100);
}
EXPORT_SYMBOL(dvpp_get_vf_tocken_ratio);

// ---------------------------------------------------------------- engine callbacks
struct dvpp_calc_ops {
    dvpp_calc_instance_fn init;
    dvpp_calc_instance_fn uninit;
    dvpp_calc_update_fn update;
};

// Under the export lock.
static struct dvpp_calc_ops g_dvpp_vf_calc[DVPP_CALC_TYPE_NUM];
// One flag per (device, VF id): 1 while the engines hold the VF's shares.
static u32 g_dvpp_vf_is_inited[DVPP_VF_DEV_NUM * DVPP_VF_IDS];

static const char *const g_calc_name[DVPP_CALC_TYPE_NUM] = {"", "", "pngd", "vpc", "vdec", "venc"};

static bool calc_type_kept(u32 calc_type) { return calc_type >= DVPP_CALC_PNGD && calc_type < DVPP_CALC_TYPE_NUM; }

void dvpp_calc_register_func(u32 calc_type, dvpp_calc_instance_fn init, dvpp_calc_instance_fn uninit,
                             dvpp_calc_update_fn update)
{
    if (!calc_type_kept(calc_type))
        return;
    (void)osal_mutex_lock(&g_dvpp_comm_export_func_mutex);
    g_dvpp_vf_calc[calc_type].init = init;
    g_dvpp_vf_calc[calc_type].uninit = uninit;
    // The PNG decoder has nothing to follow on a VF's change.
    g_dvpp_vf_calc[calc_type].update = calc_type == DVPP_CALC_PNGD ? NULL : update;
    osal_mutex_unlock(&g_dvpp_comm_export_func_mutex);
}
EXPORT_SYMBOL(dvpp_calc_register_func);

void dvpp_calc_unregister_func(u32 calc_type)
{
    if (!calc_type_kept(calc_type))
        return;
    (void)osal_mutex_lock(&g_dvpp_comm_export_func_mutex);
    memset(&g_dvpp_vf_calc[calc_type], 0, sizeof(g_dvpp_vf_calc[calc_type]));
    osal_mutex_unlock(&g_dvpp_comm_export_func_mutex);
}
EXPORT_SYMBOL(dvpp_calc_unregister_func);

// An engine's init or uninit of an instance, under the export lock: 0,
// -1 when it failed, 1 when the engine registered none.
static int calc_call(u32 calc_type, bool init, void *instance)
{
    int ret = 1;

    (void)osal_mutex_lock(&g_dvpp_comm_export_func_mutex);
    dvpp_calc_instance_fn fn = init ? g_dvpp_vf_calc[calc_type].init : g_dvpp_vf_calc[calc_type].uninit;
    if (fn != NULL)
        ret = fn(instance) == 0 ? 0 : -1;
    osal_mutex_unlock(&g_dvpp_comm_export_func_mutex);
    return ret;
}

static int calc_init(u32 calc_type, void *instance)
{
    int ret = calc_call(calc_type, true, instance);

    if (ret == 1)
        COMM_LOG(3, "dvpp_%s_calc_init func is NULL", g_calc_name[calc_type]);
    else if (ret != 0)
        COMM_LOG(3, "dvpp_%s_calc_init fail", g_calc_name[calc_type]);
    return ret == 0 ? 0 : -1;
}

static void calc_uninit(u32 calc_type, void *instance)
{
    if (calc_call(calc_type, false, instance) < 0)
        COMM_LOG(3, "dvpp_%s_calc_uninit fail", g_calc_name[calc_type]);
}

// ---------------------------------------------------------------- VF lookups
static bool chip_has_containers(u32 chip_type) { return chip_type >= 4 && chip_type <= 6; }

static int vf_chip_type(u32 *chip_type)
{
    if (dvpp_get_chip_type(chip_type) != 0) {
        COMM_LOG(3, "check function ckfn_sys_get_chip_type fail");
        return -1;
    }
    return 0;
}

int dvpp_calc_get_vf_id(u32 dev_id, u32 *phy_dev_id, u32 *vf_id, u32 flag)
{
    u32 chip_type;
    int ret;

    if (phy_dev_id == NULL || vf_id == NULL || vf_chip_type(&chip_type) != 0)
        return -1;
    if (chip_has_containers(chip_type)) {
        if (!ckfn_drval_container_logical_id_to_physical_id() || !ckfn_drval_eskarn_get_pfvf_id_by_devid())
            return 0;
        COMM_LOG(6, "logic dev_id = %u", dev_id);
        ret = drval_container_logical_id_to_physical_id(dev_id, phy_dev_id, vf_id);
        if (ret != 0) {
            COMM_LOG(3, "drval_container_logical_id_to_physical_id fail, ret = %d", ret);
            return -1;
        }
        COMM_LOG(6, "ext_phy_dev_id = %u", *phy_dev_id);
        u32 pf_id = 0;
        ret = drval_eskarn_get_pfvf_id_by_devid(*phy_dev_id, &pf_id, vf_id);
        if (ret != 0) {
            COMM_LOG(3, "drval_eskarn_get_pfvf_id_by_devid fail, ret = %d", ret);
            return -1;
        }
        COMM_LOG(6, "pf_id = %u, vf_id = %u", pf_id, *vf_id);
        return 0;
    }
    if (flag != 1 || !ckfn_drval_devdrv_query_process_host_pid())
        return 0;
    u32 chip_id = 0;
    u32 host_pid = 0;
    u32 cp_type = 0;
    ret = drval_devdrv_query_process_host_pid((u32)current->tgid, &chip_id, vf_id, &host_pid, &cp_type);
    if (ret != 0) {
        COMM_LOG(3, "call_sys_query_process_host_pid fail, ret = %d", ret);
        return -1;
    }
    COMM_LOG(6, "vf_id = %u", *vf_id);
    return 0;
}
EXPORT_SYMBOL(dvpp_calc_get_vf_id);

int dvpp_calc_dev_id_to_pf_vf_id(u32 dev_id, u32 vf_id, u32 *pf_id_out, u32 *vf_id_out)
{
    u32 chip_type;
    int ret;

    if (pf_id_out == NULL || vf_id_out == NULL || vf_chip_type(&chip_type) != 0)
        return -1;
    if (!chip_has_containers(chip_type)) {
        *pf_id_out = dev_id;
        *vf_id_out = vf_id;
        COMM_LOG(6, "pf_id = %u, vf_id = %u", *pf_id_out, *vf_id_out);
        return 0;
    }
    // Without the services the outputs keep what the caller set.
    if (!ckfn_drval_eskarn_get_pfvf_id_by_devid() || !ckfn_drval_container_logical_id_to_physical_id())
        return 0;
    COMM_LOG(6, "drv_dev_id = %u", dev_id);
    u32 ns_vf_id = 0;
    ret = drval_container_logical_id_to_physical_id(dev_id, &dev_id, &ns_vf_id);
    if (ret != 0) {
        COMM_LOG(3, "devdrv_manager_container_logical_id_to_physical_id fail, ret = %d", ret);
        return -1;
    }
    COMM_LOG(6, "ext_phy_dev_id = %u", dev_id);
    ret = drval_eskarn_get_pfvf_id_by_devid(dev_id, pf_id_out, vf_id_out);
    if (ret != 0) {
        COMM_LOG(3, "drval_eskarn_get_pfvf_id_by_devid fail, ret = %d", ret);
        return -1;
    }
    COMM_LOG(6, "pf_id = %u, vf_id = %u", *pf_id_out, *vf_id_out);
    return 0;
}
EXPORT_SYMBOL(dvpp_calc_dev_id_to_pf_vf_id);

#define DVPP_EXT_VF_DEV_BASE 32u

int dvpp_calc_dev_id_to_pf_vf_id_ex(u32 *dev_id, u32 *vf_id)
{
    u32 ext_dev = *dev_id;
    u32 ext_vf = *vf_id;

    if (ext_dev >= DVPP_EXT_VF_DEV_BASE) {
        *dev_id = (ext_dev - DVPP_EXT_VF_DEV_BASE) >> 4;
        *vf_id = (ext_dev & 15u) + 1;
    }
    COMM_LOG(6, "ext_phy_dev_id = %u, ext_vf_id = %u, pf_id = %u, vf_id = %u", ext_dev, ext_vf, *dev_id, *vf_id);
    return 0;
}

u32 dvpp_calc_get_drv_required_dev_id(u32 unused, u32 dev_id)
{
    (void)unused;
    return dev_id;
}
EXPORT_SYMBOL(dvpp_calc_get_drv_required_dev_id);

u32 dvpp_calc_get_mem_alloc_required_dev_id(u32 unused, u32 dev_id)
{
    (void)unused;
    return dev_id;
}
EXPORT_SYMBOL(dvpp_calc_get_mem_alloc_required_dev_id);

// ---------------------------------------------------------------- manager records
static u32 rec_get(const void *rec, u32 off)
{
    u32 v;

    memcpy(&v, (const u8 *)rec + off, sizeof(v));
    return v;
}
static void rec_put(void *rec, u32 off, u32 v) { memcpy((u8 *)rec + off, &v, sizeof(v)); }

// Devices a VF may be on: those found, as far as the VF table reaches.
static u32 vf_dev_limit(void) { return min_t(u32, READ_ONCE(g_device_num), DVPP_VF_DEV_NUM); }

// Translates the record's device and VF ids in place and checks them.
static int vf_rec_ids(void *rec, u32 dev_off, u32 vf_off, u32 *dev_id, u32 *vf_id)
{
    u32 dev = rec_get(rec, dev_off);
    u32 vf = rec_get(rec, vf_off);

    if (dvpp_calc_dev_id_to_pf_vf_id_ex(&dev, &vf) != 0) {
        COMM_LOG(3, "dvpp_calc_dev_id_to_pf_vf_id fail");
        return -1;
    }
    rec_put(rec, dev_off, dev);
    rec_put(rec, vf_off, vf);
    u32 limit = vf_dev_limit();
    if (dev >= limit) {
        COMM_LOG(3, "dev_id = %u is out of range, should be [0, %u)", dev, limit);
        return -1;
    }
    if (vf == 0 || vf > DVPP_VF_ID_MAX) {
        COMM_LOG(3, "vfid = %u is out of range, should be (0, %u)", vf, DVPP_VF_IDS);
        return -1;
    }
    *dev_id = dev;
    *vf_id = vf;
    return 0;
}

static int dvpp_check_eskarn_client_instance(void *instance, u32 *dev_id, u32 *vf_id)
{
    if (instance == NULL) {
        COMM_LOG(3, "instance is NULL");
        return -1;
    }
    u32 type = rec_get(instance, DVPP_INST_TYPE);
    if (type != DVPP_ESKARN_CLIENT_TYPE) {
        COMM_LOG(3, "type = %d is error, should be %d", (int)type, (int)DVPP_ESKARN_CLIENT_TYPE);
        return -1;
    }
    if (vf_rec_ids(instance, DVPP_INST_DEV_ID, DVPP_INST_VF_ID, dev_id, vf_id) != 0)
        return -1;
    u32 core_num = rec_get(instance, DVPP_INST_CORE_NUM);
    u32 total = rec_get(instance, DVPP_INST_TOTAL_CORE_NUM);
    if (core_num == 0) {
        COMM_LOG(3, "core_num should be bigger than 0");
        return -1;
    }
    if (total == 0) {
        COMM_LOG(3, "total_core_num should be bigger than 0");
        return -1;
    }
    if (total > DVPP_VF_CORE_NUM_MAX) {
        COMM_LOG(3, "total_core_num = %u out of range, should be [0, %u)", total, DVPP_VF_CORE_NUM_MAX);
        return -1;
    }
    if (core_num > total) {
        COMM_LOG(3, "core_num = %u > total_core_num = %u is error", core_num, total);
        return -1;
    }
    COMM_LOG(6, "dev_id = %u, vfid = %u, core_num = %u, total_core_num = %u, vf bitmap = %x", *dev_id, *vf_id,
             core_num, total, rec_get(instance, DVPP_INST_AICPU_BITMAP));
    return 0;
}

static int vf_instance_ids(void *instance, u32 *dev_id, u32 *vf_id)
{
    if (dvpp_check_eskarn_client_instance(instance, dev_id, vf_id) != 0) {
        COMM_LOG(3, "dvpp_check_eskarn_client_instance fail");
        return -1;
    }
    return 0;
}

typedef int (*sys_set_vf_bitmap_fn)(u32 dev, u32 vf, u32 vf_bitmap, u32 vfg_bitmap);
typedef int (*sys_set_bind_index_fn)(u32 dev, u32 vf);

// The VF's AI CPUs to the system module (slots 44 and 46); `bind_null` is
// the line of a missing slot 46.
static int vf_set_aicpu(u32 dev_id, u32 vf_id, u32 vf_bitmap, u32 vfg_bitmap, const char *bind_null)
{
    void **t = dvpp_sys_table();
    sys_set_vf_bitmap_fn set_bitmap = t ? (sys_set_vf_bitmap_fn)t[SYS_SET_VF_AND_VFG_AICPU_BITMAP] : NULL;
    sys_set_bind_index_fn set_bind = t ? (sys_set_bind_index_fn)t[SYS_SET_AICPU_BIND_INDEX] : NULL;

    if (set_bitmap == NULL) {
        COMM_LOG(3, "sys_set_vf_and_vfg_aicpu_bitmap is null");
        return -1;
    }
    if (set_bind == NULL) {
        COMM_LOG(3, "%s", bind_null);
        return -1;
    }
    if (set_bitmap(dev_id, vf_id, vf_bitmap, vfg_bitmap) != 0) {
        COMM_LOG(3, "sys_set_vf_and_vfg_aicpu_bitmap fail");
        return -1;
    }
    if (set_bind(dev_id, vf_id) != 0) {
        COMM_LOG(3, "sys_set_aicpu_bind_index fail");
        return -1;
    }
    return 0;
}


static void vf_prof_bitmaps(u32 dev_id, u32 vf_id, const void *instance)
{
    for (u32 e = 0; e < DVPP_PROF_CORE_ENGINES; e++)
        update_prof_core_bitmap(e, dev_id, vf_id, instance ? rec_get(instance, DVPP_INST_CORE_BITMAP + 4 * e) : 0);
}

int dvpp_calc_init_instance(void *instance)
{
    // The engines in the order they take their shares; a failure releases
    // those before it in reverse.
    static const u32 order[] = {DVPP_CALC_VDEC, DVPP_CALC_VPC, DVPP_CALC_PNGD, DVPP_CALC_VENC};
    u32 dev_id;
    u32 vf_id;
    u32 chip_type = 0;

    if (vf_instance_ids(instance, &dev_id, &vf_id) != 0)
        return -1;
    u32 aicpu = rec_get(instance, DVPP_INST_AICPU_BITMAP);
    if (vf_set_aicpu(dev_id, vf_id, aicpu, aicpu, "sys_set_aicpu_bind_index is null") != 0)
        return -1;
    (void)dvpp_get_chip_type(&chip_type);
    for (u32 i = 0; i < ARRAY_SIZE(order); i++) {
        if (order[i] == DVPP_CALC_VENC && chip_type == 4) {
            COMM_LOG(6, "venc no need to calc init in cloud v2");
            continue;
        }
        if (calc_init(order[i], instance) != 0) {
            while (i-- > 0)
                calc_uninit(order[i], instance);
            return -1;
        }
    }
    if (chip_has_containers(chip_type))
        vf_prof_bitmaps(dev_id, vf_id, instance);
    WRITE_ONCE(g_dvpp_vf_is_inited[dev_id * DVPP_VF_IDS + vf_id], 1);
    return 0;
}

int dvpp_calc_uninit_instance(void *instance)
{
    static const u32 order[] = {DVPP_CALC_VDEC, DVPP_CALC_VPC, DVPP_CALC_PNGD};
    u32 dev_id;
    u32 vf_id;
    u32 chip_type = 0;

    if (vf_instance_ids(instance, &dev_id, &vf_id) != 0)
        return -1;
    if (READ_ONCE(g_dvpp_vf_is_inited[dev_id * DVPP_VF_IDS + vf_id]) != 1) {
        COMM_LOG(4, "dev_id:%u vfid:%u is not inited, no need to uninit", dev_id, vf_id);
        return 0;
    }
    for (u32 i = 0; i < ARRAY_SIZE(order); i++)
        calc_uninit(order[i], instance);
    (void)dvpp_get_chip_type(&chip_type);
    if (chip_type == 4)
        COMM_LOG(6, "venc no need to calc uninit in cloud v2");
    else
        calc_uninit(DVPP_CALC_VENC, instance);
    if (chip_has_containers(chip_type))
        vf_prof_bitmaps(dev_id, vf_id, NULL);
    WRITE_ONCE(g_dvpp_vf_is_inited[dev_id * DVPP_VF_IDS + vf_id], 0);
    return 0;
}

static int vf_info_check(void *vf_info, u32 *dev_id, u32 *vf_id, u32 *vf_aicpu, u32 *vfg_aicpu)
{
    if (vf_info == NULL) {
        COMM_LOG(3, "vf_info is NULL");
        return -1;
    }
    if (vf_rec_ids(vf_info, DVPP_VFI_DEV_ID, DVPP_VFI_VF_ID, dev_id, vf_id) != 0)
        return -1;
    *vf_aicpu = rec_get(vf_info, DVPP_VFI_VF_AICPU);
    *vfg_aicpu = rec_get(vf_info, DVPP_VFI_VFG_AICPU);
    if (*vf_aicpu == 0) {
        COMM_LOG(3, "vf device_aicpu should be bigger than 0");
        return -1;
    }
    if (*vfg_aicpu == 0) {
        COMM_LOG(3, "vfg device_aicpu should be bigger than 0");
        return -1;
    }
    return 0;
}

int dvpp_calc_update_vf_info(void *vf_info)
{
    static const u32 order[] = {DVPP_CALC_VDEC, DVPP_CALC_VPC, DVPP_CALC_VENC};
    u32 dev_id;
    u32 vf_id;
    u32 vf_aicpu;
    u32 vfg_aicpu;

    if (vf_info_check(vf_info, &dev_id, &vf_id, &vf_aicpu, &vfg_aicpu) != 0) {
        COMM_LOG(3, "check vmng_soc_resourcefail, ret:%d", -1);
        return -1;
    }
    COMM_LOG(6, "dev_id = %u, vfid = %u, vf device_aicpu = %x, vfg device_aicpu = %x", dev_id, vf_id, vf_aicpu,
             vfg_aicpu);
    if (vf_set_aicpu(dev_id, vf_id, vf_aicpu, vfg_aicpu, "set_aicpu_bind_index is null") != 0)
        return -1;
    // The update callbacks are called without the export lock: an engine
    // registers before its first VF and unregisters after its last.
    for (u32 i = 0; i < ARRAY_SIZE(order); i++) {
        dvpp_calc_update_fn fn = READ_ONCE(g_dvpp_vf_calc[order[i]].update);
        if (fn != NULL && fn(dev_id, vf_id) != 0) {
            COMM_LOG(3, "dvpp_%s_calc_update_vf_info fail", g_calc_name[order[i]]);
            return -1;
        }
    }
    return 0;
}

u32 dvpp_calc_vf_is_inited(u32 dev_id, u32 vf_id)
{
    if (dev_id >= DVPP_VF_DEV_NUM || vf_id >= DVPP_VF_IDS)
        return 0;
    return READ_ONCE(g_dvpp_vf_is_inited[dev_id * DVPP_VF_IDS + vf_id]);
}
EXPORT_SYMBOL(dvpp_calc_vf_is_inited);

// ---------------------------------------------------------------- manager client
// The record the manager keeps for this client: its type, then the three
// callbacks.
struct dvpp_eskarn_client {
    u32 type;
    int (*init_instance)(void *instance);
    int (*uninit_instance)(void *instance);
    int (*update_vf_info)(void *vf_info);
};

static struct dvpp_eskarn_client g_dvpp_eskarn_client = {
    DVPP_ESKARN_CLIENT_TYPE, dvpp_calc_init_instance, dvpp_calc_uninit_instance, dvpp_calc_update_vf_info};
static bool g_dvpp_eskarn_registered;

// Without the manager the module goes on without VF support; a refused
// registration is logged and the module goes on the same way.
void load_vmng_func(void)
{
    if (!ckfn_drval_eskarn_register_client())
        return;
    if (drval_eskarn_register_client(&g_dvpp_eskarn_client) != 0) {
        COMM_LOG(3, "eskarn_register_client failed!");
        return;
    }
    g_dvpp_eskarn_registered = true;
}

void unload_vmng_func(void)
{
    if (!g_dvpp_eskarn_registered)
        return;
    if (ckfn_drval_eskarn_unregister_client())
        (void)drval_eskarn_unregister_client(&g_dvpp_eskarn_client);
    g_dvpp_eskarn_registered = false;
    memset(g_dvpp_vf_is_inited, 0, sizeof(g_dvpp_vf_is_inited));
}
