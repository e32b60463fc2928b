// The broker module's frame: load and unload, the registry record and the
// module state, the "pngd" device with its gate and handlers, the proc
// entry and the virtual-function channel quotas.
#include <linux/bitops.h>
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_vf.h"
#include "pngd_internal.h"
#include "ulvaris.h"

int PngdMaxChnNum = PNGD_MAX_CHN_NUM;
module_param(PngdMaxChnNum, int, 0444);
MODULE_PARM_DESC(PngdMaxChnNum, "PNG channel records, 1 to 256");

struct pngd_chn *g_pngd_chn;
struct pngd_proc_stat *g_pngd_proc;
u32 g_pngd_state = PNGD_STATE_NOT_STARTED;
struct pngd_vf_manager g_pngd_chn_vf_manager;
osal_spinlock_t g_pngd_state_spin_lock;

static osal_atomic_t g_pngd_user_ref;
static bool g_user_ref_inited;
static osal_semaphore_t g_pngd_sem;
static bool g_pngd_sem_inited;
static u32 g_created_pngd_chn_num;
static void *g_pngd_ctx;
static osal_dev_t *g_pngd_dev;
static osal_proc_entry_t *g_pngd_proc_entry;
static bool g_registered;
// Whether pngd_calc_init kept a module reference for the (device, VF), so
// that its uninit drops only a reference it holds.
static u32 g_pngd_calc_ref[PNGD_MAX_DEV][PNGD_VF_NUM];

static u32 state_get(void) { return __atomic_load_n(&g_pngd_state, __ATOMIC_ACQUIRE); }
static void state_set(u32 s) { __atomic_store_n(&g_pngd_state, s, __ATOMIC_RELEASE); }

void *pngd_sys_slot(u32 slot)
{
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);
    return t ? t[slot] : NULL;
}

u32 pngd_device_num(void) { return __atomic_load_n(&g_device_num, __ATOMIC_RELAXED); }

// ---------------------------------------------------------------- channel indices
int pngd_check_chn_valid(s32 idx)
{
    if (idx < 0) {
        PNGD_LOG(3, "Error 0x%x: pngd chnl:%d has not been created ", PNGD_ERR_UNEXIST, idx);
        return (int)PNGD_ERR_UNEXIST;
    }
    u32 devs = pngd_device_num();
    if ((u32)idx >= devs * PNGD_CHN_PER_DEV) {
        PNGD_LOG(3, "Error 0x%x: device id %d is out of range[0, %d) ", PNGD_ERR_INVALID_DEVID,
                 (int)((u32)idx / PNGD_CHN_PER_DEV), (int)devs);
        return (int)PNGD_ERR_INVALID_DEVID;
    }
    // An index of a present device beyond the channel records names no
    // record.
    if (idx >= PngdMaxChnNum) {
        PNGD_LOG(3, "Error 0x%x: pngd chnl:%d is out of range[0, %d) ", PNGD_ERR_INVALID_DEVID, idx, PngdMaxChnNum);
        return (int)PNGD_ERR_INVALID_DEVID;
    }
    return 0;
}

u32 trans_pngd_chan_id_to_device_id(u32 idx) { return idx / PNGD_CHN_PER_DEV; }
u32 trans_pngd_chan_id_to_device_chan_id(u32 idx) { return idx % PNGD_CHN_PER_DEV; }
s32 trans_pngd_chan_id_to_usr_chn_id(s32 idx)
{
    if (pngd_check_chn_valid(idx) != 0)
        return -1;
    return g_pngd_chn[idx].usr_chn_id;
}

int pngd_check_module_func(u32 payload_type)
{
    if (payload_type != PNGD_PAYLOAD_PNG) {
        PNGD_LOG(3, "the payload type(%u) not support!", payload_type);
        return (int)PNGD_ERR_NOT_SUPPORT;
    }
    if (!cmpi_get_module_by_id(QM_ID_PNGD)) {
        PNGD_LOG(3, "the galvren.ko module(%d) not ready!", (int)QM_ID_PNGD);
        return (int)PNGD_ERR_NOT_READY;
    }
    return 0;
}

// ---------------------------------------------------------------- export table
// Called under g_pngd_state_spin_lock: the first channel holds the module.
static void pngd_add_chn(void)
{
    if (g_created_pngd_chn_num == 0) {
        PNGD_LOG(6, "Create PNGD and lock module");
        __module_get(THIS_MODULE);
    }
    g_created_pngd_chn_num++;
}

