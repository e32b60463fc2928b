#pragma once
// The virtual-device manager: splits a physical device into virtual
// functions (vfid 1 to 16), each with a share of the device's resources,
// and describes a function's resources in a 928-byte SoC record.
//
// Resources of a device: its total AI core count (told by the device
// manager once the device is ready), and totals a test sets (AI CPU bitmap,
// the 32-bit value at 40 and the six values at 528). A function created
// from a template owns the AI cores of the template's type and the values
// its creation record asks for; what is not owned by any function is free.
#include <linux/types.h>

#define VMNG_MAX_DEV 64
#define VMNG_MAX_VF 16
#define VMNG_SOC_RES_LEN 928
#define VMNG_CREATE_REC_LEN 592
#define VMNG_TEMPLATE_NAME_LEN 16
#define VMNG_DTYPE_MAX 4  // template types 0..4: 1, 2, 4, 8, 16 AI cores

// Byte offsets in the SoC record (little-endian).
#define VMNG_SOC_NAME 0
#define VMNG_SOC_V40 40        // u64
#define VMNG_SOC_V456 456      // u32, also answered by creation
#define VMNG_SOC_V460 460      // u32
#define VMNG_SOC_V472 472      // three u64: 472, 480, 488
#define VMNG_SOC_AICPU 520     // u32 AI CPU bitmap (low 16 bits)
#define VMNG_SOC_SIX 528       // six u32 (three u64 in a creation record)
#define VMNG_SOC_AICORE 552    // u32 AI core count (creation record)
#define VMNG_SOC_FREE_V40 592  // u32
#define VMNG_SOC_FREE_AICPU 632  // u16
#define VMNG_SOC_FREE_SIX 640    // six u32
#define VMNG_SOC_TOTAL_V40 704   // u32
#define VMNG_SOC_TOTAL_AICPU 744  // u16
#define VMNG_SOC_TOTAL_SIX 752    // six u32

// Split modes: 0 not split, 1 split for virtual machines (no host
// virtual devices), others as a test sets them.
#define VMNG_SPLIT_NONE 0
#define VMNG_SPLIT_VM 1

#ifdef __cplusplus
extern "C" {
#endif
// Creates a virtual function of `dev_id` from template `dtype`. *vfid 0
// picks the lowest free function; 1..16 asks for that one. The creation
// record (VMNG_CREATE_REC_LEN bytes) gives the template name and the values
// the function owns; its u32 at 456 is filled with the function's AI core
// count when it is 0. Errors: -EINVAL (bad device, type, vfid, record),
// -EBUSY (the function is taken, all 16 are, or the device lacks the AI
// cores or AI CPUs asked for), or an injected error.
int vmngh_create_container_vdev(u32 dev_id, u32 dtype, u32 *vfid, void *record);
// Removes a function: -EINVAL out of range, -ENODEV when not created.
int vmngh_destory_container_vdev(u32 dev_id, u32 vfid);
// Fills the record (VMNG_SOC_RES_LEN bytes) for function `fid` (0 the
// whole device) with its own part and the device's free and total parts:
// -EINVAL out of range or null, -ENODEV for a function not created.
int vmngh_enquire_soc_resource(u32 dev_id, u32 fid, void *record);
// The device's split mode (0 for a device out of range).
u32 vmng_get_device_split_mode(u32 dev_id);
// The device's total AI core count, which bounds creation.
int vmngh_set_total_core_num(u32 dev_id, u32 total);

// The owner of the virtual functions: the hypervisor handle under which a
// VF's guest is reached (its routing id, bus << 8 | devfn).
struct pci_dev;
u64 polvarik_vf_handle(struct pci_dev *pdev);

// Test control.
enum polvarik_call {
    POLVARIK_CREATE,
    POLVARIK_DESTROY,
    POLVARIK_ENQUIRE,
    POLVARIK_SET_TOTAL,
    POLVARIK_CALLS,
};
struct polvarik_journal_rec {
    enum polvarik_call call;
    u32 dev_id;
    u32 fid;     // vfid asked for (create: as given), or function
    u32 value;   // create: template type; set-total: the count
    int result;
};
u32 polvarik_journal_count(void);
int polvarik_journal_get(u32 index, struct polvarik_journal_rec *out);
void polvarik_journal_clear(void);
// The next `count` calls of `call` answer err without doing anything.
void polvarik_fail(enum polvarik_call call, int err, u32 count);
void polvarik_set_split_mode(u32 dev_id, u32 mode);
// Device totals of the record's resource values (AI CPU bitmap, value at
// 40, six values at 528).
int polvarik_set_device_res(u32 dev_id, u16 aicpu_bitmap, u32 v40, const u32 six[6]);
u32 polvarik_total_core_num(u32 dev_id);
// The created functions of a device as a bitmap (bit vfid - 1).
u32 polvarik_vf_bitmap(u32 dev_id);
// AI cores of a function (0 when not created).
u32 polvarik_vf_core_num(u32 dev_id, u32 vfid);
#ifdef __cplusplus
}
#endif
