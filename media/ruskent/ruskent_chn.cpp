// JPEG channels: creation and destruction with their resources, reset,
// attributes and their checks, the user parameters, the module parameters
// per device and VF, and the per-channel unique id.
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "ruskent_internal.h"
#include "ulvaris.h"
#include "vb.h"

// Keeps the table of JPEG channel contexts and the settings that hang on it. Creation builds a
// context privately, with its stream buffer and SMMU binding, and enters it in g_jpege_chn_ctx
// only once nothing more can fail; destruction takes it out of the table before releasing those
// resources. g_jpege_sem serialises creation, destruction and module parameter changes, while the
// spinlock in a context covers updates of its settings and buffer positions. Successful changes to
// the user parameters also raise the channel's unique id. Module parameters can change only while
// no channel exists on their device and VF.
#define CHN_CHECK(chn)                        \
    do {                                      \
        if ((chn) < 0 || (u32)(chn) >= JPEGE_MAX_CHN) \
            return JPEGE_ERR_CHN_ID;          \
    } while (0)

static void **comm_table(void) { return jpege_table(QM_ID_DVPP_COMM); }

// A missing table or an empty slot gives the error 0xA00B8010, so creation fails instead of going
// on without a binding. Otherwise the callee's own result is returned, 0 meaning bound.
static u32 smmu_bind(struct jpege_chn_ctx *c)
{
    void **comm = comm_table();
    if (!comm || !comm[DVPP_COMM_SMMU_BIND])
        return JPEGE_ERR(0x10);
    // The table holds plain pointers, so the entry is cast to the type of the declared function;
    // slot and declaration have to match.
    return ((decltype(&dvpp_smmu_bind))comm[DVPP_COMM_SMMU_BIND])(&c->bind, c->dev_id, NULL);
}

// Does nothing when the table or its entry is absent, so teardown can go on; no result is
// reported.
static void smmu_unbind(struct jpege_chn_ctx *c)
{
    void **comm = comm_table();
    if (comm && comm[DVPP_COMM_SMMU_UNBIND])
        ((decltype(&dvpp_smmu_unbind))comm[DVPP_COMM_SMMU_UNBIND])(&c->bind, NULL);
}

// Returns 0 when the channel may be created with this DCF setting, -1 when DCF is asked for but
// the buffer module does not confirm support.
s32 jpege_hal_check_dcf(const struct jpege_chn_attr *attr)
{
    if (attr->support_dcf != 1)
        return 0;
    void **vb = jpege_table(QM_ID_VB);
    // Starts as "not supported", so an absent buffer module or an empty slot refuses DCF just as a
    // negative answer does.
    u32 ok = 0;
    if (vb && vb[VB_IS_SUPPLEMENT_SUPPORT])
        ok = (u32)((decltype(&vb_is_supplement_support))vb[VB_IS_SUPPLEMENT_SUPPORT])(1);
    if (!ok) {
        JPEGE_LOG(3, "VENC SUPPORT DCF ");
        return -1;
    }
    return 0;
}

// Shared by creation and by jpege_check_attr when the picture size changes. A picture exactly as
// large as the maximum passes: with maxima of 1920 x 1080, 1920 x 1080 is accepted and 1080 x 1920
// is refused for its height, although the areas are equal.
s32 jpege_check_chn_attr(const struct jpege_chn_attr *attr)
{
    // Each side is held against its own maximum, so no product can wrap.
    if (attr->pic_width > attr->max_pic_width || attr->pic_height > attr->max_pic_height) {
        JPEGE_LOG(3,
                  "pic_height* pic_width(%llu) should be less than or equal to max_pic_height* "
                  "maxu32_pic_width(%llu),but not!",
                  (unsigned long long)attr->pic_width * attr->pic_height,
                  (unsigned long long)attr->max_pic_width * attr->max_pic_height);
        return -1;
    }
    // Leaves only 0 and 1, so the next test can treat 1 as the sole request for DCF.
    if (attr->support_dcf >= 2) {
        JPEGE_LOG(3, "support_dcf(%d) err! should be QM_TRUE or QM_FALSE!", (int)attr->support_dcf);
        return -1;
    }
    if (attr->support_dcf == 1 && jpege_hal_check_dcf(attr) != 0) {
        JPEGE_LOG(3, "VENC attr support_dcf:%d,but don't config supplement_support ", (int)attr->support_dcf);
        return -1;
    }
    return 0;
}

