// What the sources of the encoder channel layer share.
#ifndef MEDIA_JELMARK_VENC_INTERNAL_H
#define MEDIA_JELMARK_VENC_INTERNAL_H

#include "jelmark.h"
#include "osal.h"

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

osal_semaphore_t *venc_mod_param_sem_with_vf(u32 device, u32 vf);
// The black-box summary dump with the media common module.
void venc_dfx_register(void);
void venc_dfx_unregister(void);
// Re-labels another module's error code as this module's (0 stays 0).
s32 venc_relabel(s32 code);

#endif
