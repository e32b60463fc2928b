// The virtual-machine device manager's start and stop, the two "dms_mng_mia"
// notifiers of the unified-device module and the instances they set up:
// a container instance fills in the core numbers of a sub-device the host
// uses itself; a virtual-machine instance registers the function's two
// message clients and takes its slot in the virtual-device table.
#include <linux/bitops.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>

#include <plimsor.h>
#include <yorbane.h>

#include "devdrv_log.h"
#include "hvdevmng.h"

#define HVDEVMNG_NOTIFIER_NAME "dms_mng_mia"
#define HVDEVMNG_NOTIFIER_PRI 1

static struct uda_dev_type hvdevmng_mia_dev_type = {0, 0, 1, 1};
static struct uda_dev_type hvdevmng_mia_dev_agent_type = {0, 1, 1, 1};

static struct vmngh_common_msg_client hvdevmng_common_msg_client = {HVDEVMNG_CLIENT_TYPE, 0, hvdevmng_com_msg_recv};
static struct vmngh_vpc_client hvdevmng_vpc_client = {HVDEVMNG_CLIENT_TYPE, 0, hvdevmng_vpc_msg_recv};

// Virtual-machine instances that are up, under the lock: set-up and
// tear-down of one function never overlap, and the stop finds every
// instance still up. The message module's four client calls are bound when
// the module loads (it is a load dependency), so it stays loaded for as
// long as clients of ours can be registered there.
static bool g_hvdevmng_vm_up[HVDEVMNG_MAX_DEV][HVDEVMNG_FUNCS];
static DEFINE_MUTEX(g_hvdevmng_vm_lock);

static int hvdevmng_init_instance_locked(u32 dev_id, u32 fid)
{
    u32 aicore = 0, aicpu = 0;
    int ret;

    if (g_hvdevmng_vm_up[dev_id][fid]) {
        devdrv_drv_err("hvdevmng dev-%u fid-%u common msg client register failed, ret %d.\n", dev_id, fid, -EEXIST);
        return -EEXIST;
    }
    ret = vmngh_register_common_msg_client(dev_id, fid, &hvdevmng_common_msg_client);
    if (ret) {
        devdrv_drv_err("hvdevmng dev-%u fid-%u common msg client register failed, ret %d.\n", dev_id, fid, ret);
        return ret;
    }
    ret = vmngh_vpc_register_client(dev_id, fid, &hvdevmng_vpc_client);
    if (ret) {
        devdrv_drv_err("hvdevmng dev-%u fid-%u vpc client register failed, ret %d.\n", dev_id, fid, ret);
        goto out_common;
    }
    ret = dev_mnt_create_one_vm_vdevice(dev_id, fid);
    if (ret) {
        devdrv_drv_err("hvdevmng dev-%u fid-%u create vpellary failed, ret %d.\n", dev_id, fid, ret);
        vmngh_vpc_unregister_client(dev_id, fid, &hvdevmng_vpc_client);
        goto out_common;
    }
    g_hvdevmng_vm_up[dev_id][fid] = true;
    hvdevmng_get_stored_cores(dev_id, fid, &aicore, &aicpu);
    devdrv_drv_info("hvdevmng dev-%u fid-%u aicorenum-%u aicpunum-%u init success.\n", dev_id, fid, aicore, aicpu);
    return 0;

out_common:
    vmngh_unregister_common_msg_client(dev_id, fid, &hvdevmng_common_msg_client);
    return ret;
}

static void hvdevmng_uninit_instance_locked(u32 dev_id, u32 fid)
{
    if (!g_hvdevmng_vm_up[dev_id][fid])
        return;
    vmngh_vpc_unregister_client(dev_id, fid, &hvdevmng_vpc_client);
    vmngh_unregister_common_msg_client(dev_id, fid, &hvdevmng_common_msg_client);
    dev_mnt_released_one_vm_vdevice(dev_id, fid);
    g_hvdevmng_vm_up[dev_id][fid] = false;
    devdrv_drv_info("hvdevmng dev-%u fid-%u uninit success.\n", dev_id, fid);
}