// Copies the context's memory total into the diagnostics record, or does nothing if there is no
// record. It reads the context, so it has to run before that is freed.
static void dfx_mem(s32 chn, const struct jpege_chn_ctx *c)
{
    struct venc_dfx_info *d = jpege_dfx(chn);
    if (d)
        d->mem_usage = c->mfile.total;
}

// First-time setup of a context that is not yet in the table, which is why it takes no lock.
// jpege_param_init is the counterpart for a live channel and keeps some of the counters this one
// clears.
static void jpege_init_chn_state(s32 chn, struct jpege_chn_ctx *c)
{
    c->first_pack = 1;
    jpege_default_user_param(c);
    jpege_valid_user_param(c);
    jpege_init_pic_par(chn, c);
    // Wipes the whole statistics block, so the non-zero values, the limit of 200 streams and the
    // channel number, must be set after it.
    memset(&c->st, 0, sizeof(c->st));
    c->st.max_stream_num = 200;
    c->st.buf_strm_cnt = 0;
    c->st.chn = (u32)chn;
    c->st.reset_cnt = 0;
    c->osd_seen = 0;
    c->put_flag = 0;
}

// On success the context belongs to the table until jpege_destroy_chn. On failure whatever was
// acquired is given back in reverse order and the table stays as it was.
u32 jpege_create_chn(s32 chn, const struct jpege_chn_attr *attr, struct jpege_out_buf_desc *out)
{
    // The macro returns from the calling function on a number outside 0 to 511, so it must come
    // before the number is used as an index.
    CHN_CHECK(chn);
    JPEGE_LOG(6, "enter jpege create device_%d chn_%d ", chn / 256, chn % 256);
    if (!attr || !out)
        return JPEGE_ERR_NULL;
    // An early answer taken without the semaphore; the same test is repeated under it before the
    // context is published.
    if (g_jpege_chn_ctx[chn]) {
        JPEGE_LOG(3, "the channel is already exist!");
        return JPEGE_ERR_EXIST;
    }
    if (jpege_check_chn_attr(attr) != 0) {
        JPEGE_LOG(3, "chn attr invalid!");
        return JPEGE_ERR_PARAM;
    }
    // The device and VF numbers are later used to pick the module parameters, so they are bounded
    // here: device 0 or 1, VF 0 to 8.
    if (attr->buf_mode > JPEGE_BUF_ZERO_COPY || attr->device_id >= JPEGE_MAX_DEV || attr->vf_id >= JPEGE_MAX_VF) {
        JPEGE_LOG(3, "chn attr invalid!");
        return JPEGE_ERR_PARAM;
    }
    // Zero-copy channels skip the size test; the other two buffer modes must pass it.
    if (attr->buf_mode != JPEGE_BUF_ZERO_COPY && jpege_check_buffer_size_scope(attr) != 0) {
        JPEGE_LOG(3, "chn buf_size illegal!");
        return JPEGE_ERR_PARAM;
    }
    // Zeroed memory matters: flags such as bound and lock_ready start out false, and fields not
    // set below start at 0.
    auto *c = (struct jpege_chn_ctx *)vzalloc(sizeof(struct jpege_chn_ctx));
    if (!c) {
        JPEGE_LOG(3, "jpege alloc chn context failed!");
        return JPEGE_ERR_NOMEM;
    }
    u32 ret;
    // Ties the channel's memory accounting to the calling process and channel number. It comes
    // before the buffer is obtained, and a failure here has only the context to free.
    if (media_mem_file_init(&c->mfile, (u32)current->tgid, (u32)chn, QM_ID_JPEGE) != 0) {
        JPEGE_LOG(3, "dvpp mem file init failed!");
        vfree(c);
        return JPEGE_ERR_PARAM;
    }
    // The identity fields and the zero-copy flag are filled in first because
    // jpege_handle_out_buffer receives the context next.
    c->chn_id = chn;
    c->dev_id = attr->device_id;
    c->vf_id = attr->vf_id;
    c->zero_copy = attr->buf_mode == JPEGE_BUF_ZERO_COPY;
    ret = jpege_handle_out_buffer(c, attr, out);
    if (ret != 0) {
        // Merges the module's error base into the code: a result of 0xC becomes 0xA00B800C, which
        // is JPEGE_ERR_NOMEM. A code that already carries the base is unchanged by the OR.
        ret = 0xA00B8000u | ret;
        goto undo_mem;
    }
    memcpy(&c->attr, attr, sizeof(c->attr));
    spin_lock_init(&c->lock);
    c->lock_ready = true;
    // Needs the attributes copied and the lock initialised above, since it derives the channel's
    // state from the context.
    jpege_init_chn_state(chn, c);
    ret = smmu_bind(c);
    if (ret != 0) {
        JPEGE_LOG(3, "device:%d chn:%d call_dvpp_comm_smmu_bind failed %d ", (int)c->dev_id, chn % 256, (int)ret);
        goto undo_buf;
    }
    c->bound = true;
    // The wait can be broken by a signal. The undo labels do not release the SMMU binding, so each
    // exit after the bind has to unbind by itself.
    if (down_interruptible(&g_jpege_sem) != 0) {
        smmu_unbind(c);
        // -512 is the kernel's ERESTARTSYS; as u32 the caller sees 0xFFFFFE00, not a code with the
        // module's error base.
        ret = (u32)-512;
        goto undo_buf;
    }
    // Two callers may both have passed the first test for the same number. The semaphore lets one
    // publish; the other finds the entry taken and undoes its own work.
    if (g_jpege_chn_ctx[chn]) {
        up(&g_jpege_sem);
        JPEGE_LOG(3, "the channel is already exist!");
        smmu_unbind(c);
        ret = JPEGE_ERR_EXIST;
        goto undo_buf;
    }
    // From here other calls can find the channel, so the context has to be complete by now.
    g_jpege_chn_ctx[chn] = c;
    dfx_mem(chn, c);
    // The first channel takes the module reference and the flag remembers it, so further channels
    // do not take another. Destruction of the last one gives it back.
    if (g_jpege_is_working == 0) {
        jpege_module_ref(0);
        g_jpege_is_working = 1;
    }
    up(&g_jpege_sem);
    // The id is raised, not set, and destruction leaves it alone, so a channel recreated under the
    // same number does not start with its predecessor's id.
    g_jpege_chn_uniqe_index[chn]++;
    return 0;

// Entered once the buffer exists, and falls through to the steps for the accounting record and the
// context.
undo_buf:
    jpege_free_out_buffer(c);
undo_mem:
    media_mem_file_uninit(&c->mfile);
    vfree(c);
    return ret;
}

