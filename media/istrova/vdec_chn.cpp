// Decoder channels: the table's set-up, create with its undo chain,
// destroy, start, stop, reset, the attribute, the user channel mode, the
// channel's memory and the channel-id translations.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/string.h>

#include "kaspind_log.h"
#include "kaspind_vf.h"
#include "ulvaris.h"
#include "vdec_internal.h"
#include "vdec_jpeg.h"
#include "vdec_vf.h"

// Takes decoder channels through their life: a slot of g_vdec_chn goes from free to created, to
// destroying and back to free. Commands on a channel are serialised by its vdec_sem, and the image
// and stream spin locks are added around state changes that other paths watch. vdec_create gathers
// the VF slot, memory context, SMMU binding, rings, firmware and post-processing channels in that
// order and unwinds through its labels on failure. Receiving has to be stopped before a destroy is
// accepted. Two things are shared by all channels: the user channel mode with its count, and the
// time of the last firmware wake.
struct vdec_chn_mode {
    u32 mode;
    u32 count;
    osal_spinlock_t lock;
};
static struct vdec_chn_mode g_chn_mode;
static bool g_chn_mode_inited;
// Channel slots taken per (device, VF).
static u32 g_vf_chn_num[VDEC_MAX_DEV][VDEC_VF_NUM];
static u32 g_state_sema_num;  // semaphores of g_state_sema created
static u32 g_chn_inited;      // channel records whose locks exist

#define VDEC_VF_CHN_MAX VDEC_CHN_PER_DEV

// Channel indexes run through all devices in one sequence: with 128 channels per device, index 130
// would be channel 2 of device 1.
static u32 dev_of(u32 idx) { return idx / VDEC_CHN_PER_DEV; }

// ---------------------------------------------------------------- table set-up
static void chn_locks_destroy(struct vdec_chn *c)
{
    osal_sema_destroy(&c->vdec_sem);
    osal_spin_lock_destroy(&c->image_spin_lock);
    osal_spin_lock_destroy(&c->stream_spin_lock);
    osal_spin_lock_destroy(&c->jpegd_tandra_spin_lock);
    osal_wait_destroy(&c->wait_stream);
    osal_wait_destroy(&c->wait_data);
    osal_wait_destroy(&c->wait_pic);
    osal_wait_destroy(&c->wait_stop_working);
    osal_wait_destroy(&c->wait_vgs_finish);
    osal_atomic_destroy(&c->jpegd_send_count);
}

// The values that mean "none": -1 for the firmware channel, which wake_firmware tests for, and all
// ones for the two pools. chn_id is the slot's own index and stays with the slot across channels.
static void chn_set_free(struct vdec_chn *c, u32 i)
{
    c->state = VDEC_CHN_STATE_FREE;
    c->chn_id = i;
    c->vfmw_chn_id = -1;
    c->pic_pool_id = 0xFFFFFFFFu;
    c->pmv_pool_id = 0xFFFFFFFFu;
}

// A failure returns at once without undoing the earlier steps. g_state_sema_num, g_chn_inited and
// g_chn_mode_inited record how far it came, and vdec_all_ctx_de_init destroys exactly what they
// cover.
int vdec_all_ctx_init(void)
{
    g_state_sema_num = 0;
    g_chn_inited = 0;
    for (u32 d = 0; d < VDEC_MAX_DEV; d++)
        for (u32 v = 0; v < VDEC_VF_NUM; v++) {
            int r = osal_sema_init(&g_state_sema[d][v], 1);
            if (r != 0) {
                VDEC_LOG(3, "g_state_sema[%u][%u] init failed! ret = %d", d, v, r);
                return r;
            }
            g_state_sema_num++;
            // The tandra threads' lists exist from load to unload, whether
            // a thread of that VF runs or not.
            vdec_tandra_thread_init_chn_list(d, v);
        }
    memset(g_vdec_mem_use, 0, sizeof(g_vdec_mem_use));
    memset(g_vdec_dfx_info, 0, sizeof(g_vdec_dfx_info));
    memset(g_vf_chn_num, 0, sizeof(g_vf_chn_num));
    memset(g_activate_video_chn_num, 0, sizeof(g_activate_video_chn_num));
    memset(g_activate_jpegd_chn_num, 0, sizeof(g_activate_jpegd_chn_num));
    for (u32 i = 0; i < VdecMaxChnNum; i++) {
        struct vdec_chn *c = &g_vdec_chn[i];
        if (osal_sema_init(&c->vdec_sem, 1) != 0) {
            VDEC_LOG(3, "vdec_chn[%d] vdec_sem init failed! ret = %d", (int)i, -1);
            return -1;
        }
        bool ok = osal_spin_lock_init(&c->image_spin_lock) == 0 && osal_spin_lock_init(&c->stream_spin_lock) == 0 &&
                  osal_spin_lock_init(&c->jpegd_tandra_spin_lock) == 0;
        chn_set_free(c, i);
        ok = ok && osal_wait_init(&c->wait_stream) == 0 && osal_wait_init(&c->wait_data) == 0 &&
             osal_wait_init(&c->wait_pic) == 0 && osal_wait_init(&c->wait_stop_working) == 0 &&
             osal_wait_init(&c->wait_vgs_finish) == 0 && osal_atomic_init(&c->jpegd_send_count) == 0;
        if (!ok) {
            // The record's objects that exist are given back with it.
            VDEC_LOG(3, "vdec_chn[%d] wait_stream init failed! ret = %d", (int)i, -1);
            chn_locks_destroy(c);
            return -1;
        }
        // Counted only when the whole record is set up, so the de-init never meets a half-built
        // one.
        g_chn_inited++;
    }
    if (osal_spin_lock_init(&g_chn_mode.lock) != 0) {
        VDEC_LOG(3, "vdec_chn_mode_spinlock init failed! ret = %d", -1);
        return -1;
    }
    // Mode 1 is only a starting value: while the count is 0, the first channel checked by
    // vdec_check_user_chn_mode replaces it.
    g_chn_mode.mode = 1;
    g_chn_mode.count = 0;
    g_chn_mode_inited = true;
    return 0;
}

void vdec_all_ctx_de_init(void)
{
    for (u32 i = 0; i < g_chn_inited; i++)
        chn_locks_destroy(&g_vdec_chn[i]);
    g_chn_inited = 0;
    // The semaphores were created device by device, VF by VF, so the running number maps back by
    // division: with 16 VFs per device, number 17 is device 1, VF 1. This holds only while the
    // loops of vdec_all_ctx_init keep their nesting.
    for (u32 n = 0; n < g_state_sema_num; n++)
        osal_sema_destroy(&g_state_sema[n / VDEC_VF_NUM][n % VDEC_VF_NUM]);
    g_state_sema_num = 0;
    if (g_chn_mode_inited) {
        osal_spin_lock_destroy(&g_chn_mode.lock);
        g_chn_mode_inited = false;
    }
    g_chn_mode.mode = 1;
    g_chn_mode.count = 0;
}

void vdec_notify_channels(void)
{
    // Bounded by g_chn_inited because a record beyond it has no semaphore to take. The table
    // pointer is tested too, so a call without a table does nothing.
    for (u32 i = 0; g_vdec_chn && i < g_chn_inited && i < VdecMaxChnNum; i++) {
        struct vdec_chn *c = &g_vdec_chn[i];
        // An interrupted take skips this channel and goes on with the others.
        if (osal_down(&c->vdec_sem) != 0)
            continue;
        if (c->state == VDEC_CHN_STATE_CREATED) {
            osal_wakeup(&c->wait_stream);
            osal_wakeup(&c->wait_data);
            osal_wakeup(&c->wait_pic);
        }
        osal_up(&c->vdec_sem);
    }
}