static void pngd_del_chn(void)
{
    if (g_created_pngd_chn_num == 0) {
        PNGD_LOG(3, " Created PNGD chn num %d is abnormal, can't destroy pngd", (int)g_created_pngd_chn_num);
        return;
    }
    g_created_pngd_chn_num--;
    if (g_created_pngd_chn_num == 0) {
        PNGD_LOG(6, "Destroy PNGD and unlock module");
        module_put(THIS_MODULE);
    }
}

static void *s_export_funcs[PNGD_EXPORT_SLOTS] = {(void *)pngd_add_chn, (void *)pngd_del_chn};

// ---------------------------------------------------------------- registry callbacks
static int pngd_init(void *arg)
{
    (void)arg;
    PNGD_LOG(6, " pngd_init start");
    u32 s = state_get();
    if (s == PNGD_STATE_STOPPING) {
        PNGD_LOG(3, "PNGD is busy now!");
        return (int)PNGD_ERR_BUSY;
    }
    if (s == PNGD_STATE_RUNNING) {
        PNGD_LOG(6, "PNGD initialize again!");
        return 0;
    }
    state_set(PNGD_STATE_RUNNING);
    PNGD_LOG(6, " pngd_init end");
    return 0;
}

static void pngd_exit(void) { state_set(PNGD_STATE_NOT_STARTED); }

static void pngd_query_state(int *state)
{
    int s = g_user_ref_inited && osal_atomic_read(&g_pngd_user_ref) != 0 ? QM_MOD_STATE_BUSY : QM_MOD_STATE_IDLE;
    if (state)
        *state = s;
}

static void pngd_notify(int event)
{
    (void)event;
    state_set(PNGD_STATE_STOPPING);
    pngd_notify_channels();
}

static int pngd_get_ver_magic(void) { return PNGD_VER_MAGIC; }

static void pngd_module_ref_ctrl(int op)
{
    if (op == 0) {
        __module_get(THIS_MODULE);
    } else if (op == 1) {
        if (module_refcount(THIS_MODULE) > 0)
            module_put(THIS_MODULE);
    } else {
        PNGD_LOG(3, "unsupport operate %d", op);
    }
}

static struct cmpi_module_info s_pngd_module = {
    .name = "pngd",
    .mod_id = QM_ID_PNGD,
    .pfn_init = pngd_init,
    .pfn_exit = pngd_exit,
    .pfn_bind = NULL,
    .pfn_query_state = pngd_query_state,
    .pfn_notify = pngd_notify,
    .pfn_get_ver_magic = pngd_get_ver_magic,
    .pfn_module_ref_ctrl = pngd_module_ref_ctrl,
    .pfn_full_init = NULL,
    .export_funcs = s_export_funcs,
};

// ---------------------------------------------------------------- ioctl handlers
typedef int (*pngd_ioctl_fn)(void *rec, s32 *priv);

static int pngd_create_chn(void *rec, s32 *priv)
{
    if (!rec)
        return (int)PNGD_ERR_NULL_PTR;
    if (*priv != -1)
        return (int)PNGD_ERR_EXIST;
    int r = pngd_check_module_func(PNGD_PAYLOAD_PNG);
    if (r != 0)
        return r;
    const struct pngd_create_rec *c = (const struct pngd_create_rec *)rec;
    s32 idx = (s32)c->chn;
    r = pngd_check_chn_valid(idx);
    if (r != 0)
        return r;
    r = pngd_create(idx, c);
    if (r == 0)
        *priv = idx;
    return r;
}

static int pngd_destory_chn(void *rec, s32 *priv)
{
    (void)rec;
    int r = pngd_destroy(*priv, false);
    if (r == 0)
        *priv = -1;
    return r;
}

static int pngd_send_chn_stream(void *rec, s32 *priv)
{
    int r = pngd_check_chn_valid(*priv);
    if (r != 0)
        return r;
    if (!rec) {
        struct pngd_chn *c = &g_pngd_chn[*priv];
        PNGD_CHN_ERR(c, PNGD_ERR_NULL_PTR, "stream param addr is null!");
        return (int)PNGD_ERR_NULL_PTR;
    }
    return pngd_send_stream(*priv, (const struct pngd_send_rec *)rec);
}

static int pngd_get_chn_image(void *rec, s32 *priv)
{
    int r = pngd_check_chn_valid(*priv);
    if (r != 0)
        return r;
    if (!rec)
        return (int)PNGD_ERR_NULL_PTR;
    return pngd_get_image(*priv, (const struct pngd_get_rec *)rec);
}