// Undoes jpege_create_chn and drops the module reference when the table becomes empty.
u32 jpege_destroy_chn(s32 chn)
{
    JPEGE_LOG(6, "enter jpege destroy device_%d chn_%d ", chn / 256, chn % 256);
    CHN_CHECK(chn);
    // This wait ignores signals, unlike the one in creation, so a pending signal cannot make
    // destruction fail halfway.
    down(&g_jpege_sem);
    // Read under the semaphore: of two calls for one channel, the second finds NULL and returns
    // JPEGE_ERR_UNEXIST instead of freeing twice.
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    if (!c) {
        up(&g_jpege_sem);
        JPEGE_LOG(3, "device:%d chn:%d is not exist", chn / 256, chn % 256);
        return JPEGE_ERR_UNEXIST;
    }
    // The interrupt path and the stream calls look the channel up under
    // its lock; it leaves the table first.
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    g_jpege_chn_ctx[chn] = NULL;
    spin_unlock_irqrestore(&c->lock, flags);
    jpege_free_out_buffer(c);
    // Runs between freeing the buffer and closing the accounting record, so the diagnostics show
    // what is still charged to the channel at that point.
    dfx_mem(chn, c);
    if (c->bound)
        smmu_unbind(c);
    media_mem_file_uninit(&c->mfile);
    vfree(c);
    // Searches the table for a remaining channel and stops at the first hit. The semaphore is
    // still held, so no creation can slip in between the search and the release of the reference.
    bool any = false;
    for (u32 i = 0; i < JPEGE_MAX_CHN && !any; i++)
        any = g_jpege_chn_ctx[i] != NULL;
    if (!any && g_jpege_is_working) {
        jpege_module_ref(1);
        g_jpege_is_working = 0;
    }
    up(&g_jpege_sem);
    return 0;
}