// ---------------------------------------------------------------- helpers
static void both_locks(struct vdec_chn *c, unsigned long *f1, unsigned long *f2)
{
    // The image lock always comes before the stream lock in this pair; taking them the other way
    // round elsewhere could deadlock. The nested form with subclass 1 tells the lock checker that
    // holding both is intended.
    vdec_image_lock(c, f1);
    osal_spin_lock_irqsave_nested(&c->stream_spin_lock, f2, 1);
}
static void both_unlocks(struct vdec_chn *c, unsigned long *f1, unsigned long *f2)
{
    // Released in reverse order, so the flags saved first, by the outer lock, are the ones
    // restored last.
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, f2);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, f1);
}

// Puts this module's id into bits 16 to 27 of another module's error code and keeps the rest:
// 0xA0051234 becomes 0xA0001234 with QM_ID_VDEC in the cleared bits.
static u32 module_code(u32 code) { return (code & 0xF000FFFFu) | (QM_ID_VDEC << 16); }

static u64 sched_clock_now(void)
{
    // The clock belongs to another module and is looked up at each call; without it the time is 0
    // and not an error.
    u64 (*fn)(void) = VDEC_SLOT(QM_ID_SYS, SYS_GET_SCHED_CLOCK, u64 (*)(void));
    return fn ? fn() : 0;
}

static u32 current_tgid(void) { return (u32)osal_get_current_tgid(); }

// The caller's virtual function and one of its channel slots.
static int vdec_query_and_set_vf_id(u32 idx, u32 dev, u32 *vf_out, struct vdec_chn *c, u32 mode)
{
    return vdec_vf_query_and_set(idx, dev, vf_out, c, mode);
}

static void vdec_reset_vf_id(u32 dev, u32 vf) { vdec_vf_reset(dev, vf); }

// ---------------------------------------------------------------- channel memory
int vdec_alloc_stream_buffer(struct vdec_chn *c)
{
    // A second allocation is refused with -1 so that the existing buffer is not lost. stream_cb is
    // the mark that the buffer exists, for the free function as well.
    if (c->stream_cb)
        return -1;
    c->stream_cb = (struct valg_cb *)osal_get_free_pages(0);
    if (!c->stream_cb) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: osal_get_free_pages fail", VDEC_ERR_NOMEM);
        return (int)VDEC_ERR_NOMEM;
    }
    // A video buffer is the requested size plus VDEC_STREAM_EXTRA, rounded up to whole 4096-byte
    // pages: a sum of 5000 gives 8192. JPEG ignores the attribute and uses a fixed size.
    u32 size = c->video_chn ? ((c->attr.stream_buf_size + VDEC_STREAM_EXTRA + 4095u) & ~4095u) : VDEC_JPEG_STREAM_BUF;
    u32 dev = dvpp_calc_get_mem_alloc_required_dev_id(c->mem_dev_id, dev_of(c->chn_id));
    u64 iova = 0;
    void *kva = NULL;
    // A success code without a kernel address counts as a failure too, since the buffer is cleared
    // and used through that address.
    if (media_mem_malloc_(&c->mem_file, "vdec", "stream", size, 2, &iova, &kva, dev, __func__) != 0 || !kva) {
        osal_free_pages((unsigned long)c->stream_cb, 0);
        c->stream_cb = NULL;
        VDEC_CHN_LOG(3, c, "Error 0x%x: malloc stream buffer fail", VDEC_ERR_NOMEM);
        return (int)VDEC_ERR_NOMEM;
    }
    c->stream_buf.iova = iova;
    c->stream_buf.kva = kva;
    c->stream_buf.size = size;
    memset(kva, 0, size);
    valg_cb_init(c->stream_cb, iova, (u64)(uintptr_t)kva, size, 32);
    // The control block fills one page, and the whole page is written back from the cache once it
    // is initialised.
    osal_flush_dcache_area(c->stream_cb, 4096);
    // 4096 stands for the control block's page; vdec_free_stream_buffer subtracts the same sum, so
    // the two have to change together.
    __atomic_fetch_add(&g_vdec_mem_use[c->chn_id], 4096 + size, __ATOMIC_RELAXED);
    // The memory type follows from the address alone: bit 35 set gives 4, clear gives 3.
    c->stream_mem_type = (iova & (1ull << 35)) ? 4 : 3;
    return 0;
}

void vdec_free_stream_buffer(struct vdec_chn *c)
{
    if (!c->stream_cb)
        return;
    // The size is read from the record here and in the next call, so both must come before the
    // record is cleared.
    __atomic_fetch_sub(&g_vdec_mem_use[c->chn_id], 4096 + c->stream_buf.size, __ATOMIC_RELAXED);
    media_mem_free_(&c->mem_file, c->stream_buf.size, c->stream_buf.iova, c->stream_buf.kva, __func__);
    osal_free_pages((unsigned long)c->stream_cb, 0);
    memset(&c->stream_buf, 0, sizeof(c->stream_buf));
    c->stream_cb = NULL;
}

int vdec_alloc_pts_index_buffer(struct vdec_chn *c)
{
    if (c->pts_cb)
        return -1;
    // One allocation holds both parts: the control block in the first VDEC_PTS_CB_LEN bytes and
    // the ring right behind it.
    c->pts_area = (u8 *)osal_get_free_pages(VDEC_PTS_AREA_ORDER);
    if (!c->pts_area) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: osal_get_free_pages fail, order=%d", VDEC_ERR_NOMEM, (int)VDEC_PTS_AREA_ORDER);
        return (int)VDEC_ERR_NOMEM;
    }
    c->pts_cb = (struct valg_cb *)c->pts_area;
    memset(c->pts_area + VDEC_PTS_CB_LEN, 0, VDEC_PTS_RING_LEN);
    valg_cb_init(c->pts_cb, 0, (u64)(uintptr_t)(c->pts_area + VDEC_PTS_CB_LEN), VDEC_PTS_RING_LEN,
                 VDEC_PTS_INDEX_LEN);
    osal_flush_dcache_area(c->pts_cb, VDEC_PTS_CB_LEN);
    __atomic_fetch_add(&g_vdec_mem_use[c->chn_id], VDEC_PTS_MEM_USE, __ATOMIC_RELAXED);
    return 0;
}

void vdec_free_pts_index_buffer(struct vdec_chn *c)
{
    if (!c->pts_cb)
        return;
    // pts_cb points at the start of pts_area, so this single free releases the control block and
    // the ring together, and both pointers have to be cleared.
    osal_free_pages((unsigned long)c->pts_area, VDEC_PTS_AREA_ORDER);
    c->pts_area = NULL;
    c->pts_cb = NULL;
    c->cur_pts_index = NULL;
    __atomic_fetch_sub(&g_vdec_mem_use[c->chn_id], VDEC_PTS_MEM_USE, __ATOMIC_RELAXED);
}

// Both rings empty again, their contents dropped.
void vdec_stream_ring_init(struct vdec_chn *c)
{
    if (c->stream_cb)
        valg_cb_init(c->stream_cb, c->stream_buf.iova, (u64)(uintptr_t)c->stream_buf.kva, (u32)c->stream_buf.size,
                     32);
    if (c->pts_cb)
        valg_cb_init(c->pts_cb, 0, (u64)(uintptr_t)(c->pts_area + VDEC_PTS_CB_LEN), VDEC_PTS_RING_LEN,
                     VDEC_PTS_INDEX_LEN);
    // The current index entry belongs to the contents just dropped, so it is forgotten along with
    // them.
    c->cur_pts_index = NULL;
}

// Rounds up to a multiple of 128: 1 gives 128, 128 stays 128, 129 gives 256, and 0 stays 0.
static u64 round128(u64 v) { return (v + 127) & ~127ull; }

