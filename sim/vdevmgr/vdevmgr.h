#pragma once
// The device-side virtual-device manager's client interface (`eskarn_`):
// clients by type, told when a VF is created, destroyed or changed, and
// the physical function and VF of a device id.
#include <linux/types.h>

#define ESKARN_CLIENT_TYPES 16
struct eskarn_client {
    u32 type;
    int (*init_instance)(void *instance);
    int (*uninit_instance)(void *instance);
    int (*update_vf_info)(void *vf_info);
};
// The manager's records, handed to the callbacks (offsets in bytes).
#define ESKARN_INSTANCE_SIZE 512
#define ESKARN_INST_TYPE 0
#define ESKARN_INST_DEVID 44
#define ESKARN_INST_VFID 48
#define ESKARN_INST_CORE_NUM 64
#define ESKARN_INST_TOTAL_CORE_NUM 68
#define ESKARN_INST_AICPU_BITMAP 252
#define ESKARN_INST_CORE_BITMAP 280  // three u32, one per profiling engine 0..2
#define ESKARN_VF_INFO_SIZE 864
#define ESKARN_VFI_DEVID 20
#define ESKARN_VFI_VFID 24
#define ESKARN_VFI_VF_BITMAP 520
#define ESKARN_VFI_VFG_BITMAP 856

// 0, -EINVAL for a null record, a type of ESKARN_CLIENT_TYPES or more or a
// missing callback, -EEXIST when a client of the type is registered.
int eskarn_register_client(struct eskarn_client *client);
// 0, -ENOENT when the record is not the registered client of its type.
int eskarn_unregister_client(struct eskarn_client *client);
// Ids below 32 are physical functions (VF 0); others as set by a test;
// -ENODEV for an unknown id, -EINVAL for null outputs.
int eskarn_get_pfvf_id_by_devid(u32 devid, u32 *pf_id, u32 *vf_id);

// Test API: VF ids of a device id; a VF's creation, destruction or change
// sent to the client of `type` (its callback's result; -ENOENT without a
// client); the error of the next `count` registrations or queries.
void vdevmgr_set_pfvf(u32 devid, u32 pf_id, u32 vf_id);
int vdevmgr_create_vf(u32 type, u32 devid, u32 vfid, u32 core_num, u32 total_core_num, u32 aicpu_bitmap,
                      const u32 core_bitmaps[3]);
int vdevmgr_destroy_vf(u32 type, u32 devid, u32 vfid);
int vdevmgr_update_vf(u32 type, u32 devid, u32 vfid, u32 vf_bitmap, u32 vfg_bitmap);
void vdevmgr_fail_next(int err, int count);
// A record a test laid out itself, sent to the client of `type`: `which`
// 0 instance creation, 1 destruction (ESKARN_INSTANCE_SIZE bytes), 2 VF
// change (ESKARN_VF_INFO_SIZE bytes). The first `len` bytes are copied into
// a record of the manager's size, the rest zero (a longer input is cut),
// and after the call the manager's record is copied back over the input.
// The callback's result; -EINVAL for a bad `which`, type or null record.
#define VDEVMGR_INSTANCE_INIT 0
#define VDEVMGR_INSTANCE_UNINIT 1
#define VDEVMGR_VF_UPDATE 2
int vdevmgr_send_record(u32 type, int which, void *rec, size_t len);