// Empties the channel without releasing anything: buffer positions, stream count and per-picture
// sizes go to zero, while attributes, user parameters and the stream limit stay.
u32 jpege_reset_chn(s32 chn)
{
    CHN_CHECK(chn);
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    if (!c)
        return JPEGE_ERR_UNEXIST;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    // Only channels with a stream buffer have ring positions to rewind. All four go to 0 together
    // under the lock, so a holder of the lock never sees a half-rewound ring.
    if (!c->zero_copy) {
        struct valg_cb *s = c->strm_cb;
        s->rd_head = s->rd_tail = s->wr_tail = s->wr_head = 0;
        c->ud_cb.rd_head = c->ud_cb.rd_tail = c->ud_cb.wr_tail = c->ud_cb.wr_head = 0;
    }
    // Counts resets, so it goes up here while the values around it are cleared.
    c->st.reset_cnt++;
    c->st.buf_strm_cnt = 0;
    c->dcf_size = c->mpf_extra = c->main_size = c->mpf0_size = c->mpf1_size = c->mpf_cnt = c->queue_idx = 0;
    // Back to the value a new channel starts with.
    c->first_pack = 1;
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

// Tells whether new attributes could be applied to an existing channel, without changing it. Only
// the picture size may differ among the named fields.
u32 jpege_check_attr(s32 chn, const struct jpege_chn_attr *attr)
{
    CHN_CHECK(chn);
    if (!attr)
        return JPEGE_ERR_NULL;
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    if (!c)
        return JPEGE_ERR_UNEXIST;
    const struct jpege_chn_attr *o = &c->attr;
    // These fields were fixed at creation, when the buffer was laid out. The reserved bytes are
    // not compared, so a difference in them is not refused.
    if (o->mjpeg != attr->mjpeg || o->buf_size != attr->buf_size || o->max_pic_width != attr->max_pic_width ||
        o->max_pic_height != attr->max_pic_height || o->by_frame != attr->by_frame ||
        o->support_dcf != attr->support_dcf || o->buf_mode != attr->buf_mode || o->buf_phys != attr->buf_phys ||
        o->buf_virt != attr->buf_virt || o->device_id != attr->device_id || o->vf_id != attr->vf_id) {
        JPEGE_LOG(3, "static param change refused!");
        return JPEGE_ERR_NOT_PERM;
    }
    // An unchanged picture size is accepted at once; the limits need no second test because the
    // stored size and maxima passed it before.
    if (memcmp(o, attr, sizeof(*o)) == 0 ||
        (o->pic_width == attr->pic_width && o->pic_height == attr->pic_height)) {
        JPEGE_LOG(4, "jpege chn attr do not change!");
        return 0;
    }
    if (jpege_check_chn_attr(attr) != 0) {
        JPEGE_LOG(3, "chn attr invalid!");
        return JPEGE_ERR_PARAM;
    }
    return 0;
}

// Reruns the parameter setup after a change of picture size. The one caller here holds the
// channel's lock, and the new attributes must already be in the context.
void jpege_param_init(s32 chn, struct jpege_chn_ctx *c)
{
    jpege_default_user_param(c);
    jpege_valid_user_param(c);
    jpege_init_pic_par(chn, c);
    c->st.max_stream_num = 200;
    // The module parameter decides whether the count of buffered streams survives: with 3 streams
    // buffered, a flag of 1 leaves 0 and any other value leaves 3.
    if (jpege_mod_param_with_vf(c->dev_id, c->vf_id)->clear_stream_buf == 1)
        c->st.buf_strm_cnt = 0;
    c->color2grey = 0;
    c->osd_seen = 0;
    c->dcf_size = c->mpf_extra = c->main_size = c->mpf0_size = c->mpf1_size = c->mpf_cnt = c->queue_idx = 0;
    // The wipe below would lose these three values, so they are carried across it. The stream
    // count is read after the step above, so a cleared count stays cleared.
    u32 keep = c->st.buf_strm_cnt, max = c->st.max_stream_num, fmt = c->st.last_fmt;
    memset(&c->st, 0, sizeof(c->st));
    c->st.buf_strm_cnt = keep;
    c->st.max_stream_num = max;
    c->st.last_fmt = fmt;
    c->st.reset_cnt = 0;
    c->st.chn = (u32)chn;
}

// Applies attributes that jpege_check_attr accepts. A new picture size also sets the parameters up
// again; with the same size only the stored record is refreshed.
u32 jpege_set_chn_attr(s32 chn, const struct jpege_chn_attr *attr)
{
    CHN_CHECK(chn);
    if (!attr)
        return JPEGE_ERR_NULL;
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    if (!c)
        return JPEGE_ERR_UNEXIST;
    // The stream buffer was laid out for the static attributes: a change
    // of them, or a size beyond the maxima, is refused as the check does.
    u32 r = jpege_check_attr(chn, attr);
    if (r != 0)
        return r;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    // Counts 16 x 16 blocks with both sides rounded up: 1920 x 1080 gives 120 * 68 = 8160, so the
    // message appears when mcu_per_ecs is above 16320. It is only a message; the call goes on.
    u32 mcus = ((attr->pic_width + 15) / 16) * ((attr->pic_height + 15) / 16);
    if (c->user.mcu_per_ecs > 2 * mcus)
        JPEGE_LOG(3, "when change the channel width(%d) or height(%d) ,conflict with the mcu_per_ecs(%d)!",
                  (int)attr->pic_width, (int)attr->pic_height, (int)c->user.mcu_per_ecs);
    // Has to be worked out before the copy below, which overwrites the old size.
    bool same = attr->pic_width == c->attr.pic_width && attr->pic_height == c->attr.pic_height;
    if (!same)
        c->osd_pending = 0;
    // Copies the whole record, so reserved bytes are taken over even when the size is the same.
    memcpy(&c->attr, attr, sizeof(c->attr));
    if (!same)
        jpege_param_init(chn, c);
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

u32 jpege_get_chn_attr(s32 chn, struct jpege_chn_attr *attr)
{
    CHN_CHECK(chn);
    if (!attr)
        return JPEGE_ERR_NULL;
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    if (!c)
        return JPEGE_ERR_UNEXIST;
    memcpy(attr, &c->attr, sizeof(*attr));
    return 0;
}

// ---------------------------------------------------------------- user parameters
static u32 jpege_check_param(const struct jpege_param *p)
{
    if (!p)
        return JPEGE_ERR_NULL;
    // Accepts 1 to 100, or -1, which selects the caller's own tables.
    if ((p->qfactor < 1 || p->qfactor > 100) && p->qfactor != -1) {
        JPEGE_LOG(3, "qfactor(%d) err! should be [%d,%d] or %d!", p->qfactor, 1, 100, -1);
        return JPEGE_ERR_PARAM;
    }
    // A zero in any of the three tables is refused, even when qfactor is 1 to 100 and the tables
    // will not be stored, so callers must fill them in both cases.
    for (int t = 0; t < 3; t++)
        for (int i = 0; i < 64; i++)
            if (p->qtable[t][i] == 0) {
                JPEGE_LOG(3, "qtable err! should be (0,255]!");
                return JPEGE_ERR_PARAM;
            }
    return 0;
}

// The new quality goes both to the stored user setting and to the working copy, under the lock, so
// the two cannot be seen apart by a holder of it.
u32 jpege_set_param(s32 chn, const struct jpege_param *p)
{
    u32 err;
    // The lookup returns NULL with the reason in err, which is passed on unchanged.
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return err;
    if (!p)
        return JPEGE_ERR_NULL;
    if (jpege_check_param(p) != 0) {
        JPEGE_LOG(3, "jpege set param err! ");
        return JPEGE_ERR_PARAM;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->user.qfactor = p->qfactor;
    c->work.quality = p->qfactor;
    // With a quality of 1 to 100 the tables kept in the context stay as they are.
    if (p->qfactor == -1)
        memcpy(c->user.qtable, p->qtable, sizeof(c->user.qtable));
    // Raised only after validation, so a refused call leaves the id unchanged.
    g_jpege_chn_uniqe_index[chn]++;
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

u32 jpege_get_param(s32 chn, struct jpege_param *p)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return err;
    if (!p)
        return JPEGE_ERR_NULL;
    // The lock keeps the quality and the tables from being read half way through a change.
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    p->qfactor = c->user.qfactor;
    memcpy(p->qtable, c->user.qtable, sizeof(p->qtable));
    p->mcu_per_ecs = c->user.mcu_per_ecs;
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

// A table the coder can use: at most 12 (DC) or 162 (AC) symbols, and for
// the Y and chroma tables at least one symbol and a canonical code that
// fits (no code of all ones).
static bool huff_ok(const u8 *t, u32 max, bool used)
{
    // code holds the next free canonical code of the current length. After adding the codes of
    // length l it must stay below 2^l, otherwise the all-ones code was used or the length
    // overflowed. Two codes of length 1 give 2, which is not below 2, and are refused; one of
    // length 1 and one of length 2 give 1, then 2 + 1 = 3, below 4, and pass.
    u32 total = 0, code = 0;
    for (u32 l = 1; l <= 16; l++) {
        total += t[l - 1];
        code += t[l - 1];
        if (used && code >= (1u << l))
            return false;
        code <<= 1;
    }
    // Keeps the counts within the symbol values the record has room for; this applies to unused
    // tables too.
    if (total > max)
        return false;
    return !used || total > 0;
}

// The first two tables of each kind must be usable. The third may be empty, and only its symbol
// total is limited.
int jpege_check_huffman(const struct jpege_huffman_param *h)
{
    for (int i = 0; i < 3; i++)
        if (!huff_ok(h->dc[i], 12, i < 2) || !huff_ok(h->ac[i], 162, i < 2))
            return -1;
    return 0;
}

// The tables are checked before the lock is taken and replaced as one block, so a refused set
// leaves the old tables whole.
u32 jpege_set_huffman_param(s32 chn, const struct jpege_huffman_param *p)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return err;
    if (!p)
        return JPEGE_ERR_NULL;
    if (jpege_check_huffman(p) != 0) {
        JPEGE_LOG(3, "huffman table err! counts or codes out of range");
        return JPEGE_ERR_PARAM;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    memcpy(&c->user.huff, p, sizeof(*p));
    g_jpege_chn_uniqe_index[chn]++;
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

u32 jpege_get_huffman_param(s32 chn, struct jpege_huffman_param *p)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return err;
    if (!p)
        return JPEGE_ERR_NULL;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    memcpy(p, &c->user.huff, sizeof(*p));
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

// Stores both words as given, without a range check, and raises the unique id.
u32 jpege_set_compact_param(s32 chn, const struct jpege_compact_param *p)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return err;
    if (!p)
        return JPEGE_ERR_NULL;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->user.compact[0] = p->word[0];
    c->user.compact[1] = p->word[1];
    g_jpege_chn_uniqe_index[chn]++;
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

u32 jpege_set_chn_param(s32 chn, const struct jpege_chn_param *p)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return err;
    if (!p)
        return JPEGE_ERR_NULL;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    if (p->max_stream_num != c->st.max_stream_num)
        c->st.max_stream_num = p->max_stream_num;
    // An unchanged grey setting ends the call with success and without raising the unique id.
    if (p->color2grey == c->color2grey) {
        spin_unlock_irqrestore(&c->lock, flags);
        return 0;
    }
    // Comes after the comparison and before the store, so the context never takes a grey value
    // above 1 from this call. The lock is dropped before logging.
    if (p->color2grey > 1) {
        spin_unlock_irqrestore(&c->lock, flags);
        JPEGE_LOG(3, "check venc chnl %d color2grey param!", chn);
        JPEGE_LOG(3, "chnl(%d) set_chn_param err", chn);
        return JPEGE_ERR_PARAM;
    }
    c->color2grey = p->color2grey;
    g_jpege_chn_uniqe_index[chn]++;
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

u32 jpege_get_chn_param(s32 chn, struct jpege_chn_param *p)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return err;
    if (!p)
        return JPEGE_ERR_NULL;
    p->color2grey = c->color2grey;
    p->rsv = 0;
    p->max_stream_num = c->st.max_stream_num;
    return 0;
}

// ---------------------------------------------------------------- module parameters
static bool mod_chn_exists(u32 dev, u32 vf, u32 *which)
{
    for (u32 i = 0; i < JPEGE_MAX_CHN; i++) {
        struct jpege_chn_ctx *c = g_jpege_chn_ctx[i];
        if (c && c->dev_id == dev && c->vf_id == vf) {
            *which = i % JPEGE_CHN_PER_DEV;
            return true;
        }
    }
    return false;
}

// Values equal to the current ones succeed even while channels exist; a real change is refused
// then.
u32 jpege_set_mod_para(u32 dev, u32 vf, const struct jpege_mod_param *p)
{
    if (!p)
        return JPEGE_ERR_NULL;
    if (dev >= JPEGE_MAX_DEV || vf >= JPEGE_MAX_VF) {
        JPEGE_LOG(3, "param is illegal, device_id:%u should be [0, %u), and vf_id:%u should be [0, %u).", dev,
                  JPEGE_MAX_DEV, vf, JPEGE_MAX_VF);
        return JPEGE_MOD_ERR_PARAM;
    }
    struct jpege_mod_param *cur = &g_jpege_mod_param[dev][vf];
    if (memcmp(cur, p, sizeof(*p)) == 0)
        return 0;
    if (down_interruptible(&g_jpege_sem) != 0) {
        JPEGE_LOG(3, "g_jpege_sem osal_down_interruptible failed");
        return JPEGE_ERR_SYS;
    }
    u32 which = 0;
    u32 ret = 0;
    if (mod_chn_exists(dev, vf, &which)) {
        JPEGE_LOG(4, "JPEGE device %d chn %d vf_id %u has been created! can't set JPEGE mod param", (int)dev,
                  (int)which, vf);
        up(&g_jpege_sem);
        return JPEGE_MOD_ERR_NOT_PERM;
    }
    // Above 1 is a parameter error, while 0 is a legal value that is not supported and gets the
    // other code further down.
    if (p->one_stream_buffer > 1) {
        JPEGE_LOG(3, "module_param: jpege_one_stream_buffer(%u) is illegal, should be [0, 1]", p->one_stream_buffer);
        ret = JPEGE_MOD_ERR_PARAM;
    } else if (jpege_chip_type() == 5) {
        // On chip type 5 the range tests come before the support tests, so one_stream_buffer 0
        // with viza_buf_mode 2 answers with the parameter error. The only set that passes is 1, 0,
        // 1, 0 in field order.
        if (p->viza_buf_mode > 1) {
            JPEGE_LOG(3, "module_param: jpege_viza_buf_mode(%u) is illegal, should be [0, 1]", p->viza_buf_mode);
            ret = JPEGE_MOD_ERR_PARAM;
        } else if (p->clear_stream_buf > 1) {
            JPEGE_LOG(3, "module_param: jpege_clear_stream_buf(%u) is illegal, should be [0, 1]", p->clear_stream_buf);
            ret = JPEGE_MOD_ERR_PARAM;
        } else if (p->dering_mode != 0) {
            JPEGE_LOG(3, "module_param: jpege_dering_mode(%u) is illegal, should be 0", p->dering_mode);
            ret = JPEGE_MOD_ERR_PARAM;
        } else if (p->one_stream_buffer != 1) {
            JPEGE_LOG(3, "modifying jpege mod param one_stream_buffer is not supported, it should be %u!", 1u);
            ret = JPEGE_MOD_ERR_NOT_SUPPORT;
        } else if (p->viza_buf_mode != 0) {
            JPEGE_LOG(3, "modifying jpege mod param viza_buf_mode is not supported, it should be %u!", 0u);
            ret = JPEGE_MOD_ERR_NOT_SUPPORT;
        } else if (p->clear_stream_buf != 1) {
            JPEGE_LOG(3, "modifying jpege mod param clear_stream_buf is not supported, it should be %u!", 1u);
            ret = JPEGE_MOD_ERR_NOT_SUPPORT;
        }
    } else if (p->one_stream_buffer != 1) {
        ret = JPEGE_MOD_ERR_NOT_SUPPORT;
    }
    if (ret != 0)
        JPEGE_LOG(3, "mod param err");
    else
        cur->one_stream_buffer = p->one_stream_buffer;
    // The refusals of the chain above also end here, so the semaphore is released once for all of
    // them.
    up(&g_jpege_sem);
    return ret;
}

// Like jpege_set_mod_para, works only while the device and VF have no channel, so a live channel
// does not see its module parameters change.
u32 jpege_reset_mod_para(u32 dev, u32 vf)
{
    if (dev >= JPEGE_MAX_DEV || vf >= JPEGE_MAX_VF)
        return JPEGE_MOD_ERR_PARAM;
    if (down_interruptible(&g_jpege_sem) != 0) {
        JPEGE_LOG(3, "g_jpege_sem osal_down_interruptible failed");
        return JPEGE_ERR_SYS;
    }
    u32 which = 0;
    if (mod_chn_exists(dev, vf, &which)) {
        JPEGE_LOG(4, "JPEGE device %d chn %d vf_id %u has been created! can't reset JPEGE mod param", (int)dev,
                  (int)which, vf);
        up(&g_jpege_sem);
        return JPEGE_MOD_ERR_NOT_PERM;
    }
    // In field order: one_stream_buffer 1, viza_buf_mode 0, clear_stream_buf 1, dering_mode 0.
    // This is also the set that jpege_set_mod_para accepts on chip type 5.
    g_jpege_mod_param[dev][vf] = {1, 0, 1, 0};
    up(&g_jpege_sem);
    return 0;
}

u32 jpege_get_mod_para(u32 dev, u32 vf, struct jpege_mod_param *p)
{
    if (!p)
        return JPEGE_ERR_NULL;
    *p = *jpege_mod_param_with_vf(dev, vf);
    return 0;
}

// Hands out the same flag that jpege_param_init consults when deciding whether to clear the stream
// count.
u32 jpege_get_clear_stream_buf_flag(u32 dev, u32 vf, u32 *flag)
{
    if (!flag)
        return JPEGE_ERR_NULL;
    *flag = jpege_mod_param_with_vf(dev, vf)->clear_stream_buf;
    return 0;
}

// ---------------------------------------------------------------- unique id
u32 jpege_set_unique_id(s32 chn, u32 value)
{
    CHN_CHECK(chn);
    g_jpege_chn_uniqe_index[chn] = value;
    return 0;
}

u32 jpege_get_unique_id(s32 chn, u32 *value)
{
    CHN_CHECK(chn);
    if (!value)
        return JPEGE_ERR_NULL;
    *value = g_jpege_chn_uniqe_index[chn];
    return 0;
}