// The firmware reports four sizes. The first, with the stream size added, goes into an ordinary
// segment; the other three share one protected block, each starting on a 128-byte boundary.
// Nothing is stored in the channel until both allocations have succeeded, so a failure leaves
// c->prot.kva null and the free function does nothing.
int vdec_alloc_vfmw_mem(struct vdec_chn *c)
{
    if (c->prot.kva)
        return -1;
    int (*get_size)(u64 *) = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_GET_MEM_SIZE, int (*)(u64 *));
    if (!get_size) {
        VDEC_CHN_LOG(3, c, "check function vfmw_get_mem_size fail");
        return (int)VDEC_ERR_NOT_READY;
    }
    u64 sz[4] = {0, 0, 0, 0};
    int r = get_size(sz);
    if (r != 0) {
        VDEC_CHN_LOG(3, c, "get vfmw mem size fail 0x%x", (u32)r);
        return (int)VDEC_ERR_NOMEM;
    }
    u64 base = sz[0] + (c->video_chn ? (u64)c->attr.stream_buf_size + VDEC_STREAM_EXTRA : 4128u);
    // For sz[1..3] of 100, 200 and 50 the rounded parts are 128, 256 and 128, and the block is
    // 4096 + 512 = 4608 bytes.
    u64 prot_size = 4096 + round128(sz[1]) + round128(sz[2]) + round128(sz[3]);
    u32 dev = dvpp_calc_get_mem_alloc_required_dev_id(c->mem_dev_id, dev_of(c->chn_id));
    u64 piova = 0;
    void *pkva = NULL;
    r = media_protect_mem_malloc_(&c->mem_file, prot_size, &piova, &pkva, dev, __func__);
    if (r != 0 || !pkva) {
        VDEC_CHN_LOG(3, c, "dvpp malloc fail");
        return r != 0 ? r : (int)VDEC_ERR_NOMEM;
    }
    u64 seg_size = base + 4096;
    u64 siova = 0;
    void *skva = NULL;
    r = media_mem_malloc_(&c->mem_file, "vdec", "vfmw_seg", seg_size, 2, &siova, &skva, dev, __func__);
    if (r != 0 || !skva) {
        VDEC_CHN_LOG(3, c, "dvpp malloc vfmw_seg fail");
        // The protected block is not yet in the record, so it has to be given back here by its
        // local address.
        media_protect_mem_free_(&c->mem_file, prot_size, piova, pkva, __func__);
        return r != 0 ? r : (int)VDEC_ERR_NOMEM;
    }
    c->prot = {piova, pkva, prot_size};
    c->seg = {siova, skva, seg_size};
    c->base_size = base;
    // Each entry is an offset and the unrounded size. With sizes 100, 200 and 50 they are {0,
    // 100}, {128, 200} and {384, 50}; the offsets must use the same rounding as prot_size.
    c->sub[0] = {0, (u32)sz[1]};
    c->sub[1] = {(u32)round128(sz[1]), (u32)sz[2]};
    c->sub[2] = {(u32)(round128(sz[1]) + round128(sz[2])), (u32)sz[3]};
    __atomic_fetch_add(&g_vdec_mem_use[c->chn_id], prot_size + seg_size, __ATOMIC_RELAXED);
    return 0;
}

void vdec_free_vfwm_mem(struct vdec_chn *c)
{
    if (!c->prot.kva)
        return;
    // The sizes come from the records that are cleared further down, so the accounting goes first.
    __atomic_fetch_sub(&g_vdec_mem_use[c->chn_id], c->prot.size + c->seg.size, __ATOMIC_RELAXED);
    media_protect_mem_free_(&c->mem_file, c->prot.size, c->prot.iova, c->prot.kva, __func__);
    media_mem_free_(&c->mem_file, c->seg.size, c->seg.iova, c->seg.kva, __func__);
    memset(&c->prot, 0, sizeof(c->prot));
    memset(&c->seg, 0, sizeof(c->seg));
    c->base_size = 0;
    memset(c->sub, 0, sizeof(c->sub));
}

// ---------------------------------------------------------------- post-processing channel
typedef int (*vpc_create_fn)(u32 chn, u32 mode, u32 usr_dev);
typedef int (*vpc_destroy_fn)(u32 chn);

// The undo flag only selects the log text. vpc_created is cleared on success alone, so after a
// failure the channel still counts as having a post-processing channel and a repeated destroy
// tries again.
static int vpc_destroy(struct vdec_chn *c, bool undo)
{
    vpc_destroy_fn fn = VDEC_SLOT(QM_ID_VPC, 2, vpc_destroy_fn);
    if (!fn) {
        if (undo)
            VDEC_CHN_LOG(3, c, "check vpc_destroy_chnl function is null! ");
        else
            VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d check function vpc_destroy_chnl fail",
                     VDEC_ERR_NOT_READY, c->pid, (int)c->usr_chn_id, (int)dev_of(c->chn_id),
                     (int)(c->chn_id % VDEC_CHN_PER_DEV));
        return (int)VDEC_ERR_NOT_READY;
    }
    int r = fn(c->chn_id);
    if (r != 0) {
        VDEC_CHN_LOG(3, c, "vpc chn %d destroy fail! ", (int)(c->chn_id % VDEC_CHN_PER_DEV));
        return r;
    }
    c->vpc_created = 0;
    return 0;
}

// ---------------------------------------------------------------- dfx
static void dfx_fill(struct vdec_chn *c)
{
    u8 *d = g_vdec_dfx_info[c->chn_id];
    // The seven words fill bytes 0 to 27: device, user channel, VF, pid, a constant 1, the video
    // flag and the type. The firmware channel goes separately to byte 40, and the bytes between
    // are left alone.
    u32 w[7] = {dev_of(c->chn_id), c->usr_chn_id, c->vf_id, c->pid, 1, c->video_chn, c->attr.type};
    memcpy(d, w, sizeof(w));
    memcpy(d + 40, &c->vfmw_chn_id, 4);
}

static void dfx_clear(struct vdec_chn *c)
{
    u8 *d = g_vdec_dfx_info[c->chn_id];
    // Clears the first five words, among them the 1 that dfx_fill writes, and then sets the video
    // flag at byte 20 to 1. The type and the firmware channel keep the last channel's values.
    memset(d, 0, 20);
    u32 one = 1;
    memcpy(d + 20, &one, 4);
}

// ---------------------------------------------------------------- create
static bool module_ready(u32 id) { return cmpi_get_module_func_by_id(id) != NULL; }

// Tells in advance whether the modules a codec depends on are loaded, before any resource is
// taken. Video without its firmware is "not ready", while JPEG without its decoder module is "not
// supported".
static int check_modules(const struct vdec_chn_attr *attr)
{
    u32 type = attr->type;
    if (type == PT_H264 || type == PT_H265) {
        if (!module_ready(QM_ID_VFMW)) {
            VDEC_LOG(3, "Error 0x%x: the module(%d) not ready!", VDEC_ERR_NOT_READY, QM_ID_VFMW);
            return (int)VDEC_ERR_NOT_READY;
        }
        // The value 0 is the one that turns post-processing on, here and in the create, reset and
        // destroy; read as a plain flag the name suggests the opposite.
        if (g_vdec_using_vpc == 0) {
            static const u32 ids[] = {QM_ID_VPC, QM_ID_VPC_HW};
            for (u32 id : ids)
                if (!module_ready(id)) {
                    VDEC_LOG(3, "Error 0x%x: the module(%d) not ready!", VDEC_ERR_NOT_READY, (int)id);
                    return (int)VDEC_ERR_NOT_READY;
                }
        }
        return 0;
    }
    if (type == PT_JPEG) {
        if (!module_ready(QM_ID_JPEGD)) {
            VDEC_LOG(3, "Error 0x%x: the module(%d) is no support!", VDEC_ERR_NOT_SUPPORT, QM_ID_JPEGD);
            return (int)VDEC_ERR_NOT_SUPPORT;
        }
        return 0;
    }
    VDEC_LOG(3, "Error 0x%x: the payload type(%d) not support! only support PT_H264, PT_H265, PT_JPEG",
             VDEC_ERR_NOT_SUPPORT, (int)type);
    return (int)VDEC_ERR_NOT_SUPPORT;
}

