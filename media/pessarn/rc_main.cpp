// Rate-control module frame: load and unload, the registry record, the
// export table, module parameters per virtual function and the small
// per-channel queries.
#include "rc_internal.h"

// Ties the rate-control module to the rest of the driver: loading fills a table of function
// pointers and registers it, and other modules reach the channel functions through its slots. The
// contexts live in g_rc_ctx, indexed by channel number. A per-channel query looks its context up
// with rc_slot_ctx, which checks the number first, and most then take the channel lock around the
// access. The module parameter has one entry per virtual function and is accessed atomically
// without a lock. Unloading destroys the remaining channels before it takes down what loading set
// up.
struct rc_chn_ctx *g_rc_ctx[RC_MAX_CHN];
osal_semaphore_t g_rc_sem;
u32 rc_chn_uniqe_index[RC_MAX_CHN];
// The default is 1, the value rc_reset_mod_param also restores. The list is written out, so if
// RC_VF_NUM grows it has to grow too, or the new entries start at 0.
u32 g_clr_stat_after_set_br[RC_VF_NUM] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

// The registry record keeps a pointer to this table, so the table has to live as long as the
// registration.
static void *s_export_funcs[RC_EXPORT_SLOTS];
static struct cmpi_module_info s_rc_module;
static osal_proc_entry_t *s_rc_proc;

u32 rc_chk_chn(u32 chn)
{
    if (chn >= RC_MAX_CHN) {
        RC_LOG(3, "device %d chn_id %d err", chn / RC_CHN_PER_DEV, chn % RC_CHN_PER_DEV);
        return RC_ERR_CHN_ID;
    }
    return 0;
}

// Does not check the range, so chn has to have passed rc_chk_chn or an equal test. The acquire
// load keeps reads through the pointer from being ordered ahead of the load itself. Returns null
// for a channel without a context.
struct rc_chn_ctx *rc_get_ctx(u32 chn)
{
    return __atomic_load_n(&g_rc_ctx[chn], __ATOMIC_ACQUIRE);
}

// Calls the first slot of the system module's export table. A missing table or an empty slot gives
// 0, so a zero stamp can mean that no clock was available.
u64 rc_time_stamp(void)
{
    void **t = reinterpret_cast<void **>(cmpi_get_module_func_by_id(QM_ID_SYS));
    if (!t || !t[0])
        return 0;
    return reinterpret_cast<u64 (*)(void)>(t[0])();
}

int rc_profiling_data(void *record)
{
    (void)record;
    return 0;
}
EXPORT_SYMBOL(rc_profiling_data);

// ---------------------------------------------------------------- small per-channel slots
u32 rc_slot_ctx(u32 chn, struct rc_chn_ctx **out)
{
    u32 ret = rc_chk_chn(chn);
    if (ret)
        return ret;
    *out = rc_get_ctx(chn);
    return *out ? 0 : RC_ERR_UNEXIST;
}

// The QP and the lookup errors share the return value, so 0 here is a QP and not a success code.
static u32 rc_get_start_qp(u32 chn)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    return ret ? ret : c->start_qp;
}

// Two modes fix the answer whatever the parameter says: QPMAP gives 1 and FIXQP gives 0. The rest
// report qp_map_en. Mode and parameter are read in one locked section, so a writer that holds the
// lock cannot change one between the two reads.
static u32 rc_get_qp_map_flag(u32 chn, u32 *flag)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    if (!flag)
        return RC_ERR_NULL;
    unsigned long f;
    rc_lock(c, &f);
    if (c->attr.inner_mode == RC_MODE_QPMAP)
        *flag = 1;
    else if (c->attr.inner_mode == RC_MODE_FIXQP)
        *flag = 0;
    else
        *flag = c->param.qp_map_en;
    rc_unlock(c, &f);
    return 0;
}

// A stored value of 1 makes rc_config_hw rewrite detection sets 0 and 1 of an H.265 channel. Other
// values leave the sets alone there.
static u32 rc_set_scene_mode(u32 chn, u32 *mode)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    if (!mode)
        return RC_ERR_NULL;
    unsigned long f;
    rc_lock(c, &f);
    if (c->scene_mode != *mode)
        c->scene_mode = *mode;
    rc_unlock(c, &f);
    return 0;
}

static u32 rc_get_scene_mode(u32 chn, u32 *mode)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    if (!mode)
        return RC_ERR_NULL;
    *mode = c->scene_mode;
    return 0;
}

static u32 rc_get_frame_reencode_cnt(u32 chn, u32 *cnt)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    if (!cnt)
        return RC_ERR_NULL;
    unsigned long f;
    rc_lock(c, &f);
    *cnt = c->d.reenc_cnt;
    rc_unlock(c, &f);
    return 0;
}

