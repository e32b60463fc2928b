// What the sources of the encoder channel layer share.
#ifndef MEDIA_JELMARK_VENC_INTERNAL_H
#define MEDIA_JELMARK_VENC_INTERNAL_H

#include "jelmark.h"
#include "osal.h"
#include "tenmire.h"

#define VENC_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VENC, "Venc", fmt, ##__VA_ARGS__)

// Storage of one channel record; the record's fields come with the
// channel operations.
#define VENC_CHN_CTX_SIZE 2048u

extern u32 VencMaxChnNum;
extern u32 g_venc_state;
extern u32 g_venc_chn_num;
extern osal_atomic_t g_venc_user_ref;
extern osal_fileops_t venc_fops;
extern osal_pmops_t venc_drv_ops;

// The function table a media module registered, NULL when it is not loaded.
static inline void **mod_slots(u32 mod) { return (void **)cmpi_get_module_func_by_id(mod); }
// One slot of a module's table, NULL when the module is not loaded.
static inline void *mod_slot(u32 mod, u32 s)
{
    void **t = mod_slots(mod);
    return t ? t[s] : NULL;
}
// Whether the layer is loaded and not stopping.
static inline bool venc_running(void)
{
    return __atomic_load_n(&g_venc_state, __ATOMIC_ACQUIRE) == VENC_STATE_RUNNING;
}
// The device of a channel id and the channel's number on it.
static inline u32 dev_of(s32 chn) { return (u32)chn / VENC_CHN_PER_DEV; }
static inline u32 num_of(s32 chn) { return (u32)chn % VENC_CHN_PER_DEV; }

osal_semaphore_t *venc_mod_param_sem_with_vf(u32 device, u32 vf);
// The black-box summary dump with the media common module.
void venc_dfx_register(void);
void venc_dfx_unregister(void);
// The proc entry "venc" (made at load, removed at unload).
int venc_proc_init(void);
void venc_proc_exit(void);
// The core map of the last accepted switch (all ones: none).
extern "C" u64 venc_proc_core_map(void);
// The name index of a pixel format in the diagnostics.
extern "C" u32 venc_proc_get_pixel_format(s32 fmt);
struct dvpp_venc_profiling;
extern "C" int venc_profiling_data(struct dvpp_venc_profiling *rec);
// The black-box dump of the channels: 0, or -1 when the text does not fit.
extern "C" int venc_bbox_dump_dfx_ret(char *buf, u32 size, u32 *off);
// A channel's record and its key-point record, read-only, for diagnostics
// tools (null outside the table).
struct venc_chn_ctx;
struct venc_key_point_rec;
extern "C" const struct venc_chn_ctx *venc_chn_record(s32 chn);
extern "C" const struct venc_key_point_rec *venc_key_point_record(s32 chn);
// The oldest picture of a busy queue (0 main) back to its free queue, the
// channel spin lock held; NULL for ids outside the table or an empty queue.
struct venc_pic_node;
extern "C" struct venc_pic_node *venc_release_one_pic(s32 chn, u32 queue);
// Re-labels another module's error code as this module's (0 stays 0).
s32 venc_relabel(s32 code);
// Whether a channel of the device and virtual function exists.
bool venc_pair_has_chn(u32 device, u32 vf);
int venc_intf_set_mod_param(void *rec, void *priv);
int venc_intf_get_mod_param(void *rec, void *priv);

#endif