// U1 and U0 of the create's undo chain: the IOMMU mappings and the SMMU
// binding, then the rings, the memory context and the VF slot. The
// failure's own code stays the create's result; an unbind failure is
// logged.
static void undo_from_u1(struct vdec_chn *c)
{
    // The mappings made through the memory context are released while the SMMU binding still
    // exists, then the binding goes.
    media_protect_mem_release_iova(&c->mem_file);
    u32 (*unbind)(struct dvpp_smmu_bind_info *, struct dvpp_kiova *) =
        VDEC_SLOT(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_UNBIND, u32 (*)(struct dvpp_smmu_bind_info *, struct dvpp_kiova *));
    if (unbind) {
        u32 r = unbind(&c->smmu_rec, NULL);
        if (r != 0)
            VDEC_CHN_LOG(3, c, "smmu unbind err! ret:%d", (int)module_code(r));
    }
}

static void undo_from_u0(struct vdec_chn *c)
{
    // A failure here is only logged, because the create has to go on and give back the context and
    // the VF slot.
    if (vdec_free(c) != 0)
        VDEC_CHN_LOG(3, c, "vdec_free fail! ");
    media_mem_file_uninit(&c->mem_file);
    // The reset needs the old vf_id, so the field is cleared after it.
    vdec_reset_vf_id(dev_of(c->chn_id), c->vf_id);
    c->vf_id = 0;
}

// Clears what the slot's previous channel left and loads the new attributes and defaults. The
// order matters in places: the defaults are derived from c->attr, and frame_size is filled before
// vdec_chn_update_frame_size works on it. The state is not touched, so the channel stays free for
// others until the end of vdec_create.
static void init_record(struct vdec_chn *c, const struct vdec_create_rec *rec, u32 dec_ip)
{
    c->attr = rec->attr;
    c->dec_ip = dec_ip;
    memset(&c->stat, 0, sizeof(c->stat));
    memset(&c->stream_buf, 0, sizeof(c->stream_buf));
    memset(c->ref_vb, 0, sizeof(c->ref_vb));
    vdec_buf_init(&c->bufs, sizeof(struct vdec_frame_node));
    memset(&c->smmu_rec, 0, sizeof(c->smmu_rec));
    c->create_time = sched_clock_now();
    c->recv_started = 0;
    c->vfmw_started = 0;
    c->mode_counted = 0;
    c->send_timer_on = 0;
    c->send_timer_armed = 0;
    c->tandra_mode = 0;
    c->user_data = 0;
    c->stream_full = 0;
    c->complete_pending = 0;
    c->eos_pending = 0;
    c->stall_left = c->stall_recv = c->stall_decoded = 0;
    c->last_event_eos = 0;
    c->first_send = 1;
    c->last_milli_sec = 0;
    __atomic_store_n(&c->sec_send_len, 0ull, __ATOMIC_RELAXED);
    __atomic_store_n(&c->sec_send_cnt, 0u, __ATOMIC_RELAXED);
    c->prec_mode = 0;
    c->get_blocked = 0;
    c->vgs_submitting = 0;
    c->vpc_frame_cnt = 0;
    c->vpc_rate_now = 0;
    c->cur_pts_index = NULL;
    c->display_mode = 1;
    c->vfmw_chn_id = -1;
    c->video_chn = rec->attr.type != PT_JPEG ? 1 : 0;
    c->pic_pool_id = 0xFFFFFFFFu;
    c->pmv_pool_id = 0xFFFFFFFFu;
    c->pic_blk_cnt = c->pmv_blk_cnt = 0;
    c->pic_blk_size = c->pmv_blk_size = 0;
    c->frame_avalible = 0;
    c->vdec_mem_flag = 0;
    memset(&c->alloc_vb, 0, sizeof(c->alloc_vb));
    c->out_cnt = c->sec_out_cnt = 0;
    memset(&c->frame_size, 0, sizeof(c->frame_size));
    c->frame_size.type = rec->attr.type;
    c->frame_size.width = rec->attr.pic_width;
    c->frame_size.height = rec->attr.pic_height;
    c->frame_size.format = 2;
    vdec_chn_update_frame_size(c);
    c->vpc_created = 0;
    // Anything but 1 in g_vdec_using_vpc gives the compressed output defaults.
    vdec_drv_gen_default_param(&c->attr, &c->chn_param, g_vdec_using_vpc != 1);
    vdec_default_prtcl_param(c->attr.type, &c->prtcl_param);
    c->pid = current_tgid();
    c->interface_mode = rec->interface_mode;
    // Not reset with the rest: it counts the creates of this slot over all its channels.
    c->create_times++;
}

// The firmware side of a new video channel: init, memory, channel. A
// failure gives back what this step took.
static int create_vfmw(struct vdec_chn *c)
{
    if (!vdec_slot(QM_ID_VFMW, VFMW_SLOT_INIT)) {
        VDEC_CHN_LOG(3, c, "vfmw module is not ready!");
        return (int)VDEC_ERR_NOT_READY;
    }
    int r = vdec_vfmw_init(c);
    if (r != 0)
        return r;
    // Fetched after the init has succeeded, for the two failure paths below; they skip the exit if
    // the module does not offer it.
    int (*fw_exit)(int) = VDEC_SLOT(QM_ID_VFMW, VFMW_SLOT_EXIT, int (*)(int));
    r = vdec_alloc_vfmw_mem(c);
    if (r != 0) {
        VDEC_CHN_LOG(3, c, "alloc firmware dev memory fail");
        if (fw_exit)
            fw_exit(0);
        c->vfmw_chn_id = -1;
        return r;
    }
    // The firmware channel is created in the memory just allocated. If that fails, memory and
    // firmware init are taken back here, which is why the caller jumps to u1 and not to the label
    // that destroys a firmware channel.
    r = vdec_local_create_vfmw(c);
    if (r != 0) {
        VDEC_CHN_LOG(3, c, "vdec create vfmw fail, deployment_mode=%d!", (int)c->deployment_mode);
        vdec_free_vfwm_mem(c);
        if (fw_exit)
            fw_exit(0);
        c->vfmw_chn_id = -1;
        return r;
    }
    return 0;
}