static int pngd_set_tandra_param(void *rec, s32 *priv)
{
    int r = pngd_check_chn_valid(*priv);
    if (r != 0)
        return r;
    if (!rec) {
        PNGD_LOG(3, "Error 0x%x: tandra_info is null ptr ", PNGD_ERR_NULL_PTR);
        return (int)PNGD_ERR_NULL_PTR;
    }
    return pngd_set_tandra(*priv, (const struct pngd_tandra_rec *)rec);
}

static const struct {
    u32 cmd;
    pngd_ioctl_fn fn;
} g_pngd_case[PNGD_IOC_NUM] = {
    {PNGD_IOC_CREATE_CHN, pngd_create_chn},       {PNGD_IOC_DESTROY_CHN, pngd_destory_chn},
    {PNGD_IOC_SEND_STREAM, pngd_send_chn_stream}, {PNGD_IOC_GET_IMAGE, pngd_get_chn_image},
    {PNGD_IOC_SET_TANDRA, pngd_set_tandra_param},
};

static long pngd_ioctl(unsigned int cmd, unsigned long arg, void *private_data)
{
    u32 s = state_get();
    if (s != PNGD_STATE_RUNNING) {
        PNGD_LOG(3, "pngd_state:%u is not start. cmd:0x%x", s, cmd);
        return (long)(s32)PNGD_ERR_NOT_READY;
    }
    // The pointer to the file's word is tested: the word itself may hold
    // channel 0.
    s32 *priv = (s32 *)private_data;
    if (!priv) {
        PNGD_LOG(3, "private_data is null. cmd:0x%x", cmd);
        return (long)(s32)PNGD_ERR_NULL_PTR;
    }
    u32 nr = cmd & 0xFFu;
    if (nr >= PNGD_IOC_NUM) {
        PNGD_LOG(3, "Error IO ctrl cmd 0x%x!", cmd);
        return (long)(s32)PNGD_ERR_ILLEGAL_PARAM;
    }
    osal_atomic_inc_return(&g_pngd_user_ref);
    long ret;
    if (g_pngd_case[nr].cmd == cmd && g_pngd_case[nr].fn) {
        // Another thread of the process may create or destroy through the
        // same file: the word is read and written whole.
        s32 idx = __atomic_load_n(priv, __ATOMIC_ACQUIRE);
        s32 was = idx;
        ret = (long)(s32)g_pngd_case[nr].fn((void *)arg, &idx);
        if (idx != was)
            __atomic_store_n(priv, idx, __ATOMIC_RELEASE);
    } else {
        PNGD_LOG(6, "Error IO ctrl cmd 0x%x!", cmd);
        ret = (long)(s32)PNGD_ERR_SYS;
    }
    osal_atomic_dec_return(&g_pngd_user_ref);
    return ret;
}

// A 32-bit caller's addresses: the upper halves of the address fields are
// cleared before the gate.
static void narrow(u8 *rec, u32 off)
{
    u64 v;
    memcpy(&v, rec + off, 8);
    v &= 0xFFFFFFFFull;
    memcpy(rec + off, &v, 8);
}

static long pngd_compat_ioctl(unsigned int cmd, unsigned long arg, void *private_data)
{
    if (state_get() != PNGD_STATE_RUNNING)
        return (long)(s32)PNGD_ERR_NOT_READY;
    u8 *rec = (u8 *)arg;
    if (rec) {
        if (cmd == PNGD_IOC_SEND_STREAM) {
            narrow(rec, 16);
        } else if (cmd == PNGD_IOC_GET_IMAGE) {
            narrow(rec, 8);
            narrow(rec, 16);
        }
    }
    return pngd_ioctl(cmd, arg, private_data);
}

static int pngd_open(void **private_data)
{
    s32 *w = (s32 *)osal_kmalloc(sizeof(s32));
    if (!w)
        return -12;
    *w = -1;
    *private_data = w;
    return 0;
}

// Releasing the file destroys its channel.
static int pngd_close(void *private_data)
{
    s32 *w = (s32 *)private_data;
    if (!w)
        return 0;
    s32 idx = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    if (idx >= 0 && idx < PngdMaxChnNum && (u32)idx < pngd_device_num() * PNGD_CHN_PER_DEV) {
        PNGD_LOG(6, "pngd_fops release: device %d chn %d tgid:%d pid:%d", idx / (int)PNGD_CHN_PER_DEV,
                 idx % (int)PNGD_CHN_PER_DEV, osal_get_current_tgid(), osal_get_current_pid());
        (void)pngd_destroy(idx, true);
    }
    osal_kfree(w);
    return 0;
}