int hvdevmng_init_instance(u32 dev_id, u32 fid)
{
    int ret;

    if (dev_id >= HVDEVMNG_MAX_DEV || fid == 0 || fid > HVDEVMNG_MAX_FID)
        return -EINVAL;
    mutex_lock(&g_hvdevmng_vm_lock);
    ret = hvdevmng_init_instance_locked(dev_id, fid);
    mutex_unlock(&g_hvdevmng_vm_lock);
    return ret;
}

int hvdevmng_uninit_instance(u32 dev_id, u32 fid)
{
    if (dev_id >= HVDEVMNG_MAX_DEV || fid == 0 || fid > HVDEVMNG_MAX_FID)
        return -EINVAL;
    mutex_lock(&g_hvdevmng_vm_lock);
    hvdevmng_uninit_instance_locked(dev_id, fid);
    mutex_unlock(&g_hvdevmng_vm_lock);
    return 0;
}

static void hvdevmng_uninit_all_instances(void)
{
    u32 dev_id, fid;

    mutex_lock(&g_hvdevmng_vm_lock);
    for (dev_id = 0; dev_id < HVDEVMNG_MAX_DEV; dev_id++)
        for (fid = 1; fid <= HVDEVMNG_MAX_FID; fid++)
            hvdevmng_uninit_instance_locked(dev_id, fid);
    mutex_unlock(&g_hvdevmng_vm_lock);
}

// ---- container instances -----------------------------------------------------------

int hvdevmng_container_init_instance(u32 dev_id, u32 fid, u32 aicore_num)
{
    u32 dtype;
    int ret;

    // No template type stands for zero cores.
    if (aicore_num == 0) {
        devdrv_drv_err("hvdevmng dev-%u fid-%u set aicpu num failed, ret %d.\n", dev_id, fid, -EINVAL);
        return -EINVAL;
    }
    dtype = (u32)__builtin_ctz(aicore_num);
    ret = hvdevmng_set_core_num(dev_id, fid, dtype);
    if (ret) {
        devdrv_drv_err("hvdevmng dev-%u fid-%u set aicpu num failed, ret %d.\n", dev_id, fid, ret);
        return ret;
    }
    devdrv_drv_info("Init success.(devid=%u; fid=%u; aicore_num=%u; dtype=%u)\n", dev_id, fid, aicore_num, dtype);
    return 0;
}

int hvdevmng_container_uninit_instance(u32 dev_id, u32 fid)
{
    int ret = hvdevmng_clear_cores(dev_id, fid);

    if (!ret)
        devdrv_drv_info("hvdevmng container dev-%u fid-%u uninit success.\n", dev_id, fid);
    return ret;
}

int hvdevmng_get_mia_dev_aicore_num(u32 udevid, u32 *num)
{
    u64 bitmap = 0;
    u32 len = 0;
    int ret;

    ret = soc_resmng_dev_get_mia_res(udevid, SOC_RES_AICORE, &bitmap, &len);
    if (ret) {
        devdrv_drv_err("Get aicore bitmap failed. (udevid=%u; ret=%d)\n", udevid, ret);
        return ret;
    }
    *num = (u32)hweight64(bitmap);
    return 0;
}

// ---- notifiers --------------------------------------------------------------------------

// The physical device and function of a sub-device; ids the table does
// not hold are refused.
static int hvdevmng_mia_ids(u32 udevid, enum uda_notified_action action, u32 *dev_id, u32 *fid)
{
    struct uda_mia_dev_para para = {};
    int ret;

    ret = uda_udevid_to_mia_devid(udevid, &para);
    if (ret) {
        devdrv_drv_err("Invalid para. (udevid=%u; action=%d)\n", udevid, (int)action);
        return ret;
    }
    if (para.phy_devid >= HVDEVMNG_MAX_DEV || para.sub_devid >= HVDEVMNG_MAX_FID) {
        devdrv_drv_err("Invalid para. (udevid=%u; action=%d)\n", udevid, (int)action);
        return -EINVAL;
    }
    *dev_id = para.phy_devid;
    *fid = para.sub_devid + 1;
    return 0;
}