// On success the channel is created but does not receive yet; that takes vdec_start_recv_stream.
// The index, modules and capabilities are checked before the semaphore is taken. After that every
// failure gives back what was taken, leaves the slot free and releases the semaphore. Steps that
// have no label of their own are undone at the place of the failure.
int vdec_create(u32 idx, const struct vdec_create_rec *rec)
{
    if (!rec) {
        VDEC_LOG(3, "Error 0x%x: null ptr ", VDEC_ERR_NULL_PTR);
        return (int)VDEC_ERR_NULL_PTR;
    }
    int r = vdec_check_chn_index((s32)idx);
    if (r != 0)
        return r;
    VDEC_LOG(6, "start vdec_create");
    r = check_modules(&rec->attr);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    u32 dec_ip = vdec_drv_get_dec_ip((s32)idx, rec->attr.type);
    r = vdec_drv_check_vdec_caps(c, &rec->attr, dec_ip, &g_vdec_mod_param);
    if (r != 0) {
        if (log_suppression_get_need_print(QM_ID_VDEC, idx, 0, 0, 5))
            VDEC_LOG(3, "check_vdec_caps fail!");
        return r;
    }
    if (osal_down(&c->vdec_sem) != 0) {
        VDEC_LOG(3, "semaphore down fail!");
        return VDEC_ERR_RESTART;
    }
    // A slot in the destroying state is refused as well, so a channel whose destroy failed part
    // way must be destroyed again before its slot can be reused.
    if (c->state != VDEC_CHN_STATE_FREE) {
        osal_up(&c->vdec_sem);
        return (int)VDEC_ERR_EXIST;
    }
    // The owner's ids are stored before the VF lookup, which is handed the record, and before the
    // first log lines that name the channel.
    c->usr_chn_id = rec->usr_chn_id;
    c->usr_dev_id = rec->usr_dev_id;
    c->pid = current_tgid();
    u32 dev = dev_of(idx);
    u32 vf = 0;
    r = vdec_query_and_set_vf_id(idx, dev, &vf, c, rec->interface_mode);
    if (r != 0) {
        osal_up(&c->vdec_sem);
        // The restart code must reach the caller unchanged; module_code would overwrite part of it
        // and it would no longer be recognised.
        return r == VDEC_ERR_RESTART ? r : (int)module_code((u32)r);
    }
    c->vf_id = vf;
    // This failure comes before the undo labels apply, so the VF slot is returned by hand.
    if (media_mem_file_init(&c->mem_file, current_tgid(), idx, QM_ID_VDEC) != 0) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: init mem file fail", VDEC_ERR_NOMEM);
        vdec_reset_vf_id(dev, vf);
        c->vf_id = 0;
        osal_up(&c->vdec_sem);
        return (int)VDEC_ERR_NOMEM;
    }
    init_record(c, rec, dec_ip);
    c->vf_id = vf;
    u32 (*bind)(struct dvpp_smmu_bind_info *, u32, struct dvpp_kiova *) = VDEC_SLOT(
        QM_ID_DVPP_COMM, DVPP_COMM_SMMU_BIND, u32 (*)(struct dvpp_smmu_bind_info *, u32, struct dvpp_kiova *));
    if (!bind) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: check function dvpp_comm_smmu_bind fail", VDEC_ERR_SYS);
        r = (int)VDEC_ERR_SYS;
        // No binding was made, so the undo starts at u0 and skips the unbind.
        goto u0;
    }
    {
        u32 br = bind(&c->smmu_rec, dev, NULL);
        if (br != 0) {
            VDEC_CHN_LOG(3, c, "bind smmu fail");
            r = (int)module_code(br);
            goto u0;
        }
    }
    r = vdec_alloc_stream_buffer(c);
    if (r == 0) {
        r = vdec_alloc_pts_index_buffer(c);
        // The two rings exist together or not at all: if the index ring fails, the stream buffer
        // just allocated goes too.
        if (r != 0)
            vdec_free_stream_buffer(c);
    }
    if (r != 0) {
        if (log_suppression_get_need_print(QM_ID_VDEC, idx, 1, 0, 5))
            VDEC_CHN_LOG(3, c, "vdec_alloc_buffer err!");
        goto u1;
    }
    if (c->video_chn) {
        r = create_vfmw(c);
        if (r != 0) {
            if (log_suppression_get_need_print(QM_ID_VDEC, idx, 3, 0, 5))
                VDEC_CHN_LOG(3, c, "vdec_create_vfmw err!");
            goto u1;
        }
    }
    // A JPEG channel registers with the channel scheduler with the JPEG
    // decoding; a video channel needs no registration.
    if (c->video_chn && g_vdec_using_vpc == 0) {
        vpc_create_fn vpc_create = VDEC_SLOT(QM_ID_VPC, 0, vpc_create_fn);
        if (!vpc_create) {
            VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d check function vpc_create_chnl fail!",
                     VDEC_ERR_SYS, c->pid, (int)c->usr_chn_id, (int)dev, (int)(idx % VDEC_CHN_PER_DEV));
            r = (int)VDEC_ERR_SYS;
            goto u2b;
        }
        r = vpc_create(idx, rec->interface_mode, c->usr_dev_id);
        if (r != 0) {
            VDEC_CHN_LOG(3, c, "vpc create chnl err!");
            goto u2b;
        }
        // Set only after a successful create; the undo at u4 and destroy_tail both rely on it to
        // know whether there is something to destroy.
        c->vpc_created = 1;
    }
    if (init_vdec_out_buffer(idx) != 0) {
        if (log_suppression_get_need_print(QM_ID_VDEC, idx, 4, 0, 5))
            VDEC_CHN_LOG(3, c, "vdec out buffer init err!");
        r = (int)VDEC_ERR_NOMEM;
        // From here on the post-processing channel may exist, so failures enter at u4.
        goto u4;
    }
    r = vdec_frame_nodes_create(c);
    if (r != 0) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: vdec_buf_alloc_free_node fail", (u32)r);
        // No label covers the output buffer, so each failure after its init has to release it
        // before jumping.
        deinit_vdec_out_buffer(idx);
        goto u4;
    }
    r = vdec_jpegd_chn_create(c);
    if (r != 0) {
        deinit_vdec_out_buffer(idx);
        goto u4;
    }
    // The channel is not yet visible as created, so an interrupted wait can still unwind
    // everything. The result is then VDEC_ERR_SYS and not the restart code.
    if (osal_down(&g_state_sema[dev][c->vf_id]) != 0) {
        r = (int)VDEC_ERR_SYS;
        vdec_jpegd_chn_stop(c, true);
        deinit_vdec_out_buffer(idx);
        goto u4;
    }
    // The counts change under the VF's state semaphore; the VF's threads
    // read them without it, so every access is atomic.
    if (c->video_chn) {
        __atomic_fetch_add(&g_activate_video_chn_num[dev * VDEC_VF_NUM + c->vf_id], 1, __ATOMIC_RELAXED);
        // The tandra thread's list takes the channel's number within the device together with its
        // global index.
        vdec_tandra_thread_add_chn(dev, c->vf_id, idx % VDEC_CHN_PER_DEV, idx);
    } else {
        __atomic_fetch_add(&g_activate_jpegd_chn_num[dev * VDEC_VF_NUM + c->vf_id], 1, __ATOMIC_RELAXED);
    }
    osal_up(&g_state_sema[dev][c->vf_id]);
    {
        unsigned long f1, f2;
        // Whoever holds either lock sees the state, the unique id and the reset send count change
        // as one step.
        both_locks(c, &f1, &f2);
        // Tells this channel apart from earlier ones in the same slot, whose index is the same.
        c->unique_id++;
        __atomic_store_n(&c->state, VDEC_CHN_STATE_CREATED, __ATOMIC_RELEASE);
        osal_atomic_set(&c->jpegd_send_count, 0);
        dfx_fill(c);
        both_unlocks(c, &f1, &f2);
    }
    // Runs only once the state says created and the spin locks are released.
    vdec_jpegd_chn_start(c);
    dvpp_latency_init(QM_ID_VDEC, idx, 4);
    dvpp_dot_init(QM_ID_VDEC, idx, 6);
    VDEC_CHN_LOG(6, c, "create end, kernel_mem:%lu", (unsigned long)c->mem_file.total);
    osal_up(&c->vdec_sem);
    return 0;

u4:
    // The labels fall through from the latest step to the earliest. A failed vpc_create, for
    // example, enters at u2b and passes through u1 and u0, undoing the firmware channel, the
    // binding, the memory and the VF slot. The original error stays in r all the way.
    if (c->vpc_created)
        (void)vpc_destroy(c, true);
u2b:
    // The scheduler registration of a JPEG channel is undone with it.
    if (c->video_chn) {
        int fr = vdec_destroy_vfmw((s32)idx, c);
        if (fr != 0)
            VDEC_CHN_LOG(3, c, "destroy vfmw err! vfwm_ret:%d", fr);
    }
u1:
    undo_from_u1(c);
u0:
    undo_from_u0(c);
    // The slot becomes free before the semaphore is released, so a create waiting for it finds it
    // usable.
    c->state = VDEC_CHN_STATE_FREE;
    osal_up(&c->vdec_sem);
    return r;
}

// ---------------------------------------------------------------- destroy
static int wait_idle_cond(const void *p)
{
    const struct vdec_chn *c = (const struct vdec_chn *)p;
    return c->get_blocked == 0 && c->vgs_submitting == 0;
}

