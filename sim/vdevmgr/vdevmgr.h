#pragma once
// The device-side virtual-device manager's client interface (`eskarn_`):
// clients by type, told when a VF is created, destroyed or changed, and
// the physical function and VF of a device id.
#include <linux/types.h>
#include <stddef.h>
#include <linux/string.h>

#define ESKARN_CLIENT_TYPES 16
struct eskarn_client {
    u32 type;
    int (*init_instance)(void *instance);
    int (*uninit_instance)(void *instance);
    int (*update_vf_info)(void *vf_info);
};
// The manager's records, handed to the callbacks. One layout for every
// reader: the media common module (type, ids, core counts, AI CPU and
// profiling bitmaps) and the engines (the device template and the engines'
// core words, which follow the core counts).
#define ESKARN_INSTANCE_SIZE 512
#define ESKARN_VF_INFO_SIZE 864

// The engines' core words, in the media stack's engine order. A word is a
// core count, or on chip types 4 to 6 a bitmap of the VF's cores.
enum eskarn_engine {
    ESKARN_ENGINE_JPEGD = 0,
    ESKARN_ENGINE_JPEGE = 1,
    ESKARN_ENGINE_VPC = 2,
    ESKARN_ENGINE_VDEC = 3,
    ESKARN_ENGINE_VENC = 4,
    ESKARN_ENGINES = 5,
};

struct eskarn_instance {
    u32 type;  // client type
    u8 rsv0[40];
    u32 dev_id;  // external device id (the media common module translates it in place)
    u32 vfid;
    u8 rsv1[12];
    u32 core_num;
    u32 total_core_num;
    u32 dtype;                         // device template of the VF
    u32 engine_cores[ESKARN_ENGINES];  // by enum eskarn_engine
    u8 rsv2[156];
    u32 aicpu_bitmap;
    u8 rsv3[24];
    u32 prof_core_bitmap[3];  // one per profiling engine 0..2
    u8 rsv4[220];
};

struct eskarn_vf_info {
    u8 rsv0[20];
    u32 dev_id;
    u32 vfid;
    u8 rsv1[492];
    u32 vf_aicpu_bitmap;
    u8 rsv2[332];
    u32 vfg_aicpu_bitmap;
    u8 rsv3[4];
};

// Byte offsets, for readers that take the record as bytes.
#define ESKARN_INST_TYPE 0
#define ESKARN_INST_DEVID 44
#define ESKARN_INST_VFID 48
#define ESKARN_INST_CORE_NUM 64
#define ESKARN_INST_TOTAL_CORE_NUM 68
#define ESKARN_INST_DTYPE 72
#define ESKARN_INST_ENGINE_CORES 76  // ESKARN_ENGINES u32, by enum eskarn_engine
#define ESKARN_INST_ENGINE_CORE(e) (ESKARN_INST_ENGINE_CORES + 4 * (e))
#define ESKARN_INST_AICPU_BITMAP 252
#define ESKARN_INST_CORE_BITMAP 280  // three u32, one per profiling engine 0..2
#define ESKARN_VFI_DEVID 20
#define ESKARN_VFI_VFID 24
#define ESKARN_VFI_VF_BITMAP 520
#define ESKARN_VFI_VFG_BITMAP 856

#ifdef __cplusplus
#define ESKARN_STATIC_ASSERT static_assert
#else
#define ESKARN_STATIC_ASSERT _Static_assert
#endif
ESKARN_STATIC_ASSERT(sizeof(struct eskarn_instance) == ESKARN_INSTANCE_SIZE, "instance record size");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_instance, type) == ESKARN_INST_TYPE, "type");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_instance, dev_id) == ESKARN_INST_DEVID, "dev_id");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_instance, vfid) == ESKARN_INST_VFID, "vfid");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_instance, core_num) == ESKARN_INST_CORE_NUM, "core_num");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_instance, total_core_num) == ESKARN_INST_TOTAL_CORE_NUM, "total");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_instance, dtype) == ESKARN_INST_DTYPE, "dtype");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_instance, engine_cores) == ESKARN_INST_ENGINE_CORES, "cores");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_instance, aicpu_bitmap) == ESKARN_INST_AICPU_BITMAP, "aicpu");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_instance, prof_core_bitmap) == ESKARN_INST_CORE_BITMAP, "prof");
ESKARN_STATIC_ASSERT(sizeof(struct eskarn_vf_info) == ESKARN_VF_INFO_SIZE, "vf info size");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_vf_info, dev_id) == ESKARN_VFI_DEVID, "vfi dev_id");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_vf_info, vfid) == ESKARN_VFI_VFID, "vfi vfid");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_vf_info, vf_aicpu_bitmap) == ESKARN_VFI_VF_BITMAP, "vf bitmap");
ESKARN_STATIC_ASSERT(offsetof(struct eskarn_vf_info, vfg_aicpu_bitmap) == ESKARN_VFI_VFG_BITMAP, "vfg bitmap");

// A field of a record held as bytes (the callbacks get a void pointer of
// unknown alignment).
static inline u32 eskarn_rec_u32(const void *rec, unsigned int off)
{
    u32 v;
    memcpy(&v, (const u8 *)rec + off, sizeof(v));
    return v;
}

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