int hvdevmng_mia_dev_notifier_func(u32 udevid, enum uda_notified_action action)
{
    u32 dev_id = 0, fid = 0, num = 0;
    int ret;

    ret = hvdevmng_mia_ids(udevid, action, &dev_id, &fid);
    if (ret)
        return ret;
    if (action == UDA_INIT) {
        ret = hvdevmng_get_mia_dev_aicore_num(udevid, &num);
        if (!ret)
            ret = hvdevmng_container_init_instance(dev_id, fid, num);
    } else if (action == UDA_UNINIT) {
        ret = hvdevmng_container_uninit_instance(dev_id, fid);
    }
    devdrv_drv_info("notifier action. (udevid=%u; action=%d; ret=%d)\n", udevid, (int)action, ret);
    return ret;
}

int hvdevmng_mia_dev_agent_notifier_func(u32 udevid, enum uda_notified_action action)
{
    u32 dev_id = 0, fid = 0;
    int ret;

    ret = hvdevmng_mia_ids(udevid, action, &dev_id, &fid);
    if (ret)
        return ret;
    if (action == UDA_INIT)
        ret = hvdevmng_init_instance(dev_id, fid);
    else if (action == UDA_UNINIT)
        ret = hvdevmng_uninit_instance(dev_id, fid);
    devdrv_drv_info("notifier action. (udevid=%u; action=%d; ret=%d)\n", udevid, (int)action, ret);
    return ret;
}

int hvdevmng_notifier_register(void)
{
    int ret;

    ret = uda_notifier_register(HVDEVMNG_NOTIFIER_NAME, &hvdevmng_mia_dev_type, HVDEVMNG_NOTIFIER_PRI,
                                hvdevmng_mia_dev_notifier_func);
    if (ret) {
        devdrv_drv_err("Register mia dev notifier failed. (ret=%d)\n", ret);
        return ret;
    }
    ret = uda_notifier_register(HVDEVMNG_NOTIFIER_NAME, &hvdevmng_mia_dev_agent_type, HVDEVMNG_NOTIFIER_PRI,
                                hvdevmng_mia_dev_agent_notifier_func);
    if (ret) {
        uda_notifier_unregister(HVDEVMNG_NOTIFIER_NAME, &hvdevmng_mia_dev_type);
        devdrv_drv_err("Register mia dev agent notifier failed. (ret=%d)\n", ret);
        return ret;
    }
    return 0;
}

void hvdevmng_notifier_unregister(void)
{
    uda_notifier_unregister(HVDEVMNG_NOTIFIER_NAME, &hvdevmng_mia_dev_type);
    uda_notifier_unregister(HVDEVMNG_NOTIFIER_NAME, &hvdevmng_mia_dev_agent_type);
}

// ---- start and stop ---------------------------------------------------------------------
//
// The table exists before the first notifier can run and outlives the
// last one: it is allocated before the registration and freed after the
// notifiers are gone (the unregistration waits for callbacks running) and
// every virtual-machine instance, whose clients read it, is torn down.

int hvdevmng_init(void)
{
    int ret;

    ret = hvdevmng_mem_alloc();
    if (ret) {
        devdrv_drv_err("Alloc memory failed. (ret=%d)\n", ret);
        return -ENOMEM;
    }
    ret = hvdevmng_notifier_register();
    if (ret) {
        hvdevmng_mem_free();
        return -ENODEV;
    }
    devdrv_drv_info("vdevmng register vmnh client success\n");
    return 0;
}

void hvdevmng_uninit(void)
{
    hvdevmng_notifier_unregister();
    hvdevmng_uninit_all_instances();
    hvdevmng_mem_free();
}