u32 rc_insert_frm(u32 chn, u32 value)
{
    struct rc_chn_ctx *c;
    u32 ret = rc_slot_ctx(chn, &c);
    if (ret)
        return ret;
    unsigned long f;
    rc_lock(c, &f);
    c->insert_frm = value;
    rc_unlock(c, &f);
    return 0;
}

// ---------------------------------------------------------------- module parameters per virtual function
// The table has one entry per virtual function 0..8; an index beyond it is
// refused rather than read or written outside the table.
static u32 rc_chk_vf(u32 vf)
{
    if (vf >= RC_VF_NUM) {
        RC_LOG(3, "vf %u err, should be in [%u %u]", vf, 0u, RC_VF_NUM - 1);
        return RC_ERR_ILLEGAL;
    }
    return 0;
}

static u32 rc_set_mod_param(void *unused, u32 vf, u32 *value)
{
    (void)unused;
    if (!value)
        return RC_ERR_NULL;
    if (u32 ret = rc_chk_vf(vf))
        return ret;
    // Only 0 and 1 are accepted, and a refused value leaves the table as it was. Relaxed ordering
    // is enough for the store because the entry is a single word that publishes no other data.
    if (*value > 1) {
        RC_LOG(3, "module_param: clr_stat_after_set_br(%d) is illegal,should be [0, 1]!", *value);
        RC_LOG(3, "check clr_stat_after_set_br err!");
        return RC_ERR_ILLEGAL;
    }
    __atomic_store_n(&g_clr_stat_after_set_br[vf], *value, __ATOMIC_RELAXED);
    return 0;
}

static u32 rc_get_mod_param(void *unused, u32 vf, u32 *value)
{
    (void)unused;
    if (!value)
        return RC_ERR_NULL;
    if (u32 ret = rc_chk_vf(vf))
        return ret;
    *value = __atomic_load_n(&g_clr_stat_after_set_br[vf], __ATOMIC_RELAXED);
    return 0;
}

// Returns a truth value, not an error code: a null pointer or an index outside the table counts as
// different and gives 0.
static u32 rc_is_same_mod_param(void *unused, u32 vf, u32 *value)
{
    (void)unused;
    if (!value || vf >= RC_VF_NUM)
        return 0;
    return __atomic_load_n(&g_clr_stat_after_set_br[vf], __ATOMIC_RELAXED) == *value ? 1 : 0;
}

static u32 rc_reset_mod_param(void *unused, u32 vf)
{
    (void)unused;
    if (u32 ret = rc_chk_vf(vf))
        return ret;
    __atomic_store_n(&g_clr_stat_after_set_br[vf], 1u, __ATOMIC_RELAXED);
    return 0;
}

// ---------------------------------------------------------------- registry record
static int rc_init(void *arg)
{
    (void)arg;
    return 0;
}
static void rc_exit(void) {}
static int rc_get_ver_magic(void) { return QM_VER_MAGIC; }
// Operation 0 takes a module reference and 1 drops one. The count is tested first so that a
// surplus drop does not push it below zero.
static void rc_module_ref_ctrl(int op)
{
    if (op == 0)
        __module_get(THIS_MODULE);
    else if (op == 1) {
        if (module_refcount(THIS_MODULE) > 0)
            module_put(THIS_MODULE);
    } else {
        RC_LOG(3, "unsupport operate %d", op);
    }
}

