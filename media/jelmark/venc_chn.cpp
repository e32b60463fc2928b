// Encoder channels: creation by payload type with rollback, destruction,
// start and stop of reception, and the checks every channel operation uses.
// H.264 channels run over module 10 and rate control (module 19) and are
// registered with the channel scheduler (module 4).
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "h264e.h"
#include "kaspind.h"
#include "venc_codec_ops.h"
#include "venc_chn.h"
#include "venc_jpeg.h"
#include "venc_vf.h"
#include "zelbrin.h"

#include "../ruskent/ruskent.h"

// The channel contexts lie back to back in this block, defined elsewhere, and venc_chn() does the
// indexing.
extern u8 *g_venc_contex;

#ifdef JELMARK_TEST_SEAM
// Test builds: the creation step that fails (0: none): 1 rate-control
// channel, 2 maximum QP and GOP, 3 codec channel, 4 picture queues,
// 5 scheduler registration, 6 user buffer mapping.
static unsigned int create_fail_step;
// Mode 0644 lets root change the step while the module is loaded. It is read anew at each step, so
// a test can fail one creation and let the next succeed.
module_param(create_fail_step, uint, 0644);
static bool create_fails(unsigned int step) { return create_fail_step == step; }
// Test builds: the hardware passes per frame asked of the codec at
// creation (0: one, as always otherwise), so that frames coded in several
// passes can be driven.
static unsigned int create_pass_count;
module_param(create_pass_count, uint, 0644);
static u32 create_passes(void) { return create_pass_count ? create_pass_count : 1; }
#else
static u32 create_passes(void) { return 1; }
// A constant false keeps the creation code the same in both builds, with the failure branches
// simply never taken.
static bool create_fails(unsigned int step)
{
    (void)step;
    return false;
}
#endif

// Handed out as x->seq to a channel once its codec registrations have succeeded, then raised by
// one.
static u32 g_magic_count;
// Counts the channels of all user modes, the default one included. The count and the mode below
// change together under g_venc_user_mode_lock, and the mode means something only while the count
// is above 0.
static u32 g_venc_user_chn_num;
static u32 g_venc_user_chn_mode;
static osal_spinlock_t g_venc_user_mode_lock;
// Set at the end of venc_chn_sync_init and cleared at the end of venc_chn_sync_exit. Waking and
// teardown do nothing while it is false, so they don't touch uninitialised locks or wait queues.
static bool g_chn_sync_ready;

// The address is the block's start plus chn times VENC_CHN_CTX_SIZE, with no range check. A
// negative index would turn into a huge offset through the u32 cast, so the caller must have
// passed mkp_venc_check_chn or know that the index is good.
struct venc_chn_ctx *venc_chn(s32 chn)
{
    return (struct venc_chn_ctx *)(g_venc_contex + (size_t)(u32)chn * VENC_CHN_CTX_SIZE);
}

// The return codes are added up and the loop does not stop at a failure, so the caller learns that
// something failed but not which channel or object it was.
int venc_chn_sync_init(void)
{
    int ret = osal_spin_lock_init(&g_venc_user_mode_lock);
    for (u32 c = 0; c < g_venc_chn_num; c++) {
        struct venc_chn_ctx *x = venc_chn((s32)c);
        // Starting at 1 makes the semaphore a sleeping mutex. Creation, destruction, start and
        // stop hold it for their whole run, while the spinlock x->lock guards the short state
        // changes inside them.
        ret += osal_sema_init(&x->sem, 1);
        ret += osal_spin_lock_init(&x->lock);
        ret += osal_spin_lock_init(&x->stream_lock);
        ret += osal_wait_init(&x->wait_stream);
        ret += osal_wait_init(&x->wait_pic);
        ret += osal_wait_init(&x->wait_destroy);
        venc_stream_lists_init(x);
        // No channel has index -1, so venc_un_register_chn refuses a context that was never
        // registered.
        x->registered_id = -1;
    }
    g_venc_user_chn_num = 0;
    g_chn_sync_ready = true;
    return ret;
}

// A second call returns at once because the flag is cleared at the end. Each channel's stream
// lists and pictures are freed while its spinlocks still exist.
void venc_chn_sync_exit(void)
{
    if (!g_chn_sync_ready)
        return;
    for (u32 c = 0; c < g_venc_chn_num; c++) {
        struct venc_chn_ctx *x = venc_chn((s32)c);
        osal_sema_destroy(&x->sem);
        venc_stream_lists_free(x);
        venc_pic_set_free(x);
        osal_spin_lock_destroy(&x->lock);
        osal_spin_lock_destroy(&x->stream_lock);
        osal_wait_destroy(&x->wait_stream);
        osal_wait_destroy(&x->wait_pic);
        osal_wait_destroy(&x->wait_destroy);
    }
    osal_spin_lock_destroy(&g_venc_user_mode_lock);
    g_chn_sync_ready = false;
}

bool venc_chn_sync_ready(void) { return g_chn_sync_ready; }

// Threads asleep on either queue of any channel wake and test their condition again. No channel
// state changes here.
void venc_chn_wake_all(void)
{
    if (!g_chn_sync_ready)
        return;
    for (u32 c = 0; c < g_venc_chn_num; c++) {
        osal_wakeup(&venc_chn((s32)c)->wait_pic);
        osal_wakeup(&venc_chn((s32)c)->wait_stream);
    }
}

s32 mkp_venc_check_null(const void *p)
{
    if (p)
        return 0;
    VENC_LOG(3, "Error 0x%x: NULL pointer detected !\n", VENC_ERR_NULL_PTR);
    return (s32)VENC_ERR_NULL_PTR;
}

// Only the range is tested: with 128 channels, 127 passes while -1 and 128 fail. Despite the log
// text, whether the channel exists is a separate question that venc_created answers, under the
// semaphore in the operations below.
s32 mkp_venc_check_chn(s32 chn)
{
    if (chn >= 0 && (u32)chn < g_venc_chn_num)
        return 0;
    VENC_LOG(3, "Error 0x%x: venc chnl has not been created \n", VENC_ERR_UNEXIST);
    return (s32)VENC_ERR_UNEXIST;
}

typedef u32 (*rc_create_fn)(u32 chn, struct rc_create_info *info);
typedef u32 (*rc_chn_fn)(u32 chn);
// Takes entry `slot` of a module's function table, casts it to the type named fn_t and calls it.
// `fn` serves only to build that type name: rc_destroy_chn selects rc_destroy_chn_t. Neither the
// table nor the entry is tested here, so the module must be known to be loaded.
#define SLOT_CALL(mod, slot, fn, ...) (((fn##_t)mod_slots(mod)[slot])(__VA_ARGS__))
typedef rc_create_fn rc_create_chn_t;
typedef rc_chn_fn rc_destroy_chn_t;
typedef rc_chn_fn rc_reset_chn_t;
// Taking the types from the declared functions means that a changed signature in the scheduler's
// header also changes these casts, and a call with the wrong arguments fails to build.
typedef decltype(&chnl_register) chnl_register_t;
typedef decltype(&chnl_unregister) chnl_unregister_t;
typedef decltype(&chnl_stop_schedule) chnl_stop_schedule_t;
typedef decltype(&chnl_resume_schedule) chnl_resume_schedule_t;