// The part of a destroy that can be repeated. If it returns early the state remains destroying,
// and the next vdec_destroy comes straight here. The caller holds vdec_sem throughout.
static int destroy_tail(struct vdec_chn *c)
{
    int r;
    // vpc_created is cleared by a successful destroy, so a repeated call skips this step and goes
    // on with the one that failed.
    if (c->video_chn && g_vdec_using_vpc == 0 && c->vpc_created) {
        r = vpc_destroy(c, false);
        if (r != 0)
            return r;
    }
    r = vdec_free(c);
    if (r != 0) {
        VDEC_CHN_LOG(3, c, "vdec_free fail for 0x%x! ", (u32)r);
        return r;
    }
    // Its handler names the record, which the next channel reuses.
    vdec_mpi_destroy_timer(c);
    // A firmware channel that could not be destroyed still leaves its
    // memory to the channel: it goes with the channel.
    vdec_free_vfwm_mem(c);
    {
        unsigned long f1, f2;
        both_locks(c, &f1, &f2);
        // The slot reads as free although the binding, context and VF slot are still to be
        // returned. A new create cannot use it yet, as it has to take vdec_sem before it looks at
        // the state.
        c->state = VDEC_CHN_STATE_FREE;
        dfx_clear(c);
        both_unlocks(c, &f1, &f2);
    }
    deinit_vdec_out_buffer(c->chn_id);
    u32 dev = dev_of(c->chn_id);
    // Taken without interruption: skipping it would leave the channel
    // counted with its binding, memory context and VF slot.
    osal_down_uninterruptible(&g_state_sema[dev][c->vf_id]);
    u32 *cnt = c->video_chn ? &g_activate_video_chn_num[dev * VDEC_VF_NUM + c->vf_id]
                            : &g_activate_jpegd_chn_num[dev * VDEC_VF_NUM + c->vf_id];
    // Read by the VF's threads without the semaphore (see vdec_create).
    u32 n = __atomic_load_n(cnt, __ATOMIC_RELAXED);
    // A separate load and store is enough because the count is changed under the state semaphore
    // held here; the test keeps it from going below 0.
    if (n)
        __atomic_store_n(cnt, n - 1, __ATOMIC_RELAXED);
    if (c->video_chn)
        vdec_tandra_thread_del_chn(dev, c->vf_id, c->chn_id % VDEC_CHN_PER_DEV);
    osal_up(&g_state_sema[dev][c->vf_id]);
    u32 (*unbind)(struct dvpp_smmu_bind_info *, struct dvpp_kiova *) =
        VDEC_SLOT(QM_ID_DVPP_COMM, DVPP_COMM_SMMU_UNBIND, u32 (*)(struct dvpp_smmu_bind_info *, struct dvpp_kiova *));
    if (unbind) {
        u32 ur = unbind(&c->smmu_rec, NULL);
        if (ur != 0)
            VDEC_CHN_LOG(3, c, "smmu unbind err! ret:%d", (int)ur);
    }
    VDEC_CHN_LOG(5, c, "left kernel mem %llu.", (unsigned long long)c->mem_file.total);
    // Comes after the log line above, which still reads the total from this context.
    media_mem_file_uninit(&c->mem_file);
    vdec_reset_vf_id(dev, c->vf_id);
    VDEC_CHN_LOG(6, c, "vf_id %d destroy chan success", (int)c->vf_id);
    // Cleared last, since the slot reset and the log line need the old value.
    c->vf_id = 0;
    dvpp_dot_exit(QM_ID_VDEC, c->chn_id);
    dvpp_latency_exit(QM_ID_VDEC, c->chn_id);
    // Gives up the channel's share in the user channel mode; when the last counted channel goes,
    // the next one may choose another mode.
    vdec_sub_used_usr_chn_num((s32)c->chn_id);
    return 0;
}

// The release of a file cannot be retried: a killed process's files are
// released with its SIGKILL still pending, and an interrupted take there
// would leave the channel behind with nobody left to destroy it. So the
// release path takes the channel's semaphore whatever signals are pending;
// commands keep the interruptible take and return VDEC_ERR_RESTART.
static int chn_down(struct vdec_chn *c, bool from_release)
{
    if (!from_release)
        return osal_down(&c->vdec_sem);
    osal_down_uninterruptible(&c->vdec_sem);
    return 0;
}

// A first call on a created channel marks it destroying, stops its decoding and wakes its waiters;
// a call that finds it destroying goes directly to destroy_tail. from_release comes from the
// closing of the channel's file, drops the owner test and makes the semaphore take
// uninterruptible.
int vdec_destroy(s32 idx, bool from_release)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (chn_down(c, from_release) != 0) {
        VDEC_LOG(3, "semaphore down fail!");
        return VDEC_ERR_RESTART;
    }
    // Only the creator destroys by command; the release of the file
    // destroys the file's own channel whoever releases it.
    if (!from_release && c->pid != current_tgid() &&
        (c->state == VDEC_CHN_STATE_CREATED || c->state == VDEC_CHN_STATE_DESTROYING)) {
        VDEC_CHN_LOG(3, c, "Error 0x%x: is inconsistent with current pid:%d", VDEC_ERR_NOT_PERM,
                     (int)current_tgid());
        osal_up(&c->vdec_sem);
        return (int)VDEC_ERR_NOT_PERM;
    }
    // Counted for each call that gets this far, also for one that finds no channel.
    c->destroy_times++;
    if (c->state != VDEC_CHN_STATE_DESTROYING) {
        if (c->state != VDEC_CHN_STATE_CREATED) {
            osal_up(&c->vdec_sem);
            return (int)VDEC_ERR_UNEXIST;
        }
        // Receiving has to be ended by vdec_stop_recv_stream first, on the release path as well.
        if (c->recv_started) {
            VDEC_CHN_LOG(3, c, "Error 0x%x: has not stopped yet", VDEC_ERR_NOT_PERM);
            osal_up(&c->vdec_sem);
            return (int)VDEC_ERR_NOT_PERM;
        }
        {
            unsigned long f1, f2;
            both_locks(c, &f1, &f2);
            // The state changes before the waiters are woken below, so that they find the channel
            // going away when they look again.
            __atomic_store_n(&c->state, VDEC_CHN_STATE_DESTROYING, __ATOMIC_RELEASE);
            both_unlocks(c, &f1, &f2);
        }
        int fr = vdec_destroy_vfmw(idx, c);
        // Logged and not returned: the teardown continues, and destroy_tail frees the firmware
        // memory.
        if (fr != 0)
            VDEC_CHN_LOG(3, c, "destroy vfmw err!");
        // A JPEG channel's pictures in flight end, and what they hold goes.
        vdec_jpegd_chn_stop(c, true);
        media_protect_mem_release_iova(&c->mem_file);
        osal_wakeup(&c->wait_stream);
        osal_wakeup(&c->wait_data);
        osal_wakeup(&c->wait_pic);
        // Waits for getters and VGS submissions to leave the record, up to the limit of 20000.
        // When the time runs out it is only logged and the teardown proceeds.
        int w = osal_wait_timeout_uninterruptible(&c->wait_stop_working, wait_idle_cond, c, 20000);
        if (w <= 0)
            VDEC_CHN_LOG(3, c, "wait stop_working_callback error, ret %d.", w);
    }
    r = destroy_tail(c);
    osal_up(&c->vdec_sem);
    return r;
}

// Test hook: takes (hold) or gives back (!hold) channel `idx`'s semaphore,
// as the JPEG scheduler's thread or a proc reader holds it for a moment.
// 0, or -1 without such a channel.
int istrova_test_hold_chn(u32 idx, bool hold)
{
    if (!g_vdec_chn || idx >= VdecMaxChnNum)
        return -1;
    if (hold)
        osal_down_uninterruptible(&g_vdec_chn[idx].vdec_sem);
    else
        osal_up(&g_vdec_chn[idx].vdec_sem);
    return 0;
}
EXPORT_SYMBOL(istrova_test_hold_chn);

// ---------------------------------------------------------------- start, stop, reset
int vdec_chn_lock(s32 idx, struct vdec_chn **out, bool log_sem, bool need_created)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (osal_down(&c->vdec_sem) != 0) {
        if (log_sem)
            VDEC_LOG(3, "semaphore down fail!");
        return VDEC_ERR_RESTART;
    }
    if (need_created && c->state != VDEC_CHN_STATE_CREATED) {
        osal_up(&c->vdec_sem);
        return (int)VDEC_ERR_UNEXIST;
    }
    *out = c;
    return 0;
}