// Clearing the table leaves slots without an assignment null. The casts drop the signatures, so
// the compiler cannot check a caller: changing a function's parameters means changing each place
// that calls through its slot.
static void rc_export_table_init(void)
{
    memset(s_export_funcs, 0, sizeof(s_export_funcs));
    s_export_funcs[RC_SLOT_CREATE_CHN] = (void *)rc_create_chn;
    s_export_funcs[RC_SLOT_DESTROY_CHN] = (void *)rc_destroy_chn;
    s_export_funcs[RC_SLOT_RESET_CHN] = (void *)rc_reset_chn;
    s_export_funcs[RC_SLOT_START_ONE_FRAME] = (void *)rc_start_one_frame;
    s_export_funcs[RC_SLOT_START_ONE_FRAME2] = (void *)rc_start_one_frame2;
    s_export_funcs[RC_SLOT_CONFIG_HW] = (void *)rc_config_hw;
    s_export_funcs[RC_SLOT_READ_HW] = (void *)rc_read_hw;
    s_export_funcs[RC_SLOT_SET_STREAM_COPY] = (void *)rc_set_stream_copy;
    s_export_funcs[RC_SLOT_END_ONE_FRAME] = (void *)rc_end_one_frame;
    s_export_funcs[RC_SLOT_SET_ATTR] = (void *)rc_set_attr;
    s_export_funcs[RC_SLOT_CHECK_PARAM] = (void *)rc_check_param;
    s_export_funcs[RC_SLOT_SET_PARAM] = (void *)rc_set_param;
    s_export_funcs[RC_SLOT_GET_PARAM] = (void *)rc_get_param;
    s_export_funcs[RC_SLOT_REQUEST_IDR] = (void *)rc_request_idr;
    s_export_funcs[RC_SLOT_GET_START_QP] = (void *)rc_get_start_qp;
    s_export_funcs[RC_SLOT_GET_QP_MAP_FLAG] = (void *)rc_get_qp_map_flag;
    s_export_funcs[RC_SLOT_SET_SCENE_MODE] = (void *)rc_set_scene_mode;
    s_export_funcs[RC_SLOT_GET_SCENE_MODE] = (void *)rc_get_scene_mode;
    s_export_funcs[RC_SLOT_SET_MOD_PARAM] = (void *)rc_set_mod_param;
    s_export_funcs[RC_SLOT_GET_MOD_PARAM] = (void *)rc_get_mod_param;
    s_export_funcs[RC_SLOT_IS_SAME_MOD_PARAM] = (void *)rc_is_same_mod_param;
    s_export_funcs[RC_SLOT_RESET_MOD_PARAM] = (void *)rc_reset_mod_param;
    s_export_funcs[RC_SLOT_FREE_STAT_FIFO_BUF] = (void *)rc_free_stat_fifo_buf;
    s_export_funcs[RC_SLOT_ALLOC_STAT_FIFO_BUF] = (void *)rc_alloc_stat_fifo_buf;
    s_export_funcs[RC_SLOT_CHECK_ATTR] = (void *)rc_check_attr;
    s_export_funcs[RC_SLOT_GET_FRAME_REENCODE_CNT] = (void *)rc_get_frame_reencode_cnt;
    s_export_funcs[RC_SLOT_INSERT_FRM] = (void *)rc_insert_frm;
}

static int __init pessarn_init(void)
{
    s_rc_proc = osal_create_proc_entry("rc", NULL);
    if (!s_rc_proc) {
        RC_LOG(3, "load rc.ko fail !");
        return -1;
    }
    s_rc_proc->read = rc_proc_show;
    // The table has to be filled before the registration below, which makes it reachable for other
    // modules.
    rc_export_table_init();
    memset(&s_rc_module, 0, sizeof(s_rc_module));
    strscpy(s_rc_module.name, "rc", sizeof(s_rc_module.name));
    s_rc_module.mod_id = QM_ID_RC;
    s_rc_module.pfn_init = rc_init;
    s_rc_module.pfn_exit = rc_exit;
    s_rc_module.pfn_get_ver_magic = rc_get_ver_magic;
    s_rc_module.pfn_module_ref_ctrl = rc_module_ref_ctrl;
    s_rc_module.export_funcs = s_export_funcs;
    if (cmpi_register_module(&s_rc_module) != 0) {
        osal_remove_proc_entry("rc", NULL);
        s_rc_proc = NULL;
        RC_LOG(3, "load rc.ko fail !");
        return -1;
    }
    // The semaphore is set up only if the defaults succeeded, so neither failure leaves one to
    // destroy. rc_default_param_exit also runs when its own init failed and has to cope with that.
    // The registration and the proc entry are then undone in reverse order.
    if (rc_default_param_init() != 0 || osal_sema_init(&g_rc_sem, 1) != 0) {
        rc_default_param_exit();
        cmpi_unregister_module(QM_ID_RC);
        osal_remove_proc_entry("rc", NULL);
        s_rc_proc = NULL;
        RC_LOG(3, "load rc.ko fail !");
        return -1;
    }
    RC_LOG(6, "load rc.ko OK!");
    return 0;
}

// Channels go first, while the default parameters, the registration and the semaphore still exist
// for rc_destroy_chn to use. The semaphore goes last.
static void __exit pessarn_exit(void)
{
    // Contexts the encoder left behind are released with the module.
    for (u32 chn = 0; chn < RC_MAX_CHN; chn++)
        if (g_rc_ctx[chn])
            rc_destroy_chn(chn);
    rc_default_param_exit();
    cmpi_unregister_module(QM_ID_RC);
    osal_remove_proc_entry("rc", NULL);
    s_rc_proc = NULL;
    osal_sema_destroy(&g_rc_sem);
    RC_LOG(6, "unload rc.ko OK!");
}

module_init(pessarn_init);
module_exit(pessarn_exit);
MODULE_LICENSE("GPL");