// Shared by the rollback in venc_create_chn and by venc_destroy_chn. A codec without a destroy
// entry yields an error code instead of a call through null.
static u32 venc_codec_destroy(u32 payload, s32 chn)
{
    auto destroy = (u32(*)(s32))venc_codec_fn(payload, VENC_OP_DESTROY);
    return destroy ? destroy(chn) : (u32)VENC_ERR_NOT_READY;
}

// The user-mode guard: tandra and host-MPI channels never live beside
// channels of another mode.
static s32 venc_check_user_chn_mode(u32 mode)
{
    unsigned long f;
    osal_spin_lock_irqsave(&g_venc_user_mode_lock, &f);
    // The first counted channel fixes the mode and the rest must match it. With the count at 0 a
    // tandra channel is let in and sets the mode; a default one is then refused until the count is
    // back at 0. Test and increment share one lock hold, so two creations on different channels
    // can't both pass as the first.
    if (g_venc_user_chn_num > 0 && g_venc_user_chn_mode != mode) {
        // Copied so that the message can be written after the lock is dropped.
        u32 n = g_venc_user_chn_num;
        osal_spin_unlock_irqrestore(&g_venc_user_mode_lock, &f);
        VENC_LOG(3, "Error 0x%x: tandra and qmmpi mode is incompatible,please check! used chn-num:%d\n",
                 VENC_ERR_NOT_SUPPORT, (int)n);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    g_venc_user_chn_mode = mode;
    g_venc_user_chn_num++;
    osal_spin_unlock_irqrestore(&g_venc_user_mode_lock, &f);
    return 0;
}

// Undoes one successful venc_check_user_chn_mode, so it must run once for each. The test keeps the
// unsigned count from wrapping from 0 to 4294967295.
static void venc_sub_used_usr_chn_num(void)
{
    unsigned long f;
    osal_spin_lock_irqsave(&g_venc_user_mode_lock, &f);
    if (g_venc_user_chn_num > 0)
        g_venc_user_chn_num--;
    osal_spin_unlock_irqrestore(&g_venc_user_mode_lock, &f);
}

// The attribute checks of a creation: payload, codec and rate-control
// modules, by_frame, resolution, GOP mode and the rate-control mode
// against the payload.
static s32 venc_check_create_attr(const struct venc_chn_attr *a)
{
    // The type comes first because the later checks look things up by it. A type the driver
    // accepts is still refused if no codec module number belongs to it.
    if (!venc_drv_check_type(a->type) || venc_codec_mod(a->type) == 0) {
        VENC_LOG(3, "Error 0x%x: venc type %u is not support\n", VENC_ERR_NOT_SUPPORT, a->type);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    if (!venc_codec_loaded(a->type)) {
        VENC_LOG(3, "Error 0x%x: %s", VENC_ERR_NOT_READY, venc_codec_missing(a->type));
        return (s32)VENC_ERR_NOT_READY;
    }
    // JPEG channels need this module too: they have no rate-control channel, but
    // venc_set_unique_id refuses to run without it.
    if (!cmpi_get_module_name(QM_ID_RC) || !mod_slots(QM_ID_RC)) {
        VENC_LOG(3, "Error 0x%x: rc module not loaded", VENC_ERR_NOT_READY);
        return (s32)VENC_ERR_NOT_READY;
    }
    if (a->by_frame > 1) {
        VENC_LOG(3, "Error 0x%x: by_frame %u is illegal\n", VENC_ERR_ILLEGAL_PARAM, a->by_frame);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    u32 r = venc_drv_check_resolution(a);
    if (r != 0)
        return (s32)r;
    if (a->type == VENC_PT_JPEG) {
        // JPEG pictures have no profile, GOP or rate control.
        if (a->profile != 0) {
            VENC_LOG(3, "Error 0x%x: jpeg profile %u is illegal, should be 0\n", VENC_ERR_ILLEGAL_PARAM, a->profile);
            return (s32)VENC_ERR_ILLEGAL_PARAM;
        }
        return 0;
    }
    if (!venc_drv_is_support_gop_mode(a->gop[0])) {
        VENC_LOG(3, "Error 0x%x: gop mode %u is not support\n", VENC_ERR_NOT_SUPPORT, a->gop[0]);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    // H.265 uses modes 11 to 17 and H.264 uses 1 to 7. Mode 13 on an H.264 channel is above 1 + 6
    // = 7 and is refused, as is mode 3 on an H.265 one.
    u32 rc_lo = a->type == VENC_PT_H265 ? 11u : 1u;
    if (a->rc[0] < rc_lo || a->rc[0] > rc_lo + 6) {
        VENC_LOG(3, "Error 0x%x: rc mode %u does not fit payload %u\n", VENC_ERR_ILLEGAL_PARAM, a->rc[0], a->type);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

// The maximum QP by rate-control mode and the GOP length.
static s32 venc_trans_input_parm(struct venc_chn_ctx *x)
{
    // The parameters are read as an array of 32-bit words, and the word that holds the maximum QP
    // depends on the mode. Word 57, for instance, lies 228 bytes in. A change to the layout of
    // rc_param must be matched in these indexes.
    const u32 *p = (const u32 *)&x->rc_param;
    u32 mode = x->attr.rc[0];
    switch (mode) {
    case 1: case 11: x->max_qp = p[57]; break;
    case 2: case 14: case 15: x->max_qp = p[60]; break;
    case 3: x->max_qp = p[63]; break;
    case 4: case 5: case 12: x->max_qp = p[59]; break;
    case 13: x->max_qp = p[62]; break;
    // These two modes take the value from the caller's attribute, not from rc_param.
    case 6: case 16: x->max_qp = x->attr.rc[4]; break;
    // Modes 7 and 17 end up here and get 51, the top of the QP range for 8-bit H.264 and H.265.
    default: x->max_qp = 51; break;
    }
    // venc_check_create_attr has already held the mode to these ranges during creation. A mode
    // outside them still gets a max_qp above, but the error returned here stops the creation.
    if ((mode >= 1 && mode <= 7) || (mode >= 11 && mode <= 17)) {
        x->gop_len = x->attr.rc[1];
    } else {
        VENC_LOG(3, "rc_mode(%d) is not support\n", (int)mode);
        VENC_LOG(3, "venc get gop failed\n");
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

// May be called again, or for a channel without a user buffer: the null pointer then skips the
// release. It uses x->mfile, so it has to run before media_mem_file_uninit.
static void venc_release_user_buf(struct venc_chn_ctx *x)
{
    if (x->ubuf_kva)
        media_mem_release_iova(&x->mfile, x->ubuf_len, 0, x->ubuf_kva);
    x->ubuf_kva = NULL;
    x->ubuf_iova = 0;
}

// The user's stream buffer checked and mapped for the device (stream-buffer
// mode 1).
// The bytes from the start of the user's stream buffer that the codec lays
// its stream buffer over for `buf_size`: the codecs take the buffer by its
// address alone, so a shorter buffer would have them write past its end.
// H.264 uses `buf_size` bytes from the start, H.265 the rounded size from
// the buffer's first 4 KiB boundary, JPEG its rounded size and its spare
// area.
static u64 venc_user_buf_need(u32 payload, u64 addr, u32 buf_size)
{
    // Rounds up to whole 4 KiB pages: 5000 + 4095 = 9095, masked to 8192. Widening to 64 bits
    // first keeps a size close to 4 GiB from wrapping to a small number.
    const u64 rounded = ((u64)buf_size + 4095) & ~4095ull;
    switch (payload) {
    case VENC_PT_H265:
        // Adds the bytes skipped to reach the boundary. An address ending in 0x100 skips 4096 -
        // 256 = 3840, so a buf_size of 5000 needs 3840 + 8192 = 12032 bytes. For an aligned
        // address the outer mask turns 4096 into 0.
        return ((4096 - (addr & 4095)) & 4095) + rounded;
    case VENC_PT_JPEG:
        return jpege_stream_buf_len(buf_size);
    default:
        return buf_size;
    }
}

// Checks the length, then the memory, then maps it. The context is written only after all three
// succeed, so a failed call leaves nothing to release and buf_mode as it was.
static s32 venc_map_user_buf(struct venc_chn_ctx *x)
{
    VENC_LOG(7, "config user addr\n");
    u64 need = venc_user_buf_need(x->attr.type, x->ubuf_addr, x->attr.buf_size);
    // A length equal to the need passes. For H.265 with an aligned address and a buf_size of 5000,
    // 8192 is enough and 8191 is refused.
    if ((u64)x->ubuf_len < need) {
        VENC_LOG(3, "Error 0x%x: user stream buffer len %u is smaller than the %llu bytes buf_size %u needs\n",
                 VENC_ERR(0x11), x->ubuf_len, (unsigned long long)need, x->attr.buf_size);
        return (s32)VENC_ERR(0x11);
    }
    int r = dvpp_check_mem(x->device_id, x->ubuf_addr, x->ubuf_len, 0);
    if (r != 0) {
        VENC_LOG(3, "Error 0x%x: dvpp_check_mem fail ret:%d\n", VENC_ERR(0x11), r);
        return (s32)VENC_ERR(0x11);
    }
    void *kva = NULL;
    u64 iova = 0;
    r = create_fails(6) ? -ENOMEM : media_mem_acquire_iova(&x->mfile, x->ubuf_addr, x->ubuf_len, 1, &kva, &iova);
    if (r != 0) {
        VENC_LOG(3, "config user addr fail\n");
        // Negative results such as -ENOMEM become VENC_ERR(0x11). Positive ones are taken as
        // another module's error code and go through venc_relabel.
        return r < 0 ? (s32)VENC_ERR(0x11) : venc_relabel(r);
    }
    x->ubuf_kva = kva;
    x->ubuf_iova = iova;
    x->buf_mode = 1;
    return 0;
}

// The unique id of a channel index runs on across the payloads the index
// has served: the largest id any codec holds for it goes to the new
// channel's codec, so stream information never repeats an earlier
// channel's id.
static s32 venc_set_unique_id(s32 chn, struct venc_chn_ctx *x, u32 payload)
{
    if (!cmpi_get_module_name(QM_ID_RC) || !mod_slots(QM_ID_RC)) {
        VENC_LOG(3, "Error 0x%x: mod %d unexist or not support", VENC_ERR_NOT_READY, (int)QM_ID_RC);
        VENC_LOG(3, "venc_get_current_unique_id error");
        return (s32)VENC_ERR_NOT_READY;
    }
    static const u32 payloads[] = {VENC_PT_H264, VENC_PT_H265, VENC_PT_JPEG};
    u32 id = 0;
    for (u32 p : payloads) {
        // A codec that offers no such function is passed over, so the search works with only some
        // of the codecs loaded.
        auto get = (u32(*)(s32, u32 *))venc_codec_fn(p, VENC_OP_GET_UNIQUE_ID);
        if (!get)
            continue;
        u32 v = id;  // a codec that writes nothing leaves the value so far
        // A failing codec doesn't count. If H.264 reports 40, H.265 reports 55 and JPEG returns an
        // error, id ends as 55.
        if (get(chn, &v) == 0 && v > id)
            id = v;
    }
    // Unlike the queries above, this call is a must: without it the new channel could repeat an
    // id, so a missing function fails the creation.
    auto set = (u32(*)(s32, u32))venc_codec_fn(payload, VENC_OP_SET_UNIQUE_ID);
    u32 r = set ? set(chn, id) : (u32)VENC_ERR_NOT_READY;
    if (r != 0) {
        VENC_LOG(3, "pid(%u) userchn(%d) device(%d) chnl(%d) type(%d),set_unique_id error", x->owner_tgid,
                 x->user_chn, (int)x->device_id, (int)x->chn_num, (int)payload);
        VENC_LOG(3, "venc set unique_id error\n");
        return venc_relabel((s32)r);
    }
    return 0;
}

// The JPEG encoder's channel: stream-buffer mode 2 (an output buffer with
// each picture) in tandra mode or without a buffer size, mode 1 (the
// user's buffer) in host-MPI mode, else mode 0 (the encoder's own ring).
static s32 venc_create_jpeg_chn(s32 chn, struct venc_chn_ctx *x)
{
    // Tested before anything is set up, so this return needs no undo.
    void **t = mod_slots(QM_ID_JPEGE);
    if (!cmpi_get_module_name(QM_ID_JPEGE) || !t || !t[JPEGE_CREATE_CHN]) {
        VENC_LOG(3, "Error 0x%x: jpege module not loaded", VENC_ERR_NOT_READY);
        return (s32)VENC_ERR_NOT_READY;
    }
    // Set before the buffer is mapped, so a failure here has nothing to release. The H.264 and
    // H.265 path maps first and must release.
    s32 u = venc_set_unique_id(chn, x, VENC_PT_JPEG);
    if (u != 0)
        return u;
    // Tandra mode gives 2 whatever the size, and so does host-MPI mode with a buf_size of 0.
    // Host-MPI mode with a size maps the buffer and gets 1. A default channel with a size keeps
    // the 0 set by the caller.
    if (x->user_mode == VENC_USER_MODE_TANDRA || x->attr.buf_size == 0) {
        x->buf_mode = 2;
    } else if (x->user_mode == VENC_USER_MODE_HOSTMPI) {
        s32 m = venc_map_user_buf(x);
        if (m != 0)
            return m;
    }
    struct jpege_chn_attr ja;
    memset(&ja, 0, sizeof(ja));
    ja.mjpeg = 0;
    ja.buf_size = x->attr.buf_size;
    ja.max_pic_width = x->attr.max_pic_width;
    ja.max_pic_height = x->attr.max_pic_height;
    ja.pic_width = x->attr.pic_width;
    ja.pic_height = x->attr.pic_height;
    ja.by_frame = x->attr.by_frame;
    // This is 0 for every JPEG channel, as venc_create_chn clears the codec words of that type.
    ja.support_dcf = x->attr.codec[0];
    ja.buf_mode = x->buf_mode;
    // Both buffer addresses are 0 in modes 0 and 2, since venc_create_chn cleared them and nothing
    // was mapped.
    ja.buf_phys = x->ubuf_iova;
    ja.buf_virt = (u64)(uintptr_t)x->ubuf_kva;
    ja.device_id = x->device_id;
    ja.vf_id = x->vf_id;
    struct jpege_out_buf_desc out;
    // With the descriptor zeroed, an encoder that fills in nothing leaves `valid` and `phys` at 0,
    // and the table below stays empty.
    memset(&out, 0, sizeof(out));
    auto create = (u32(*)(s32, const struct jpege_chn_attr *, struct jpege_out_buf_desc *))t[JPEGE_CREATE_CHN];
    u32 r = create_fails(3) ? JPEGE_ERR_NOMEM : create(chn, &ja, &out);
    if (r != 0) {
        VENC_LOG(3, "Error 0x%x: venc user jpeg funtion create chn error\n", (u32)venc_relabel((s32)r));
        venc_release_user_buf(x);
        // Mapping may have set this to 1, which must not outlive the released buffer.
        x->buf_mode = 0;
        return venc_relabel((s32)r);
    }
    // The encoder's own buffer (modes 0 and 1) is the stream-buffer table's
    // one row.
    memset(&x->buf_table, 0, sizeof(x->buf_table));
    if (out.valid || out.phys) {
        x->buf_table.phys[0] = out.phys;
        x->buf_table.virt[0] = out.virt;
        x->buf_table.len[0] = out.size;
        x->buf_table.payload[0] = VENC_PT_JPEG;
        x->buf_table.count = 1;
    }
    // JPEG runs in one pass. Maximum QP and GOP length are cleared by hand because
    // venc_trans_input_parm, which sets them for the other codecs, is not called for it.
    x->tile_cnt = 1;
    x->tile_idx = 0;
    x->max_qp = 0;
    x->gop_len = 0;
    x->last_dynamic_range = 6;
    x->last_color_gamut = 4;
    return 0;
}

// The module registrations of a channel by payload: JPEG over the JPEG
// encoder alone; H.264 and H.265 map the user buffer (tandra and host-MPI
// modes), create the rate-control channel, then the codec channel. A
// failure gives back what was done before it.
static s32 venc_create_chn_by_type(s32 chn, struct venc_chn_ctx *x)
{
    VENC_LOG(6, "venc_create_chn_by_type enter\n");
    VENC_LOG(7, "ve_attr->type = %d \n", (int)x->attr.type);
    // Has to come first: venc_map_user_buf only changes the mode to 1, and the JPEG path relies on
    // 0 as its default.
    x->buf_mode = 0;
    if (x->attr.type == VENC_PT_JPEG)
        return venc_create_jpeg_chn(chn, x);
    if (x->user_mode != VENC_USER_MODE_DEFAULT) {
        s32 m = venc_map_user_buf(x);
        if (m != 0)
            return m;
    }
    s32 u = venc_set_unique_id(chn, x, x->attr.type);
    if (u != 0) {
        venc_release_user_buf(x);
        return u;
    }
    // The initialisers follow the order of the struct's members. The pointers lead into the
    // channel's own context, not to a copy, and rc_param is what venc_trans_input_parm reads next.
    struct rc_create_info ri = {(struct rc_user_attr *)x->attr.rc, (struct rc_gop_attr *)x->attr.gop,
                                x->attr.pic_width, x->attr.pic_height, &x->rc_param, x->attr.codec[0]};
    u32 r = create_fails(1) ? (u32)VENC_ERR_NO_MEM : SLOT_CALL(QM_ID_RC, RC_SLOT_CREATE_CHN, rc_create_chn, (u32)chn, &ri);
    if (r != 0) {
        VENC_LOG(3, "Error 0x%x: rc create chn error.\n", r);
        venc_release_user_buf(x);
        return venc_relabel((s32)r);
    }
    // Has to sit between the two channel creations: it reads rc_param after the rate-control call
    // has been given it, and supplies the max_qp and gop_len that the codec is created with.
    s32 t = create_fails(2) ? (s32)VENC_ERR_ILLEGAL_PARAM : venc_trans_input_parm(x);
    if (t != 0) {
        VENC_LOG(3, "Error 0x%x: venc_trans_input_parm error.\n", (u32)t);
        // The rate-control channel goes with the failed creation.
        SLOT_CALL(QM_ID_RC, RC_SLOT_DESTROY_CHN, rc_destroy_chn, (u32)chn);
        venc_release_user_buf(x);
        return t;
    }
    memset(&x->buf_table, 0, sizeof(x->buf_table));
    // Fields not set below stay 0. For a default channel the user buffer addresses are 0 as well,
    // matching mem_mode 0.
    struct venc_codec_create ci = {};
    ci.buf_table = &x->buf_table;
    ci.gop_attr = x->attr.gop;
    ci.idr_qp = x->max_qp;
    ci.gop_len = x->gop_len;
    // Goes in as the number of passes wanted. After the call the same field is read as the number
    // in force.
    ci.tile_cnt = create_passes();
    ci.attr = &x->attr;
    ci.mem_mode = x->buf_mode;
    ci.user_buf_phys = x->ubuf_iova;
    ci.user_buf_virt = (u64)(uintptr_t)x->ubuf_kva;
    ci.device_id = x->device_id;
    ci.chn = x->chn_num;
    ci.vf_id = x->vf_id;
    ci.vf_device_id = x->phy_dev;
    r = create_fails(3) ? (u32)H264E_ERR_NO_MEM : venc_codec_create_chn(x->attr.type, chn, &ci);
    if (r != 0) {
        VENC_LOG(3, "Error 0x%x: venc user function create chn error, chn type %d\n", r, (int)x->attr.type);
        // The result is dropped because the codec's error is the one to report. The order is the
        // reverse of the setup: rate control, then the user buffer.
        SLOT_CALL(QM_ID_RC, RC_SLOT_DESTROY_CHN, rc_destroy_chn, (u32)chn);
        venc_release_user_buf(x);
        return venc_relabel((s32)r);
    }
    // A count of 0 from the codec is taken as one pass, so x->tile_cnt is at least 1.
    x->tile_cnt = ci.tile_cnt ? ci.tile_cnt : 1;
    x->tile_idx = 0;
    x->last_dynamic_range = 6;
    x->last_color_gamut = 4;
    return 0;
}

// Hands the scheduler the channel's callbacks and limits. It reads payload, sched_type, priority
// and sched_ext from the context, so venc_create_chn must have set them before the call.
static s32 venc_reigster_to_chnl(s32 chn, struct venc_chn_ctx *x)
{
    if (create_fails(5))
        return (s32)CHNL_ERR_ARG;
    struct chnl_reg_info info = {};
    info.type = x->sched_type;
    info.priority = x->priority;
    // H.264 and H.265 share one pair of start and interrupt handlers and JPEG has its own. The
    // query and register callbacks below serve all three.
    bool jpeg = x->payload == VENC_PT_JPEG;
    info.start_one_frame = jpeg ? venc_start_one_frame_jpeg : venc_start_one_frame_h264;
    info.int_proc_func = jpeg ? venc_int_handler_jpeg : venc_int_handler_h264;
    info.query_one_frame = venc_inq_task_call_back;
    info.read_regs = venc_read_regs_call_back;
    info.write_regs = venc_config_regs_call_back;
    // The scheduler is told the maximum picture size, not the current one.
    info.width = x->attr.max_pic_width;
    info.height = x->attr.max_pic_height;
    info.ext_info = x->sched_ext;
    info.device_id = x->device_id;
    info.vf_id = x->vf_id;
    return (s32)SLOT_CALL(QM_ID_CHNL, CHNL_REGISTER, chnl_register, chn, &info);
}

static void venc_unset_vf(s32 chn, struct venc_chn_ctx *x)
{
    // The flag pairs one unplacing with one placing, so calling this twice, or after a failed
    // placing, gives nothing back.
    if (x->vf_placed)
        venc_unplace_channel(chn, x->vf_id);
    x->vf_placed = 0;
}

// The event state of a tandra or host-MPI channel: the event thread reads
// the ready-frame counter under the channel lock only while it is marked
// live, so it is unmarked under that lock before it goes.
static void venc_event_state_free(struct venc_chn_ctx *x)
{
    venc_mpi_destroy_timer(x);
    unsigned long f;
    venc_ctx_lock(x, &f);
    // Remembered before the flag is cleared, so the counter is destroyed once; a second call finds
    // 0 and skips it.
    bool live = x->ready_frames_inited != 0;
    x->events_live = 0;
    x->ready_frames_inited = 0;
    x->event_req = 0;
    x->input_space = 0;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    // Done after the unlock. By now events_live is 0, so the event thread no longer reads the
    // counter.
    if (live)
        osal_atomic_destroy(&x->ready_frames);
}

// Undo of what creation did after the semaphore was taken and before the
// codec registrations, in reverse order.
static void venc_create_undo(s32 chn, struct venc_chn_ctx *x)
{
    // A mapped user buffer must be released before this call, because its release needs this same
    // mfile.
    if (x->mfile_inited)
        media_mem_file_uninit(&x->mfile);
    x->mfile_inited = 0;
    venc_unset_vf(chn, x);
    venc_sub_used_usr_chn_num();
    if (x->user_mode != VENC_USER_MODE_DEFAULT)
        venc_event_state_free(x);
    // Comes last, since the test above needs the old mode to know whether there is event state to
    // free.
    x->user_mode = VENC_USER_MODE_DEFAULT;
}

// Checks a private copy of the attributes first, then takes the channel's semaphore and builds up:
// user mode, placement, memory file, codec registrations, pictures, scheduler. The channel becomes
// visible only at the end. Each failure gives back what the steps before it took and releases the
// semaphore.
s32 venc_create_chn(s32 chn, const struct venc_create_rec *rec)
{
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    r = mkp_venc_check_null(rec);
    if (r != 0)
        return r;
    // Splits the global index into a device and a channel on it. If VENC_CHN_PER_DEV were 128,
    // index 130 would be channel 2 of device 1.
    u32 dev = (u32)chn / VENC_CHN_PER_DEV, cn = (u32)chn % VENC_CHN_PER_DEV;
    VENC_LOG(6, "device:%d create chnl_id:%d\n", (int)dev, (int)chn);
    struct venc_chn_attr attr;
    // The record itself is read directly and so must be in kernel memory, while the addresses in
    // it point to user space. Copying once into a local means that the values checked are the
    // values used, even if the process changes its memory meanwhile.
    unsigned long left = osal_copy_from_user(&attr, (const void *)(uintptr_t)rec->attr_addr, sizeof(attr));
    if (left != 0) {
        VENC_LOG(3, "tandra mode device(%d) chnl(%d) attr copy_from_user fail\n", (int)dev, (int)chn);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    static const u32 needed[] = {QM_ID_SYS, QM_ID_CHNL};
    // The scheduler's table is used later through SLOT_CALL, which doesn't test it, so a missing
    // module has to be caught here.
    for (u32 m : needed)
        if (!cmpi_get_module_name(m) || !mod_slots(m)) {
            VENC_LOG(3, "Error 0x%x: mod %d unexist or not support\n", VENC_ERR_NOT_READY, (int)m);
            return (s32)VENC_ERR_NOT_READY;
        }
    // A JPEG channel has no codec attribute.
    if (attr.type == VENC_PT_JPEG)
        memset(attr.codec, 0, sizeof(attr.codec));
    r = venc_check_create_attr(&attr);
    if (r != 0)
        return venc_relabel(r);

    struct venc_chn_ctx *x = venc_chn(chn);
    // -512 is the kernel's ERESTARTSYS: a signal ended the wait, and the context has not been
    // touched.
    if (osal_down_interruptible(&x->sem) != 0)
        return -512;
    // Tested under the semaphore, so of two creations racing for one index the second finds the
    // channel and gets VENC_ERR_EXIST.
    if (venc_created(x)) {
        osal_up(&x->sem);
        return (s32)VENC_ERR_EXIST;
    }
    // The owner is the process, not the thread, so any thread of it may destroy the channel later.
    u32 tgid = (u32)osal_get_current_tgid();
    x->user_chn = rec->user_chn;
    x->user_mode = VENC_USER_MODE_DEFAULT;
    x->owner_tgid = tgid;
    x->event_pid = tgid;
    x->event_req = 0;
    // These start as "no buffer, no events", which is what a creation without the extended
    // attribute keeps. A reused index would otherwise carry the values of the channel before.
    x->ubuf_addr = 0;
    x->ubuf_len = 0;
    x->ubuf_kva = NULL;
    x->ubuf_iova = 0;
    memset(x->tag, 0, sizeof(x->tag));
    memset(&x->ev_lat, 0, sizeof(x->ev_lat));
    x->input_space = 0;
    x->mpi_setups = x->mpi_stops = x->mpi_expiries = x->mpi_timeouts = 0;
    if (rec->attr_ex_addr) {
        struct venc_chn_attr_ex ex;
        if (osal_copy_from_user(&ex, (const void *)(uintptr_t)rec->attr_ex_addr, sizeof(ex)) != 0) {
            VENC_LOG(3, "tandra mode pid:%u userchan:%d device:%d chnl:%d attr_ex copy_from_user fail\n", tgid,
                     rec->user_chn, (int)dev, (int)cn);
            osal_up(&x->sem);
            return (s32)VENC_ERR_ILLEGAL_PARAM;
        }
        // Eight bytes take in the terminating zero, so a longer word that merely begins with
        // HOSTMPI does not match. Whatever doesn't match is treated as tandra mode.
        if (memcmp(ex.mode, "HOSTMPI", 8) == 0) {
            x->user_mode = VENC_USER_MODE_HOSTMPI;
            VENC_LOG(7, "pid:%u userchn:%d device:%d chnl:%d create host qmmpi mode", tgid, rec->user_chn, (int)dev,
                     (int)cn);
        } else {
            x->user_mode = VENC_USER_MODE_TANDRA;
            VENC_LOG(7, "pid:%u userchn:%d device:%d chnl:%d create tandra mode", tgid, rec->user_chn, (int)dev,
                     (int)cn);
        }
        memcpy(x->tag, ex.mode, sizeof(x->tag));
        x->ubuf_addr = ex.buf_addr;
        x->ubuf_len = ex.buf_len;
        // Events go to the named process; the channel stays the creator's.
        x->event_pid = rec->event_pid;
        x->event_req = 1;
        if (osal_atomic_init(&x->ready_frames) != 0) {
            VENC_LOG(3, "venc pid %u userchn %d device %d chnl %d osal_atomic_init failed ret:%d", tgid,
                     rec->user_chn, (int)dev, (int)cn, -1);
            x->event_req = 0;
            x->user_mode = VENC_USER_MODE_DEFAULT;
            osal_up(&x->sem);
            return (s32)VENC_ERR_NO_MEM;
        }
        x->ready_frames_inited = 1;
        osal_atomic_set(&x->ready_frames, 0);
    }
    // The dividing line for undoing: after this succeeds the channel is counted, and a failure
    // must go through venc_create_undo to lower the count.
    r = venc_check_user_chn_mode(x->user_mode);
    if (r != 0) {
        // Undone by hand, because venc_create_undo would also lower a count that this refused
        // channel never joined.
        if (x->user_mode != VENC_USER_MODE_DEFAULT) {
            x->event_req = 0;
            osal_atomic_destroy(&x->ready_frames);
            x->ready_frames_inited = 0;
        }
        x->user_mode = VENC_USER_MODE_DEFAULT;
        osal_up(&x->sem);
        return r;
    }
    memset(x->sched_ext, 0, sizeof(x->sched_ext));
    memset(x->stream_copy, 0, sizeof(x->stream_copy));
    x->device_id = dev;
    x->chn_num = cn;
    x->user_dev = rec->user_dev;
    // Fills phy_dev and vf_id, which codec creation and the scheduler registration pass on.
    u32 pr = venc_place_channel(chn, rec->user_dev, x->user_mode, attr.type, &x->phy_dev, &x->vf_id);
    if (pr != 0) {
        // vf_placed is still 0 here, so the undo unplaces nothing and only lowers the count and
        // frees the event state.
        venc_create_undo(chn, x);
        osal_up(&x->sem);
        return venc_relabel((s32)pr);
    }
    x->vf_placed = 1;
    // Has to exist before the codec step, which may map the user's buffer through it.
    if (media_mem_file_init(&x->mfile, tgid, (u32)chn, QM_ID_VENC) != 0) {
        VENC_LOG(3, "pid:%u userchn:%d device:%d chnl:%d media mem file init failed\n", tgid, rec->user_chn,
                 (int)dev, (int)cn);
        venc_create_undo(chn, x);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NO_MEM;
    }
    x->mfile_inited = 1;
    x->attr = attr;
    r = venc_create_chn_by_type(chn, x);
    if (r != 0) {
        VENC_LOG(3, "pid:%u userchn:%d device:%d chnl:%d create chnl failed!!\n", tgid, rec->user_chn, (int)dev,
                 (int)cn);
        // venc_create_chn_by_type has already given back its own registrations and mapping, so
        // only the earlier steps are left to undo.
        venc_create_undo(chn, x);
        osal_up(&x->sem);
        return venc_relabel(r);
    }
    x->receiving = 0;
    x->destroying = 0;
    x->snapshot = 0;
    x->frames_left_recv = 0;
    x->frames_left_enc = 0;
    x->src_frame_rate = -1;
    x->dst_frame_rate = -1;
    x->last_time_ref = 1;
    x->wakeup_frames = 1;
    x->seq = g_magic_count++;
    // Payload, scheduler type and priority have to be in place before the registration below,
    // which picks the callbacks by them.
    x->payload = attr.type;
    x->sched_type = attr.type == VENC_PT_H265   ? VENC_SCHED_TYPE_H265
                    : attr.type == VENC_PT_JPEG ? VENC_SCHED_TYPE_JPEG
                                                : VENC_SCHED_TYPE_H264;
    x->priority = 0;
    x->debreath[0] = 0;
    x->debreath[1] = 6;
    x->debreath[2] = 16;
    x->pic_dropped = 0;
    // Raised here and again on unregistration, so a number noted for an earlier channel on this
    // index no longer matches.
    x->generation++;
    x->input_full = 0;
    x->last_rcv_time_ref = 1;
    x->rcv_dynamic_range = 6;
    x->frame_addr_type = 8;
    x->frm_rate_acc = 0;
    x->reencode = 0;
    x->started = 0;
    x->start_pass = x->int_pass = x->cfg_pass = 0;
    x->pass_cnt = x->tile_cnt;
    x->frm_type = RC_FRAME_NONE;
    x->prev_frm_type = RC_FRAME_NONE;
    x->last_encoded_pts = 0;
    memset(&x->cnt, 0, sizeof(x->cnt));
    x->rcv_pts_seen = 0;
    x->rcv_first_pts = x->rcv_last_pts = 0;
    x->frame_interval_us = x->frame_rate = x->fps_count = 0;
    x->last_done_us = x->fps_window_us = 0;
    x->res_lost = 0;
    x->recv_start_us = 0;
    x->roi_used = 0;
    venc_roi_reset(chn);
    venc_stream_lists_init(x);
    // The `||` binds before the `?`, so either a test failure or a failed init gives
    // VENC_ERR_NO_MEM.
    r = create_fails(4) || venc_pic_set_init(x) != 0 ? (s32)VENC_ERR_NO_MEM : 0;
    if (r != 0)
        VENC_LOG(3, "venc pid %u userchn %d device %d chnl %d initialize picture queue fail. \n", tgid,
                 rec->user_chn, (int)dev, (int)cn);
    // Registration is the last step that can fail, and it comes after the fields and picture
    // queues are set up because the scheduler is handed callbacks that work on them.
    if (r == 0) {
        r = venc_reigster_to_chnl(chn, x);
        if (r != 0)
            VENC_LOG(3, "venc pid %u userchn %d device %d chnl %d register chnl error. \n", tgid, rec->user_chn,
                     (int)dev, (int)cn);
    }
    // Undoes in an order that matters: the codec goes before the user buffer it was given, and
    // that buffer goes before the memory file closed in venc_create_undo.
    if (r != 0) {
        venc_codec_destroy(attr.type, chn);
        // Rate control holds no channel of a JPEG channel.
        if (attr.type != VENC_PT_JPEG)
            SLOT_CALL(QM_ID_RC, RC_SLOT_DESTROY_CHN, rc_destroy_chn, (u32)chn);
        venc_pic_set_free(x);
        venc_release_user_buf(x);
        venc_create_undo(chn, x);
        osal_up(&x->sem);
        return venc_relabel(r);
    }
    // Set for modes 7 and 17 alone, the same two that fall to the default maximum QP in
    // venc_trans_input_parm.
    x->qp_map = attr.type != VENC_PT_JPEG && (attr.rc[0] == 7 || attr.rc[0] == 17) ? 1u : 0u;
    x->last_frame_done = 1;
    // The scheduler's callbacks see the channel once both words are set.
    __atomic_store_n(&x->registered_id, chn, __ATOMIC_RELEASE);
    if (x->user_mode != VENC_USER_MODE_DEFAULT) {
        unsigned long lf;
        // Taken because venc_event_state_free clears the mark under this lock too. By now the
        // ready-frame counter has been set up.
        venc_ctx_lock(x, &lf);
        x->events_live = 1;
        osal_spin_unlock_irqrestore(&x->lock, &lf);
    }
    // The release order makes the writes above visible before the word itself, so a reader that
    // loads it with acquire order and sees 1 also sees a finished channel.
    __atomic_store_n(&x->created, 1u, __ATOMIC_RELEASE);
    g_venc_dfx_info[chn].used = 1;
    g_venc_dfx_info[chn].pid = tgid;
    g_venc_dfx_info[chn].vf_id = x->vf_id;
    g_venc_dfx_info[chn].type = attr.type;
    osal_up(&x->sem);
    return 0;
}

// The channel's pre-processing reset: scheduling stops, the codec and rate
// control drop the frame in progress and their queued stream, scheduling
// resumes. A channel the scheduler no longer knows needs nothing.
s32 venc_stop_schedule(s32 chn, u32 type)
{
    // The index is not checked here, so callers must pass one that is in range.
    struct venc_chn_ctx *x = venc_chn(chn);
    u32 r = SLOT_CALL(QM_ID_CHNL, CHNL_STOP_SCHEDULE, chnl_stop_schedule, type, chn, x->device_id);
    // Code 0xA0048005 means that the scheduler doesn't know the channel. It isn't an error: the
    // reset below is skipped and the function returns 0.
    if (r != 0 && r != 0xA0048005u) {
        VENC_LOG(3, "chnl_stop_schedule failed! chnl_type : %d ,venc pid:%u userchn:%d device:%d chnl:%d\n",
                 (int)type, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
        return (s32)r;
    }
    if (r == 0) {
        u32 cr = x->payload == VENC_PT_JPEG ? venc_jpeg_reset(chn, x) : 0u;
        if (x->payload != VENC_PT_JPEG) {
            auto reset = (u32(*)(s32))venc_codec_fn(x->payload, VENC_OP_RESET);
            cr = reset ? reset(chn) : (u32)VENC_ERR_NOT_READY;
        }
        if (cr != 0) {
            VENC_LOG(3, "reset_chn failed! chnl_type:%d, pid:%u userchn:%d device:%d chnl:%d\n", (int)type,
                     x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
            return (s32)cr;
        }
        // JPEG channels have no rate-control channel that could be reset.
        if (x->payload != VENC_PT_JPEG)
            SLOT_CALL(QM_ID_RC, RC_SLOT_RESET_CHN, rc_reset_chn, (u32)chn);
        r = SLOT_CALL(QM_ID_CHNL, CHNL_RESUME_SCHEDULE, chnl_resume_schedule, type, chn, x->device_id);
        if (r != 0) {
            VENC_LOG(3, "pid(%u) userchan(%d) device(%d) chnl(%d),resume schedule error \n", x->owner_tgid,
                     x->user_chn, (int)x->device_id, (int)x->chn_num);
            return (s32)r;
        }
    }
    return 0;
}

// Unregistration from the pre-processing: scheduling stops, the codec and
// rate control reset, scheduling resumes.
static s32 venc_un_register_chn(s32 chn, struct venc_chn_ctx *x, u32 *type)
{
    // The word holds the channel's own index while it is registered and -1 otherwise, so any
    // mismatch means there is nothing to unregister.
    if (x->registered_id != chn) {
        VENC_LOG(3, "chnl is empty or registered by chnl: %d, can't unregister pid:%u userchn:%d device:%d chnl:%d! \n",
                 (int)x->registered_id, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
        return (s32)VENC_ERR_NOT_PERM;
    }
    s32 sr = venc_stop_schedule(chn, x->sched_type);
    if (sr != 0)
        return sr;
    *type = x->sched_type;
    unsigned long f;
    // The pass state, frame counts and picture queue are cleared in one lock hold, so a holder of
    // the lock never sees an emptied queue with the old counters.
    venc_ctx_lock(x, &f);
    x->last_time_ref = 1;
    x->frm_rate_acc = 0;
    x->tile_idx = 0;
    x->start_pass = x->int_pass = x->cfg_pass = 0;
    x->started = 0;
    x->reencode = 0;
    x->snapshot = 0;
    x->frames_left_enc = 0;
    x->generation++;
    venc_clear_all_queue(x);
    osal_spin_unlock_irqrestore(&x->lock, &f);
    // Comes after the unlock, so a woken thread that wants the same lock doesn't have to spin for
    // it.
    osal_wakeup(&x->wait_pic);
    venc_stream_lists_reset(chn, x);
    return 0;
}

// The scheduler's release of a channel: nothing to give back here.
static void venc_destroy_group_call_back(s32 chn, void *ext)
{
    (void)chn;
    (void)ext;
}

// Only the owning process may destroy a channel, and only after reception has stopped. Up to the
// unregistration each failure leaves the channel created; after it, destruction runs through and
// an error only shows in the result.
s32 venc_destroy_chn(s32 chn)
{
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    if (!cmpi_get_module_name(QM_ID_CHNL) || !mod_slots(QM_ID_CHNL)) {
        VENC_LOG(3, "Error 0x%x: mod %d unexist or not support\n", VENC_ERR_NOT_READY, (int)QM_ID_CHNL);
        return (s32)VENC_ERR_NOT_READY;
    }
    struct venc_chn_ctx *x = venc_chn(chn);
    // Not interruptible, unlike in creation: venc_close_chn ignores the result, so a wait broken
    // off by a signal would leave the channel behind.
    osal_down_uninterruptible(&x->sem);
    u32 tgid = (u32)osal_get_current_tgid();
    // Another process gets the same code as for a channel that was never created.
    if (venc_created(x) && x->owner_tgid != tgid) {
        VENC_LOG(3, "venc pid %u is inconsistent with current pid:%u userchn %d device %d chnl %d!\n", x->owner_tgid,
                 tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    if (!venc_created(x)) {
        VENC_LOG(4, "venc pid %u userchn %d device %d chnl %d not created!\n", tgid, x->user_chn,
                 (int)((u32)chn / VENC_CHN_PER_DEV), (int)((u32)chn % VENC_CHN_PER_DEV));
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    // A limited run started with a frame count sets this flag too. venc_stop_recv_pic clears it.
    if (x->receiving) {
        VENC_LOG(3,
                 "Error 0x%x: venc pid:%u userchn:%d device:%d chnl:%d has been start receive pic, not support "
                 "destroy_chn\n",
                 VENC_ERR_NOT_PERM, tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_PERM;
    }
    u32 type = 0;
    if (venc_un_register_chn(chn, x, &type) != 0) {
        VENC_LOG(3,
                 "Error 0x%x: because unregister venc pid %u userchn %d device %d chnl %d from chnl, can't destroy "
                 "venc!\n",
                 VENC_ERR(0x12), tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
        osal_up(&x->sem);
        return (s32)VENC_ERR(0x12);
    }
    struct chnl_unreg_info ui = {type, venc_destroy_group_call_back, x->device_id};
    u32 ur = SLOT_CALL(QM_ID_CHNL, CHNL_UNREGISTER, chnl_unregister, chn, &ui);
    // The code for a channel unknown to the scheduler is accepted, since the channel is then
    // already out of its hands.
    if (ur != 0 && ur != 0xA0048005u) {
        VENC_LOG(3, "because un_register venc pid %u userchn %d device %d chnl %d from chnl, can't destroy venc!\n",
                 tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
        osal_up(&x->sem);
        return (s32)ur;
    }
    // The scheduler has let the channel go: from here destruction runs to
    // the end, and a codec error becomes its result. Each returning
    // picture node wakes the wait; it ends when every node is free.
    x->destroying = 1;
    // A lambda that captures nothing converts to the plain function pointer the wait takes, so the
    // context reaches it through this struct.
    struct dwait {
        struct venc_chn_ctx *x;
    } dw = {x};
    // When all VENC_PIC_NODES nodes are free already, the wait is skipped and wr is 1. Otherwise
    // the lambda is the wake condition. A result of 0 or less is logged and destruction goes on.
    int wr = venc_free_pic_count(x) == VENC_PIC_NODES
                 ? 1
                 : osal_wait_timeout_uninterruptible(
                       &x->wait_destroy,
                       [](const void *p) -> int {
                           return venc_free_pic_count(((const struct dwait *)p)->x) == VENC_PIC_NODES;
                       },
                       &dw, 20000);
    if (wr <= 0)
        VENC_LOG(3, "venc pid %u userchn %d device %d chnl %d wait venc_condition_call_back0 error, ret %d.\n",
                 tgid, x->user_chn, (int)x->device_id, (int)x->chn_num, wr);
    x->destroying = 0;
    u32 cr = venc_codec_destroy(x->payload, chn);
    u32 rr = x->payload == VENC_PT_JPEG ? 0u : SLOT_CALL(QM_ID_RC, RC_SLOT_DESTROY_CHN, rc_destroy_chn, (u32)chn);
    // A code whose low 13 bits are 5 counts as done. The scheduler's code for an unknown channel
    // has the same bits: 0xA0048005 & 0x1FFF = 5.
    if ((cr & 0x1FFFu) == 5)
        cr = 0;
    if ((rr & 0x1FFFu) == 5)
        rr = 0;
    // If both fail, the rate-control error is the one returned.
    u32 result = rr != 0 ? rr : cr;
    // Cleared before the lists and pictures are freed, so that later checks already find the
    // channel gone.
    __atomic_store_n(&x->created, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&x->registered_id, -1, __ATOMIC_RELEASE);
    venc_stream_lists_free(x);
    venc_pic_set_free(x);
    // Woken after `created` is cleared, so a thread that tests it again on waking sees that the
    // channel no longer exists.
    osal_wakeup(&x->wait_pic);
    osal_wakeup(&x->wait_stream);
    venc_reset_key_points(chn);
    g_venc_dfx_info[chn].used = 0;
    // Only after the codec's channel is destroyed, as the codec was given this memory, and before
    // the memory file closes below.
    venc_release_user_buf(x);
    x->buf_mode = 0;
    if (x->user_mode != VENC_USER_MODE_DEFAULT)
        venc_event_state_free(x);
    x->user_mode = VENC_USER_MODE_DEFAULT;
    if (x->mfile_inited)
        media_mem_file_uninit(&x->mfile);
    x->mfile_inited = 0;
    venc_unset_vf(chn, x);
    memset(&g_venc_dfx_info[chn], 0, sizeof(g_venc_dfx_info[chn]));
    osal_up(&x->sem);
    // If this was the last counted channel, one of a different user mode can be created from here
    // on.
    venc_sub_used_usr_chn_num();
    // The figures are logged before venc_reset_task_time clears them for the next channel on this
    // index.
    const struct venc_task_cost_time *tt = venc_get_task_cost_time();
    if (tt)
        VENC_LOG(6, "chn %d, max task time = %u, min task time = %u, average task time = %u, frame_cnt = %u",
                 (int)chn, tt[chn].max, tt[chn].min, tt[chn].avg, tt[chn].count);
    venc_reset_task_time(chn);
    return venc_relabel((s32)result);
}

// A count of -1 receives without limit, a positive count takes that many frames, and 0 or any
// other negative number is refused.
s32 venc_start_recv_frame(s32 chn, s32 count)
{
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    struct venc_chn_ctx *x = venc_chn(chn);
    if (osal_down_interruptible(&x->sem) != 0)
        return -512;
    if (!venc_created(x)) {
        VENC_LOG(3, "Error 0x%x: check create:venc pid %u userchn %d device %d chnl %d not created!\n",
                 VENC_ERR_UNEXIST, (u32)osal_get_current_tgid(), x->user_chn, (int)((u32)chn / VENC_CHN_PER_DEV),
                 (int)((u32)chn % VENC_CHN_PER_DEV));
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    unsigned long f;
    if (count == -1) {
        // Repeating the call with -1 succeeds, as this branch has no busy test. It leaves the
        // snapshot flag and the frame counts alone.
        venc_ctx_lock(x, &f);
        x->receiving = 1;
        osal_spin_unlock_irqrestore(&x->lock, &f);
        VENC_LOG(6, "venc pid %u userchn %d device %d chnl %d start receive pic ok \n", x->owner_tgid, x->user_chn,
                 (int)x->device_id, (int)x->chn_num);
    } else if (count > 0) {
        venc_ctx_lock(x, &f);
        // Test and set share one lock hold. A count of 3 sets both counters to 3; a second call
        // with a positive count before the end finds a flag set, changes nothing and gets
        // VENC_ERR_NOT_PERM.
        bool busy = x->receiving || x->snapshot;
        if (!busy) {
            x->receiving = 1;
            x->snapshot = 1;
            x->frames_left_recv = (u32)count;
            x->frames_left_enc = (u32)count;
        }
        osal_spin_unlock_irqrestore(&x->lock, &f);
        if (busy) {
            VENC_LOG(3, "Error 0x%x: check venc pid %u userchn %d device %d chnl %d is receiving pic\n",
                     VENC_ERR_NOT_PERM, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num);
            osal_up(&x->sem);
            return (s32)VENC_ERR_NOT_PERM;
        }
    } else {
        VENC_LOG(3,
                 "Error 0x%x: check venc pid %u userchn %d device %d chnl %d recv_frame_num %d is illegal,should be -1 "
                 "or > 0",
                 VENC_ERR_ILLEGAL_PARAM, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num, (int)count);
        osal_up(&x->sem);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    osal_up(&x->sem);
    return 0;
}

// Also succeeds on a created channel that isn't receiving. Pictures already queued are not removed
// here; venc_un_register_chn does that on destruction.
s32 venc_stop_recv_pic(s32 chn)
{
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    struct venc_chn_ctx *x = venc_chn(chn);
    // Not interruptible, so that the stop in venc_close_chn can't be skipped by a signal.
    osal_down_uninterruptible(&x->sem);
    if (!venc_created(x)) {
        VENC_LOG(3, "Error 0x%x: check create:venc pid %u userchn %d device %d chnl %d not created!\n",
                 VENC_ERR_UNEXIST, (u32)osal_get_current_tgid(), x->user_chn, (int)((u32)chn / VENC_CHN_PER_DEV),
                 (int)((u32)chn % VENC_CHN_PER_DEV));
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    unsigned long f;
    venc_ctx_lock(x, &f);
    // Flags and counts go together under the lock, so a later start with a count finds neither
    // flag set.
    x->receiving = 0;
    x->snapshot = 0;
    x->frames_left_recv = 0;
    x->frames_left_enc = 0;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    osal_up(&x->sem);
    return 0;
}

// Cleanup for a closing process, whose results are dropped. The index is not checked before it is
// used, so the caller must pass a valid one.
void venc_close_chn(s32 chn)
{
    struct venc_chn_ctx *x = venc_chn(chn);
    u32 tgid = (u32)osal_get_current_tgid();
    VENC_LOG(6, "venc_close: tgid:%d pid:%d ctxpid:%d ve_chn:%d", (int)tgid, osal_get_current_pid(),
             (int)x->owner_tgid, (int)chn);
    // Channels of other processes are left alone. This look is taken without the semaphore, but
    // both calls below test creation again while holding it.
    if (!venc_created(x) || x->owner_tgid != tgid)
        return;
    // Has to come first, because venc_destroy_chn refuses a channel that is still receiving.
    venc_stop_recv_pic(chn);
    venc_destroy_chn(chn);
}
