// The decoder's virtual-function resources: channel quotas per (device,
// VF), admission of new channels, the core-to-VF tables the firmware and
// the JPEG decoder fill, the threads of VFs 1 to 8 and their CPU binding.
#ifndef MEDIA_ISTROVA_VDEC_VF_H
#define MEDIA_ISTROVA_VDEC_VF_H

#include <linux/mutex.h>
#include <linux/types.h>

#include "istrova.h"
#include "osal.h"

#define VDEC_VDH_PER_DEV 12u    // video decoding cores a device's table has room for
#define VDEC_JPEGD_PER_DEV 56u  // JPEG decoding cores a device's table has room for
#define VDEC_VF_CHN_QUOTA 256u  // channels of a device shared among its VFs
#define VDEC_ERR_VF_LOOKUP QM_ERR_CODE(QM_ID_VDEC, 0x15)  // 0xA0058015

struct vdec_chn;

struct vdec_chn_vf_manager {
    u32 max_chn_num[VDEC_MAX_DEV][VDEC_VF_NUM];
    u32 created_chn_num[VDEC_MAX_DEV][VDEC_VF_NUM];
    osal_spinlock_t vdec_vf_lock[VDEC_MAX_DEV][VDEC_VF_NUM];
    // Taken inside the media common module's export lock (an OS-layer
    // mutex), so a lock class of its own.
    struct mutex vdec_vf_manager_lock[VDEC_MAX_DEV];
    u32 calculated_chn_num[VDEC_MAX_DEV];
};

struct vdec_hardware_vf_info {
    u32 vdec_vdh_vf_id[VDEC_MAX_DEV][VDEC_VDH_PER_DEV];
    u32 jpegd_vpu_vf_id[VDEC_MAX_DEV][VDEC_JPEGD_PER_DEV];
};

// The three background threads of a (device, VF).
enum vdec_vf_thread_kind {
    VDEC_VF_THREAD_JPEGD = 0,   // JPEG decoding
    VDEC_VF_THREAD_SUBMIT = 1,  // JPEG submit-event
    VDEC_VF_THREAD_TANDRA = 2,  // tandra
    VDEC_VF_THREAD_KINDS = 3,
};

// Load and unload: the manager and tables, and the calc operations
// registered with the media common module (calc type 4).
int vdec_vf0_tandra_thread_start(u32 d, const u8 *mask);
void vdec_vf0_tandra_thread_stop(u32 d);
// The registry's bind callback: the VF-0 threads of device `d` (only its
// tandra thread when `tandra_only`) onto `mask`; a thread that does not run
// is skipped.
void vdec_vf0_threads_bind(u32 d, bool tandra_only, const u8 *mask);
int vdec_chn_vf_manager_init(void);
void vdec_chn_vf_manager_uninit(void);
void vdec_init_hardware_vf_info(void);
void vdec_vf_register_calc(void);
void vdec_vf_unregister_calc(void);

// Admission of a channel being created: 0 with *vf_out set (and the
// channel's memory device id), VDEC_ERR_VF_LOOKUP or VDEC_ERR_NOT_PERM.
int vdec_vf_query_and_set(u32 idx, u32 dev, u32 *vf_out, struct vdec_chn *c, u32 mode);
// The VF's channel count back down by one (destroy, a create that failed
// after admission).
void vdec_vf_reset(u32 dev, u32 vf);

// The VF owning a core of the device (no range check beyond the tables).
u32 query_vdec_vf_id(u32 dev, u32 core);
u32 query_jpegd_vf_id(u32 dev, u32 core);
// The channel quota of a VF owning the video cores of `vdec_word` and the
// JPEG cores of `jpegd_word` on a device of `tv` video and `tj` JPEG cores:
// (c × 256) / T, where on chip types 4 to 6 c counts the set bits of the
// video word and T = tv, elsewhere c = both counts and T = tv + tj (0 when
// T is 0). May exceed 256; admission refuses such a quota.
u64 vdec_vf_chn_quota(u32 chip, u32 vdec_word, u32 jpegd_word, u32 tv, u32 tj);
// Quota and channels of a VF (0 for ids out of range).
u32 vdec_vf_max_chn_num(u32 dev, u32 vf);
u32 vdec_vf_created_chn_num(u32 dev, u32 vf);

// Whether the thread of a kind of VF `vf` (1 to 8) runs, and the passes it
// made (what the VF's threads do with their channels counts a pass).
bool vdec_vf_thread_running(u32 dev, u32 vf, u32 kind);
u32 vdec_vf_thread_passes(u32 dev, u32 vf, u32 kind);
// Work was added for the VF's thread of a kind: it runs a pass now.
void vdec_vf_thread_wake(u32 dev, u32 vf, u32 kind);

// Test builds only: moves channel `idx` from state `from` to `to` (1, 3 or
// 4); 0, or -1 when it is not in state `from`. One admission on device
// `dev` without a channel (give it back with vdec_vf_reset): its code.
int istrova_test_mark_state(u32 idx, u32 from, u32 to);
int istrova_test_admit(u32 dev, u32 mode, u32 *vf);

#endif