static osal_fileops_t pngd_fops = {
    .open = pngd_open,
    .release = pngd_close,
    .unlocked_ioctl = pngd_ioctl,
    .compat_ioctl = pngd_compat_ioctl,
};

static int pngd_freeze(osal_dev_t *dev)
{
    (void)dev;
    return 0;
}
static int pngd_restore(osal_dev_t *dev)
{
    (void)dev;
    return 0;
}
static osal_pmops_t pngd_drv_ops = {
    .pm_freeze = pngd_freeze,
    .pm_restore = pngd_restore,
};

// ---------------------------------------------------------------- proc
typedef void (*pngd_proc_row_fn)(void *seq, const struct pngd_chn *c, const struct pngd_proc_stat *st);

static void row_tandra(void *seq, const struct pngd_chn *c, const struct pngd_proc_stat *st)
{
    osal_seq_printf(seq, "%4d%13llu%17llu%15llu%13llu%13u%13llu\n", (int)c->index,
                    (unsigned long long)st->send_frame, (unsigned long long)st->submit_complete_succ,
                    (unsigned long long)st->submit_not_full, (unsigned long long)st->tandra_get_frame, st->full_state,
                    (unsigned long long)st->full_count);
}
static void row_mpi(void *seq, const struct pngd_chn *c, const struct pngd_proc_stat *st)
{
    osal_seq_printf(seq, "%4d%15llu%15llu%15llu%15llu\n", (int)c->index, (unsigned long long)st->send_timer_setup,
                    (unsigned long long)st->send_timer_kill, (unsigned long long)st->send_timer_run,
                    (unsigned long long)st->send_timeout);
}
static void row_ids(void *seq, const struct pngd_chn *c, const struct pngd_proc_stat *st)
{
    (void)st;
    osal_seq_printf(seq, "%4d%15d%15u%15u\n", (int)c->index, (int)c->usr_chn_id, c->vf_id, c->pid);
}

static void proc_table(void *seq, pngd_proc_row_fn row)
{
    for (int i = 0; i < PngdMaxChnNum; i++) {
        struct pngd_chn *c = &g_pngd_chn[i];
        if (osal_down(&c->pngd_sem) != 0)
            return;
        unsigned long flags;
        struct pngd_proc_stat st;
        osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
        u32 state = c->state;
        st = g_pngd_proc[i];
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
        if (state != PNGD_CHN_FREE && state != PNGD_CHN_DESTROYING)
            row(seq, c, &st);
        osal_up(&c->pngd_sem);
    }
}

static void dashes(void *seq, int n)
{
    for (int i = 0; i < n; i++)
        osal_seq_printf(seq, "-");
    osal_seq_printf(seq, "\n");
}

static int pngd_proc_show(osal_proc_entry_t *entry)
{
    void *seq = entry->seqfile;
    if (!try_module_get(THIS_MODULE))
        return 0;
    osal_seq_printf(seq, "\n[PNGD] Version: [QmDVPP]\n\n");
    if (state_get() == PNGD_STATE_RUNNING) {
        osal_atomic_inc_return(&g_pngd_user_ref);
        osal_seq_printf(seq, "\n----- Detail TANDRA EVENT STATE ");
        dashes(seq, 88);
        osal_seq_printf(seq, "%4s%13s%20s%15s%13s%13s%13s\n", "ID", "SendFrame", "SubmitCompleteSucc", "SubmitNotFull",
                        "TandraGetFrame", "FullState", "FullCount");
        proc_table(seq, row_tandra);
        osal_seq_printf(seq, "\n----- Detail HOST MPI STATE");
        dashes(seq, 82);
        osal_seq_printf(seq, "%4s%15s%15s%15s%15s\n", "ID", "SendTimerSetup", "SendTimerKill", "SendTimerRun",
                        "SendTimeout");
        proc_table(seq, row_mpi);
        osal_seq_printf(seq, "\n----- Detail Pngd Chn Id Info ");
        dashes(seq, 88);
        osal_seq_printf(seq, "%4s%15s%15s%15s\n", "ID", "UserChnId", "VFID", "Pid");
        proc_table(seq, row_ids);
        osal_atomic_dec_return(&g_pngd_user_ref);
    }
    module_put(THIS_MODULE);
    return 0;
}