int vdec_start_recv_stream(s32 idx, u32 unused)
{
    (void)unused;
    VDEC_LOG(6, "trying to start chn %d ", idx % (int)VDEC_CHN_PER_DEV);
    struct vdec_chn *c;
    int r = vdec_chn_lock(idx, &c, false, true);
    if (r != 0)
        return r;
    // The firmware is started only once: a stop does not clear vfmw_started, so a later start only
    // sets recv_started again. vdec_set_attr clears the flag, after which the command is sent
    // anew.
    if (c->video_chn && !c->vfmw_started) {
        int fw = 0;
        r = vdec_vfmw_control(c, VFMW_CID_START_CHAN, NULL, &fw);
        if (r != 0) {
            osal_up(&c->vdec_sem);
            return r;
        }
        // There are two results to test: r tells whether the command could be carried out, fw is
        // the firmware's own answer to it.
        if (fw != 0) {
            VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d cann't start channel %d !", VDEC_ERR_NOT_SUPPORT,
                     c->pid, (int)c->usr_chn_id, (int)dev_of(c->chn_id), (int)(c->chn_id % VDEC_CHN_PER_DEV));
            osal_up(&c->vdec_sem);
            return (int)VDEC_ERR_NOT_SUPPORT;
        }
        c->vfmw_started = 1;
    }
    c->recv_started = 1;
    osal_up(&c->vdec_sem);
    VDEC_CHN_LOG(6, c, "started");
    return 0;
}

// Only closes the intake: recv_started goes to 0 and no command is sent to the firmware. Stopping
// a channel that is already stopped succeeds.
int vdec_stop_recv_stream(s32 idx, bool from_release)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (chn_down(c, from_release) != 0)
        return VDEC_ERR_RESTART;
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_up(&c->vdec_sem);
        return (int)VDEC_ERR_UNEXIST;
    }
    VDEC_CHN_LOG(6, c, "trying to stop chn %d.", idx % (int)VDEC_CHN_PER_DEV);
    c->recv_started = 0;
    osal_up(&c->vdec_sem);
    // Wakes senders waiting for room, so that they see the cleared recv_started and do not sleep
    // on. The semaphore is released first, so a woken sender can take it.
    osal_wakeup(&c->wait_stream);
    VDEC_CHN_LOG(6, c, "stoped");
    return 0;
}

int vdec_reset(s32 idx, u32 unused)
{
    (void)unused;
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (osal_down(&c->vdec_sem) != 0)
        return VDEC_ERR_RESTART;
    // Counts attempts, including those on a slot without a created channel.
    c->reset_times++;
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_up(&c->vdec_sem);
        return (int)VDEC_ERR_UNEXIST;
    }
    // Only a JPEG channel that is not receiving has its decoding halted around the reset. The
    // answer is kept in a variable so that the stop and the start below stay paired.
    bool jpeg_stopped = !c->video_chn && !c->recv_started;
    if (jpeg_stopped)
        vdec_jpegd_chn_stop(c, false);
    r = vdec_reset_process(idx, c);
    // Runs after a failed reset too, otherwise the JPEG channel would stay halted.
    if (jpeg_stopped)
        vdec_jpegd_chn_start(c);
    if (r != 0)
        VDEC_CHN_LOG(3, c, "vdec reset chn %d fail!", idx % (int)VDEC_CHN_PER_DEV);
    // The post-processing's colour conversion goes back to its default
    // only after a reset that succeeded: a failed reset keeps its code.
    else if (c->video_chn && g_vdec_using_vpc == 0)
        r = set_vpc_default_csc_param(idx);
    osal_up(&c->vdec_sem);
    return r;
}

// ---------------------------------------------------------------- attribute
static int attr_static_checks(struct vdec_chn *c, const struct vdec_chn_attr *n)
{
    const struct vdec_chn_attr *o = &c->attr;
    bool old_video = o->type == PT_H264 || o->type == PT_H265;
    bool new_video = n->type == PT_H264 || n->type == PT_H265;
    // Video and JPEG channels hold different resources from their creation on, so a change between
    // the two groups is refused.
    if (old_video != new_video) {
        VDEC_CHN_LOG(3, c, "type %d can't be changed to %d!", (int)o->type, (int)n->type);
        return (int)VDEC_ERR_NOT_PERM;
    }
    if (new_video) {
        if (n->temporal_mvp_enable != o->temporal_mvp_enable) {
            VDEC_CHN_LOG(3, c, "temporal_mvp_enable %d can't be changed to %d!", (int)o->temporal_mvp_enable,
                         (int)n->temporal_mvp_enable);
            return (int)VDEC_ERR_NOT_PERM;
        }
        // The size is compared only where it is used, with vb_source 2 and motion vectors enabled;
        // otherwise a different value passes and is stored.
        if (g_vdec_mod_param.vb_source == 2 && n->temporal_mvp_enable && n->tmv_buf_size != o->tmv_buf_size) {
            VDEC_CHN_LOG(3, c, "tmv_buf_size %d can't be changed to %d!", (int)o->tmv_buf_size, (int)n->tmv_buf_size);
            return (int)VDEC_ERR_NOT_PERM;
        }
    }
    if (n->pic_width != o->pic_width || n->pic_height != o->pic_height) {
        VDEC_CHN_LOG(3, c, "%dx%d can't be changed to %dx%d!", (int)o->pic_width, (int)o->pic_height,
                     (int)n->pic_width, (int)n->pic_height);
        return (int)VDEC_ERR_NOT_PERM;
    }
    if (n->stream_buf_size != o->stream_buf_size) {
        VDEC_CHN_LOG(3, c, "stream_buf_size %d can't be changed to %d!", (int)o->stream_buf_size,
                     (int)n->stream_buf_size);
        return (int)VDEC_ERR_NOT_PERM;
    }
    // The frame buffer count and size are fixed only with vb_source 2; in other settings they may
    // differ.
    if (g_vdec_mod_param.vb_source == 2) {
        if (n->frame_buf_cnt != o->frame_buf_cnt) {
            VDEC_CHN_LOG(3, c, "frame_buf_cnt %d can't be changed to %d!", (int)o->frame_buf_cnt,
                         (int)n->frame_buf_cnt);
            return (int)VDEC_ERR_NOT_PERM;
        }
        if (n->frame_buf_size != o->frame_buf_size) {
            VDEC_CHN_LOG(3, c, "frame_buf_size %d can't be changed to %d!", (int)o->frame_buf_size,
                         (int)n->frame_buf_size);
            return (int)VDEC_ERR_NOT_PERM;
        }
    }
    return 0;
}

int vdec_set_attr(s32 idx, const struct vdec_chn_attr *attr)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    if (!attr)
        return (int)VDEC_ERR_NULL_PTR;
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (osal_down(&c->vdec_sem) != 0)
        return VDEC_ERR_RESTART;
    if (c->state != VDEC_CHN_STATE_CREATED) {
        VDEC_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d not exist!", VDEC_ERR_UNEXIST, c->pid,
                 (int)c->usr_chn_id, idx / (int)VDEC_CHN_PER_DEV, idx % (int)VDEC_CHN_PER_DEV);
        osal_up(&c->vdec_sem);
        return (int)VDEC_ERR_UNEXIST;
    }
    // An attribute identical byte for byte returns 0 without a reset, so the pictures and stream
    // data in the channel survive a repeated call.
    if (memcmp(attr, &c->attr, sizeof(*attr)) == 0) {
        osal_up(&c->vdec_sem);
        return 0;
    }
    r = vdec_drv_check_vdec_caps(c, attr, c->dec_ip, &g_vdec_mod_param);
    if (r == 0)
        r = attr_static_checks(c, attr);
    // The reset comes after both checks, so a refused attribute leaves the running channel
    // untouched, and before the new attribute is stored.
    if (r == 0)
        r = vdec_reset_process(idx, c);
    if (r == 0) {
        // Compared before the assignment below overwrites the old type.
        bool type_changed = attr->type != c->attr.type;
        c->attr = *attr;
        // A change between H264 and H265 replaces the protocol and channel parameters by the
        // defaults, including any set by the user. The defaults read c->attr, which must already
        // hold the new values. Without a type change the parameters are kept.
        if (type_changed) {
            vdec_default_prtcl_param(attr->type, &c->prtcl_param);
            vdec_drv_gen_default_param(&c->attr, &c->chn_param, g_vdec_using_vpc != 1);
        }
        if (c->video_chn) {
            r = vdec_send_vfmw_cfg(c, VDEC_ERR_SYS, VDEC_ERR_NOT_PERM);
            if (r == 0)
                c->vfmw_started = 0;
        }
    }
    VDEC_CHN_LOG(6, c, ", kernel_mem:%lu", (unsigned long)c->mem_file.total);
    osal_up(&c->vdec_sem);
    return r;
}