#ifdef PESSARN_TEST_SEAM
// ---------------------------------------------------------------- test seam
int rc_test_view(u32 chn, struct rc_test_view *v)
{
    if (chn >= RC_MAX_CHN || !v)
        return -1;
    struct rc_chn_ctx *c = rc_get_ctx(chn);
    if (!c)
        return -1;
    unsigned long f;
    rc_lock(c, &f);
    const struct rc_decision *d = &c->d;
    v->frame_state = c->state;
    v->frame_index = c->frame_index;
    v->bg_cnt = c->bg_cnt;
    // Signed values are stored as their 32-bit pattern, so -1 reads as 0xFFFFFFFF and the test has
    // to cast it back.
    v->acc = (u32)d->acc;
    v->ilimit = (u32)d->ilimit;
    v->i_avg = (u32)d->i_avg;
    v->vi_avg = (u32)d->vi_avg;
    v->reenc_qp = d->reenc_qp;
    v->reenc_cnt = d->reenc_cnt;
    v->ip_ratio = d->ip_ratio;
    v->level = (u64)c->bm.level;
    v->size = (u64)c->bm.size;
    v->init_level = (u64)c->bm.init_level;
    v->frc_acc = c->bm.frc_acc;
    v->frc_in = c->bm.frc_in;
    v->frc_out = c->bm.frc_out;
    v->enc_cnt = c->bm.enc_cnt;
    v->in_cnt = c->bm.in_cnt;
    v->bits_len = (u32)c->bm.bits.max_len;
    v->bits_count = (u32)c->bm.bits.count;
    v->frame_count = (u32)c->bm.frames.count;
    v->gop_len = d->gop_len;
    v->target_percent = d->target_percent;
    v->cvbr_ratio = d->cvbr_ratio;
    v->cvbr_min_qp_acc = d->cvbr_min_qp_acc;
    v->cvbr_min_qp_adj = d->cvbr_min_qp_adj;
    // One view field serves two modes: QVBR reports its own percentage here, the others the still
    // percentage.
    v->still_percent = c->attr.inner_mode == RC_MODE_QVBR ? d->qvbr_percent : d->still_percent;
    v->last_seq = c->last_seq;
    v->idr_req = c->idr_req;
    v->restart = c->restart;
    v->target = c->target;
    v->start_qp = c->start_qp;
    v->max_qp = c->max_qp;
    v->min_qp = c->min_qp;
    v->gop_bits = d->gop_bits;
    v->bits_sum = rc_fifo_sum(&c->bm.bits);
    v->ratios[0] = d->r_bg;
    v->ratios[1] = d->r_vi;
    v->ratios[2] = d->r_i;
    v->ratios[3] = d->r_p;
    v->ratios[4] = d->r_sp;
    v->ratios[5] = d->r_b;
    v->stat_state = c->common.state;
    v->stat_alloc = c->common.alloc;
    v->stat_pend_set = c->common.pending != nullptr;
    v->cvbr_state = c->cvbr.state;
    // Only the low 32 bits of the 64-bit count are kept.
    v->frame_bits = (u32)c->rb.bits;
    v->qvbr_step = d->qvbr_step;
    for (int k = 0; k < 5; k++)
        v->terms[k] = d->terms[k];
    rc_unlock(c, &f);
    return 0;
}
EXPORT_SYMBOL(rc_test_view);

// The five settings change in one locked section, so code holding the lock sees either the old set
// or the new one. A bad channel or a missing context is ignored silently.
void rc_test_set_super_frame(u32 chn, u32 mode, u32 i_thr, u32 p_thr, u32 b_thr, u32 priority)
{
    if (chn >= RC_MAX_CHN)
        return;
    struct rc_chn_ctx *c = rc_get_ctx(chn);
    if (!c)
        return;
    unsigned long f;
    rc_lock(c, &f);
    c->sf_mode = mode;
    c->sf_thr_i = i_thr;
    c->sf_thr_p = p_thr;
    c->sf_thr_b = b_thr;
    c->sf_priority = priority;
    rc_unlock(c, &f);
}
EXPORT_SYMBOL(rc_test_set_super_frame);

// Sets the flag of one channel directly and does not touch the g_clr_stat_after_set_br table.
void rc_test_set_clr_stat(u32 chn, u32 value)
{
    if (chn >= RC_MAX_CHN)
        return;
    struct rc_chn_ctx *c = rc_get_ctx(chn);
    if (!c)
        return;
    unsigned long f;
    rc_lock(c, &f);
    c->clr_stat = value;
    rc_unlock(c, &f);
}
EXPORT_SYMBOL(rc_test_set_clr_stat);
#endif