// ---------------------------------------------------------------- VF channel quotas
static u32 core_count(u32 chip, u32 word) { return chip == 4 || chip == 5 ? (u32)hweight32(word) : word; }

static int pngd_calc_get_core_num(u32 dtype, u32 *core_num, u32 *total_core_num)
{
    PNGD_LOG(6, "dtype = %u", dtype);
    if (dtype == 10) {
        *core_num = 1;
        *total_core_num = 4;
    } else if (dtype == 11) {
        *core_num = 2;
        *total_core_num = 4;
    } else {
        PNGD_LOG(3, "dtype = %u is not supported", dtype);
        return -1;
    }
    return 0;
}

static int pngd_chn_calc_init(u32 dev, u32 vf, u32 vdec_cores, u32 core_num, u32 total_core_num)
{
    struct pngd_vf_manager *m = &g_pngd_chn_vf_manager;
    if (total_core_num == 0) {
        PNGD_LOG(3, "total_core_num is 0");
        return -1;
    }
    u32 n = vdec_cores == vdec_get_ip_num_per_device() ? PNGD_CHN_PER_DEV
                                                       : (u32)((u64)core_num * PNGD_CHN_PER_DEV / total_core_num);
    unsigned long flags, vflags;
    osal_spin_lock_irqsave(&m->dev_lock[dev], &flags);
    if ((u64)n + m->granted[dev] > PNGD_CHN_PER_DEV) {
        u32 left = PNGD_CHN_PER_DEV - m->granted[dev];
        osal_spin_unlock_irqrestore(&m->dev_lock[dev], &flags);
        PNGD_LOG(3, "chn resource is not enough, dev_id = %d, vfid = %d, need chn_num = %d, left chn_num = %d", (int)dev,
                 (int)vf, (int)n, (int)left);
        return -1;
    }
    m->granted[dev] += n;
    osal_spin_lock_irqsave_nested(&m->vf_lock[dev][vf], &vflags, 1);
    m->max_chn[dev][vf] = n;
    osal_spin_unlock_irqrestore(&m->vf_lock[dev][vf], &vflags);
    osal_spin_unlock_irqrestore(&m->dev_lock[dev], &flags);
    PNGD_LOG(6, "pngd_chn_calc_init success, dev_id = %d, vfid = %d, max_chn_num = %d, calculated_chn_num = %d",
             (int)dev, (int)vf, (int)PNGD_CHN_PER_DEV, (int)n);
    return 0;
}

// The record's device and VF, refused when they name no quota slot.
static int calc_ids(const void *rec, u32 *dev, u32 *vf)
{
    if (!rec) {
        PNGD_LOG(3, "vf resource record is null");
        return -1;
    }
    *dev = eskarn_rec_u32(rec, ESKARN_INST_DEVID);
    *vf = eskarn_rec_u32(rec, ESKARN_INST_VFID);
    if (*dev >= PNGD_MAX_DEV || *vf >= PNGD_VF_NUM) {
        PNGD_LOG(3, "dev_id = %u, vfid = %u is out of range", *dev, *vf);
        return -1;
    }
    return 0;
}

static int pngd_calc_init(void *rec)
{
    u32 dev, vf;
    if (calc_ids(rec, &dev, &vf) != 0)
        return -1;
    if (!try_module_get(THIS_MODULE)) {
        PNGD_LOG(3, "try_module_get fail");
        return -1;
    }
    u32 (*chip_of)(void) = (u32(*)(void))pngd_sys_slot(SYS_DRV_GET_CHIP_TYPE);
    if (!chip_of) {
        PNGD_LOG(3, "tcheck function ckfn_sys_get_chip_type fail");
        module_put(THIS_MODULE);
        return -1;
    }
    u32 chip = chip_of();
    u32 core_num = eskarn_rec_u32(rec, ESKARN_INST_CORE_NUM);
    u32 total_core_num = eskarn_rec_u32(rec, ESKARN_INST_TOTAL_CORE_NUM);
    u32 total = 0;
    for (u32 e = 0; e < ESKARN_ENGINES; e++)
        total += core_count(chip, eskarn_rec_u32(rec, ESKARN_INST_ENGINE_CORE(e)));
    if (chip == 5 && pngd_calc_get_core_num(eskarn_rec_u32(rec, ESKARN_INST_DTYPE), &core_num, &total_core_num) != 0) {
        module_put(THIS_MODULE);
        return -1;
    }
    PNGD_LOG(6, "start pngd_calc_init, dev_id = %u, vfid = %u, core_num = %u, total_core_num = %u", dev, vf, core_num,
             total_core_num);
    if (total == 0) {
        module_put(THIS_MODULE);
        return 0;
    }
    u32 vdec_cores = core_count(chip, eskarn_rec_u32(rec, ESKARN_INST_ENGINE_CORE(ESKARN_ENGINE_VDEC)));
    if (pngd_chn_calc_init(dev, vf, vdec_cores, core_num, total_core_num) != 0) {
        PNGD_LOG(3, "pngd_calc_init failed");
        module_put(THIS_MODULE);
        return -1;
    }
    __atomic_fetch_add(&g_pngd_calc_ref[dev][vf], 1, __ATOMIC_RELAXED);
    return 0;
}