int vdec_get_attr(s32 idx, struct vdec_chn_attr *attr)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    if (!attr) {
        VDEC_LOG(3, "Error 0x%x: null ptr ", VDEC_ERR_NULL_PTR);
        return (int)VDEC_ERR_NULL_PTR;
    }
    struct vdec_chn *c = &g_vdec_chn[idx];
    if (c->state != VDEC_CHN_STATE_CREATED)
        return (int)VDEC_ERR_UNEXIST;
    // vdec_set_attr replaces the attribute under this semaphore, so the copy below is never a
    // mixture of old and new fields.
    if (osal_down(&c->vdec_sem) != 0) {
        VDEC_LOG(3, "semaphore down fail!");
        return VDEC_ERR_RESTART;
    }
    *attr = c->attr;
    osal_up(&c->vdec_sem);
    return 0;
}

// ---------------------------------------------------------------- user channel mode
int vdec_check_user_chn_mode(s32 idx, u32 mode)
{
    struct vdec_chn *c = vdec_get_chn_ctx(idx);
    if (!c) {
        VDEC_LOG(3, "Error 0x%x: invalid chan id: %d", VDEC_ERR_INVALID_DEVID, idx);
        return (int)VDEC_ERR_INVALID_DEVID;
    }
    if (c->state != VDEC_CHN_STATE_CREATED) {
        VDEC_LOG(3, "Error 0x%x: chn %d has not been created", VDEC_ERR_UNEXIST, idx);
        return (int)VDEC_ERR_UNEXIST;
    }
    // A channel is counted once; a refused check leaves it uncounted.
    unsigned long flags;
    int r = 0;
    u32 count;
    osal_spin_lock_irqsave(&g_chn_mode.lock, &flags);
    // A channel already counted can only confirm the mode; it cannot switch it, even when it is
    // the only one.
    if (c->mode_counted) {
        if (g_chn_mode.mode != mode)
            r = (int)VDEC_ERR_NOT_SUPPORT;
    } else if (g_chn_mode.count == 0) {
        g_chn_mode.mode = mode;
        g_chn_mode.count = 1;
        c->mode_counted = 1;
    } else if (g_chn_mode.mode == mode) {
        g_chn_mode.count++;
        c->mode_counted = 1;
    } else {
        r = (int)VDEC_ERR_NOT_SUPPORT;
    }
    // Copied under the lock so that the log line, written after the unlock, shows the count this
    // decision was based on.
    count = g_chn_mode.count;
    osal_spin_unlock_irqrestore(&g_chn_mode.lock, &flags);
    if (r != 0)
        VDEC_LOG(3, "Error 0x%x: tandra and qmmpi mode is incompatible, please check! used channel-num: %d",
                 VDEC_ERR_NOT_SUPPORT, (int)count);
    return r;
}

void vdec_sub_used_usr_chn_num(s32 idx)
{
    struct vdec_chn *c = vdec_get_chn_ctx(idx);
    if (!c)
        return;
    unsigned long flags;
    osal_spin_lock_irqsave(&g_chn_mode.lock, &flags);
    // Channels that never passed the mode check are not in the count, and clearing the flag makes
    // a second call for the same channel do nothing.
    if (c->mode_counted) {
        c->mode_counted = 0;
        if (g_chn_mode.count)
            g_chn_mode.count--;
    }
    osal_spin_unlock_irqrestore(&g_chn_mode.lock, &flags);
}

// ---------------------------------------------------------------- translations
u32 trans_vdec_chan_id_to_usr_chn_id(s32 idx)
{
    struct vdec_chn *c = vdec_get_chn_ctx(idx);
    return c ? c->usr_chn_id : 0xFFFFFFFFu;
}

u32 get_vdec_chan_pid(s32 idx)
{
    struct vdec_chn *c = vdec_get_chn_ctx(idx);
    return c ? c->pid : 0xFFFFFFFFu;
}

// The consumer of a channel is told that a send committed: the firmware
// for a video channel, through its wake command, at most once per wait
// time for all channels. The firmware sleeps until woken, so a wake held
// back is not dropped: the VF's tandra thread delivers it on its next pass.
static u64 g_last_wake_ms;

static u64 wall_ms(void)
{
    osal_timeval_t tv;
    osal_gettimeofday(&tv);
    // Milliseconds of the wall clock: 2 s and 345678 us give 2345. This clock can be set back,
    // which vdec_wake_up_thread allows for.
    return (u64)tv.tv_sec * 1000ull + (u64)tv.tv_usec / 1000ull;
}

static void wake_firmware(struct vdec_chn *c, u64 now)
{
    // The mark is cleared before the command goes out, so one set while the command is on its way
    // stays for the tandra thread.
    __atomic_store_n(&c->wake_pending, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&g_last_wake_ms, now, __ATOMIC_RELAXED);
    // Without a firmware channel there is nobody to wake, but the mark is gone and the window has
    // started all the same.
    if (c->vfmw_chn_id < 0)
        return;
    int fw = 0;
    (void)vdec_vfmw_control(c, VFMW_CID_WAKE_DECODE, NULL, &fw);
}

void vdec_wake_up_thread(struct vdec_chn *c)
{
    u64 now = wall_ms(), last = __atomic_load_n(&g_last_wake_ms, __ATOMIC_RELAXED);
    // With a wait time of 10 and the last wake at 1000, a send at 1004 is held back and one at
    // 1010 wakes. A time equal to or before the last one fails the first test and counts as
    // outside the window.
    if (now > last && now - last < vdec_viza_wait_time()) {
        // Only video channels are marked, since the delivery below serves the firmware alone.
        if (c->video_chn)
            __atomic_store_n(&c->wake_pending, 1u, __ATOMIC_RELAXED);
        return;
    }
    // A clock that did not advance or went back starts the window again.
    if (!c->video_chn) {
        // A JPEG channel has no firmware to wake, yet it restarts the window shared by all
        // channels.
        __atomic_store_n(&g_last_wake_ms, now, __ATOMIC_RELAXED);
        return;
    }
    wake_firmware(c, now);
}

// Runs over one device's channels and wakes those of this VF whose wake was held back. The wait
// time is not tested again, so a held wake goes out on this pass, and each delivery restarts the
// window.
void vdec_deliver_held_wakes(u32 dev, u32 vf)
{
    if (!g_vdec_chn)
        return;
    u32 first = dev * VDEC_CHN_PER_DEV;
    for (u32 i = first; i < first + VDEC_CHN_PER_DEV && i < vdec_chn_bound(); i++) {
        struct vdec_chn *c = &g_vdec_chn[i];
        // A look without the semaphore, which spares channels with nothing pending the attempt to
        // lock them.
        if (!__atomic_load_n(&c->wake_pending, __ATOMIC_RELAXED))
            continue;
        // A channel busy with a send, a reset or a destroy is passed over:
        // a send wakes it itself, the others end its decoding.
        if (osal_down_trylock(&c->vdec_sem) != 0)
            continue;
        // Everything is tested again under the semaphore: between the first look and the lock the
        // channel may have been woken, destroyed, or created anew for another VF.
        if (c->state == VDEC_CHN_STATE_CREATED && c->vf_id == vf && c->video_chn &&
            __atomic_load_n(&c->wake_pending, __ATOMIC_RELAXED))
            wake_firmware(c, wall_ms());
        osal_up(&c->vdec_sem);
    }
}
