// Test hooks of the virtual-machine unit and the virtual-device table: the
// module-internal functions a test drives directly.
#include <linux/module.h>

#include "devdrv_info.h"
#include "hvdevmng.h"
#include "vmdev_hooks.h"

static_assert(sizeof(struct vmdev_request) == sizeof(struct devdrv_resource_query));

extern "C" {

int vmdev_set_core_num(u32 dev_id, u32 fid, u32 dtype) { return hvdevmng_set_core_num(dev_id, fid, dtype); }
EXPORT_SYMBOL(vmdev_set_core_num);
void vmdev_stored_cores(u32 dev_id, u32 fid, u32 *aicore, u32 *aicpu)
{
    hvdevmng_get_stored_cores(dev_id, fid, aicore, aicpu);
}
EXPORT_SYMBOL(vmdev_stored_cores);
int vmdev_get_aicpu_num(u32 dev_id, u32 fid, u32 *num, u32 *bitmap)
{
    return hvdevmng_get_aicpu_num(dev_id, fid, num, bitmap);
}
EXPORT_SYMBOL(vmdev_get_aicpu_num);
int vmdev_get_vector_core_num(u32 dev_id, u32 fid, u32 *num) { return hvdevmng_get_vector_core_num(dev_id, fid, num); }
EXPORT_SYMBOL(vmdev_get_vector_core_num);
int vmdev_get_template_name(u32 dev_id, u32 fid, char *name, u32 len)
{
    return hvdevmng_get_template_name(dev_id, fid, name, len);
}
EXPORT_SYMBOL(vmdev_get_template_name);
int vmdev_get_dev_resource(u32 dev_id, u32 tsid, struct vmdev_request *request)
{
    return hvdevmng_get_dev_resource(dev_id, tsid, request);
}
EXPORT_SYMBOL(vmdev_get_dev_resource);
int vmdev_get_vdev_resource_info(struct devdrv_resource_info *info)
{
    return devdrv_manager_get_vdev_resource_info(info);
}
EXPORT_SYMBOL(vmdev_get_vdev_resource_info);
int vmdev_container_init_instance(u32 dev_id, u32 fid, u32 aicore_num)
{
    return hvdevmng_container_init_instance(dev_id, fid, aicore_num);
}
EXPORT_SYMBOL(vmdev_container_init_instance);
int vmdev_create_one_vm_vdevice(u32 phy_id, u32 fid) { return dev_mnt_create_one_vm_vdevice(phy_id, fid); }
EXPORT_SYMBOL(vmdev_create_one_vm_vdevice);
void vmdev_released_one_vm_vdevice(u32 phy_id, u32 fid) { dev_mnt_released_one_vm_vdevice(phy_id, fid); }
EXPORT_SYMBOL(vmdev_released_one_vm_vdevice);
int vmdev_add_inform(u32 udevid, int kind, struct mnt_namespace *mnt_ns, u64 container_id)
{
    return dev_mnt_vdevice_add_inform(udevid, kind, mnt_ns, container_id);
}
EXPORT_SYMBOL(vmdev_add_inform);
int vmdev_inform(void) { return dev_mnt_vdevice_inform(); }
EXPORT_SYMBOL(vmdev_inform);
int vmdev_vpc_msg_recv(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info)
{
    return hvdevmng_vpc_msg_recv(dev_id, fid, info);
}
EXPORT_SYMBOL(vmdev_vpc_msg_recv);
int vmdev_com_msg_recv(u32 dev_id, u32 fid, struct vmng_msg_rx_info *info)
{
    return hvdevmng_com_msg_recv(dev_id, fid, info);
}
EXPORT_SYMBOL(vmdev_com_msg_recv);

}  // extern "C"