static int pngd_calc_uninit(void *rec)
{
    u32 dev, vf;
    if (calc_ids(rec, &dev, &vf) != 0)
        return -1;
    PNGD_LOG(6, "start pngd_calc_uninit, dev_id = %u, vfid = %u", dev, vf);
    struct pngd_vf_manager *m = &g_pngd_chn_vf_manager;
    unsigned long flags, vflags;
    osal_spin_lock_irqsave(&m->dev_lock[dev], &flags);
    osal_spin_lock_irqsave_nested(&m->vf_lock[dev][vf], &vflags, 1);
    u32 max = m->max_chn[dev][vf];
    m->granted[dev] -= max <= m->granted[dev] ? max : m->granted[dev];
    m->max_chn[dev][vf] = 0;
    osal_spin_unlock_irqrestore(&m->vf_lock[dev][vf], &vflags);
    u32 granted = m->granted[dev];
    osal_spin_unlock_irqrestore(&m->dev_lock[dev], &flags);
    PNGD_LOG(6, "dev_id = %d, vfid = %d, max_chn_num = %d, calculated_chn_num = %d", (int)dev, (int)vf, (int)max,
             (int)granted);
    PNGD_LOG(6, "pngd_calc_uninit success, dev_id = %u, vfid = %u", dev, vf);
    // A VF without media cores kept no reference at its init.
    u32 held = __atomic_load_n(&g_pngd_calc_ref[dev][vf], __ATOMIC_RELAXED);
    while (held > 0 && !__atomic_compare_exchange_n(&g_pngd_calc_ref[dev][vf], &held, held - 1, false,
                                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        ;
    if (held > 0)
        module_put(THIS_MODULE);
    return 0;
}

// ---------------------------------------------------------------- load and unload
static int pngd_chn_vf_manager_init(void)
{
    struct pngd_vf_manager *m = &g_pngd_chn_vf_manager;
    memset(m, 0, sizeof(*m));
    for (u32 d = 0; d < PNGD_MAX_DEV; d++) {
        m->max_chn[d][0] = PNGD_CHN_PER_DEV;
        if (osal_spin_lock_init(&m->dev_lock[d]) != 0) {
            PNGD_LOG(3, "g_pngd_chn_vf_manager.pngd_vf_lock[%d] init failed! ret = %d", (int)d, -1);
            return -1;
        }
        for (u32 v = 0; v < PNGD_VF_NUM; v++)
            if (osal_spin_lock_init(&m->vf_lock[d][v]) != 0) {
                PNGD_LOG(3, "g_pngd_chn_vf_manager.pngd_vf_lock[%d] init failed! ret = %d", (int)d, -1);
                return -1;
            }
    }
    memset(g_pngd_calc_ref, 0, sizeof(g_pngd_calc_ref));
    return 0;
}

static void pngd_chn_vf_manager_deinit(void)
{
    struct pngd_vf_manager *m = &g_pngd_chn_vf_manager;
    for (u32 d = 0; d < PNGD_MAX_DEV; d++) {
        if (m->dev_lock[d].spinlock)
            osal_spin_lock_destroy(&m->dev_lock[d]);
        for (u32 v = 0; v < PNGD_VF_NUM; v++)
            if (m->vf_lock[d][v].spinlock)
                osal_spin_lock_destroy(&m->vf_lock[d][v]);
    }
}

int pngd_chn_status_init(u32 idx)
{
    struct pngd_chn *c = &g_pngd_chn[idx];
    if (osal_sema_init(&c->pngd_sem, 1) != 0) {
        PNGD_LOG(3, "g_pngd_chn[%d].pngd_sem init failed! ret = %d", (int)idx, -1);
        return -1;
    }
    if (osal_spin_lock_init(&c->stream_spin_lock) != 0) {
        PNGD_LOG(3, "g_pngd_chn[%d].stream_spin_lock init failed! ret = %d", (int)idx, -1);
        osal_sema_destroy(&c->pngd_sem);
        return -1;
    }
    if (osal_wait_init(&c->wait_stream) != 0) {
        PNGD_LOG(3, "g_pngd_chn[%d].wait_stream init failed! ret = %d", (int)idx, -1);
        osal_spin_lock_destroy(&c->stream_spin_lock);
        osal_sema_destroy(&c->pngd_sem);
        return -1;
    }
    if (osal_wait_init(&c->wait_pic) != 0) {
        PNGD_LOG(3, "g_pngd_chn[%d].wait_pic init failed! ret = %d", (int)idx, -1);
        osal_wait_destroy(&c->wait_stream);
        osal_spin_lock_destroy(&c->stream_spin_lock);
        osal_sema_destroy(&c->pngd_sem);
        return -1;
    }
    c->index = idx;
    c->state = PNGD_CHN_FREE;
    c->unique_id = 0;
    c->inited = 1;
    return 0;
}

void pngd_chn_status_deinit(u32 idx)
{
    struct pngd_chn *c = &g_pngd_chn[idx];
    if (!c->inited)
        return;
    osal_wait_destroy(&c->wait_pic);
    osal_wait_destroy(&c->wait_stream);
    osal_spin_lock_destroy(&c->stream_spin_lock);
    osal_sema_destroy(&c->pngd_sem);
    c->inited = 0;
}

static void pngd_all_ctx_deinit(void)
{
    for (int i = 0; i < PngdMaxChnNum; i++)
        pngd_chn_status_deinit((u32)i);
    pngd_chn_vf_manager_deinit();
    if (g_pngd_state_spin_lock.spinlock)
        osal_spin_lock_destroy(&g_pngd_state_spin_lock);
}

static int pngd_all_ctx_init(void)
{
    memset(g_pngd_chn, 0, (size_t)PngdMaxChnNum * sizeof(struct pngd_chn));
    memset(g_pngd_proc, 0, (size_t)PngdMaxChnNum * sizeof(struct pngd_proc_stat));
    if (osal_spin_lock_init(&g_pngd_state_spin_lock) != 0) {
        PNGD_LOG(3, "g_state_spin_lock init failed! ret = %d", -1);
        return -1;
    }
    for (int i = 0; i < PngdMaxChnNum; i++)
        if (pngd_chn_status_init((u32)i) != 0) {
            PNGD_LOG(3, "pngd_chn_status_init init failed! ret = %d", -1);
            pngd_all_ctx_deinit();
            return -1;
        }
    if (pngd_chn_vf_manager_init() != 0) {
        PNGD_LOG(3, "pngd_chn_vf_manager_init init failed! ret = %d", -1);
        pngd_all_ctx_deinit();
        return -1;
    }
    return 0;
}

static void pngd_free_ctx(void)
{
    osal_vfree(g_pngd_ctx);
    g_pngd_ctx = NULL;
    g_pngd_chn = NULL;
    g_pngd_proc = NULL;
}

static void pngd_unregister_device(void)
{
    if (g_pngd_dev) {
        osal_deregisterdevice(g_pngd_dev);
        osal_destroydev(g_pngd_dev);
        g_pngd_dev = NULL;
    }
}

static int pngd_register_to_sys(void)
{
    if (PngdMaxChnNum <= 0 || PngdMaxChnNum > PNGD_MAX_CHN_NUM) {
        PNGD_LOG(6, "Module_param: PngdMaxChnNum(%d) is illegal,should be [1, %d]", PngdMaxChnNum, PNGD_MAX_CHN_NUM);
        PngdMaxChnNum = PNGD_MAX_CHN_NUM;
    }
    u64 total = (u64)PngdMaxChnNum * (sizeof(struct pngd_chn) + sizeof(struct pngd_proc_stat));
    g_pngd_ctx = osal_vmalloc((unsigned long)total);
    if (!g_pngd_ctx) {
        PNGD_LOG(3, "malloc pngd context fail! total_ctx_size %d.", (int)total);
        PNGD_LOG(3, "load pngd.ko fail!");
        return -1;
    }
    memset(g_pngd_ctx, 0, (size_t)total);
    g_pngd_chn = (struct pngd_chn *)g_pngd_ctx;
    g_pngd_proc = (struct pngd_proc_stat *)(g_pngd_chn + PngdMaxChnNum);
    g_pngd_dev = osal_createdev("pngd");
    if (!g_pngd_dev) {
        PNGD_LOG(3, "PNGD createdev failed! load pngd.ko failed");
        pngd_free_ctx();
        return -1;
    }
    g_pngd_dev->minor = PNGD_DEV_MINOR;
    g_pngd_dev->fops = &pngd_fops;
    g_pngd_dev->osal_pmops = &pngd_drv_ops;
    int r = osal_registerdevice(g_pngd_dev);
    if (r != 0) {
        PNGD_LOG(3, "pngd register failed!");
        osal_destroydev(g_pngd_dev);
        g_pngd_dev = NULL;
        pngd_free_ctx();
        return r;
    }
    return 0;
}

static int pngd_module_init(void)
{
    PNGD_LOG(6, "load pngd.ko ....Start");
    if (pngd_register_to_sys() != 0) {
        PNGD_LOG(3, "pngd.ko register to sys fail!");
        return -1;
    }
    g_pngd_proc_entry = osal_create_proc_entry("pngd", NULL);
    if (!g_pngd_proc_entry) {
        PNGD_LOG(3, "create pngd proc entry fail!");
        goto fail_dev;
    }
    g_pngd_proc_entry->read = pngd_proc_show;
    if (pngd_all_ctx_init() != 0) {
        PNGD_LOG(3, "pngd_all_ctx_init failed!");
        goto fail_proc;
    }
    state_set(PNGD_STATE_NOT_STARTED);
    if (cmpi_register_module(&s_pngd_module) != 0) {
        PNGD_LOG(3, "cmpi_register_module pngd.ko failed.");
        goto fail_ctx;
    }
    g_registered = true;
    if (osal_atomic_init(&g_pngd_user_ref) != 0) {
        PNGD_LOG(3, "osal_atomic_init failed");
        goto fail_registry;
    }
    osal_atomic_set(&g_pngd_user_ref, 0);
    g_user_ref_inited = true;
    if (osal_sema_init(&g_pngd_sem, 1) != 0) {
        PNGD_LOG(3, "osal_sema_init g_pngd_sem failed");
        goto fail_atomic;
    }
    g_pngd_sem_inited = true;
    dvpp_calc_register_func(DVPP_CALC_PNGD, pngd_calc_init, pngd_calc_uninit, NULL);
    PNGD_LOG(6, "load pngd.ko ....OK");
    return 0;

fail_atomic:
    g_user_ref_inited = false;
    osal_atomic_destroy(&g_pngd_user_ref);
fail_registry:
    cmpi_unregister_module(QM_ID_PNGD);
    g_registered = false;
    state_set(PNGD_STATE_NOT_STARTED);
fail_ctx:
    pngd_all_ctx_deinit();
fail_proc:
    osal_remove_proc_entry("pngd", NULL);
    g_pngd_proc_entry = NULL;
fail_dev:
    pngd_unregister_device();
    pngd_free_ctx();
    PNGD_LOG(3, "load pngd.ko fail!");
    return -1;
}

static void pngd_module_exit(void)
{
    if (g_user_ref_inited) {
        g_user_ref_inited = false;
        osal_atomic_destroy(&g_pngd_user_ref);
    }
    if (g_registered) {
        cmpi_unregister_module(QM_ID_PNGD);
        g_registered = false;
    }
    pngd_all_ctx_deinit();
    if (g_pngd_proc_entry) {
        osal_remove_proc_entry("pngd", NULL);
        g_pngd_proc_entry = NULL;
    }
    pngd_unregister_device();
    if (g_pngd_sem_inited) {
        osal_sema_destroy(&g_pngd_sem);
        g_pngd_sem_inited = false;
    }
    pngd_free_ctx();
    dvpp_calc_unregister_func(DVPP_CALC_PNGD);
    state_set(PNGD_STATE_NOT_STARTED);
    PNGD_LOG(6, "unload pngd.ko ....OK");
}

static int __init galvren_init(void)
{
    g_is_depend_sys = 1;
    return pngd_module_init();
}

static void __exit galvren_exit(void)
{
    pngd_module_exit();
    g_is_depend_sys = 0;
}

module_init(galvren_init);
module_exit(galvren_exit);
MODULE_LICENSE("GPL");
