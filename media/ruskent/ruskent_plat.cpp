// The platform side: the probe that takes the cores from the media device
// information, the core count published to the common services and the
// system module, the once-a-second usage sampling, and fault reports to
// the device manager as one device node and one sensor per core.
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_perf.h"
#include "ruskent_internal.h"
#include "ulvaris.h"
#include "zelbrin.h"

u32 g_jpege_total_num;
static u32 g_jpege_core_usage_rate[JPEGE_MAX_DEV][JPEGE_MAX_VF];
static u32 g_jpege_vpu_core_usage_rate[JPEGE_MAX_DEV][JPEGE_CORES_PER_DEV];
static osal_timer_t g_jpege_calc_core_use_ratio_timer;
static bool g_timer_ready;
static u8 g_jpege_fault_record[JPEGE_MAX_CORES][2];
static u32 g_jpege_state_reg[JPEGE_MAX_CORES][2];

struct jpege_event_type {
    u32 node_type, second, event_code, zero;
    char name[32];
    u8 sensor_type, event_offset;
};
static const struct jpege_event_type g_jpege_event_type[2] = {
    {0x6A, 6, 0x80D58000u, 0, "jpege abnormal", 0xC0, 0},
    {0x6A, 6, 0x80D58009u, 0, "jpege bus err", 0xC0, 9},
};

static struct dms_node g_jpege_dev_node_table[JPEGE_MAX_CORES];
static struct dms_sensor_object_cfg g_jpege_sensor_object_cfg_table[JPEGE_MAX_CORES];

u32 jpege_get_total_num(void) { return g_jpege_total_num; }
static int jpege_total_num_cb(void) { return (int)g_jpege_total_num; }

// ---------------------------------------------------------------- probe
s32 qmdvpp_jpege_probe(void)
{
    void **comm = jpege_table(QM_ID_DVPP_COMM);
    if (!comm || !comm[DVPP_COMM_GET_DEVICE_INFO]) {
        JPEGE_LOG(3, "dvpp_comm_get_device_info is null!");
        return -1;
    }
    struct dvpp_device_info *info = ((decltype(&dvpp_comm_get_device_info))comm[DVPP_COMM_GET_DEVICE_INFO])();
    if (!info) {
        JPEGE_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    const struct dvpp_subsys_info *t = &info->jpege_info;
    // The core table has room for 8 cores of each of two devices.
    if (t->module_num > JPEGE_MAX_CORES) {
        JPEGE_LOG(3, "jpege core num %u is more than %u!", t->module_num, JPEGE_MAX_CORES);
        return -1;
    }
    u32 per_dev[JPEGE_MAX_DEV] = {0};
    memset(g_jpege_pool, 0, sizeof(g_jpege_pool));
    for (u32 i = 0; i < t->module_num; i++) {
        const struct dvpp_module_info *m = &t->module_info[i];
        u32 d = m->chip_id;
        if (d >= JPEGE_MAX_DEV || per_dev[d] >= JPEGE_CORES_PER_DEV) {
            JPEGE_LOG(3, "jpege core %u of device %u has no place in the core table!", i, d);
            memset(g_jpege_pool, 0, sizeof(g_jpege_pool));
            return -1;
        }
        u32 k = d * JPEGE_CORES_PER_DEV + per_dev[d]++;
        struct jpege_core_dev *c = &g_jpege_pool[k];
        c->irq = m->irq;
        c->smmu_flag = m->smmu_id;
        c->subsys_id = m->subsys_id;
        c->rsv = m->err_irq;
        c->idx_in_scheduler = m->idx_in_sche;
        c->subctrl_base = m->subctrl_base;
        c->sche_base = m->sche_base;
        c->enc_base = m->reg_base[0];
        c->top_base = m->reg_base[1];
        c->cvdr_base = m->reg_base[2];
        JPEGE_LOG(6,
                  "jpege_%u, irq = %u, enc_base = 0x%pKx, top_base = 0x%pKx, cvdr_base=%pK,             "
                  "subctrl_base=%pKx, sche_base=%pKx, smmu_flag:%u idx_in_scheduler=%u, subsys_id=%u",
                  k, c->irq, (void *)(uintptr_t)c->enc_base, (void *)(uintptr_t)c->top_base,
                  (void *)(uintptr_t)c->cvdr_base, (void *)(uintptr_t)c->subctrl_base, (void *)(uintptr_t)c->sche_base,
                  c->smmu_flag, c->idx_in_scheduler, c->subsys_id);
    }
    g_jpege_total_num = t->module_num;
    dvpp_comm_regist_get_limited_core_num_func(1, jpege_get_total_num);
    void **sys = jpege_table(QM_ID_SYS);
    if (sys && sys[SYS_SET_JPEGE_NUM_CALLBACK])
        ((void (*)(int (*)(void)))sys[SYS_SET_JPEGE_NUM_CALLBACK])(jpege_total_num_cb);
    return 0;
}

void qmdvpp_jpege_remove(void)
{
    for (u32 k = 0; k < JPEGE_MAX_CORES; k++) {
        struct jpege_core_dev *c = &g_jpege_pool[k];
        c->subctrl_base = c->sche_base = c->enc_base = c->top_base = c->cvdr_base = 0;
    }
    dvpp_comm_unregist_get_limited_core_num_func(1);
    void **sys = jpege_table(QM_ID_SYS);
    if (sys && sys[SYS_SET_JPEGE_NUM_CALLBACK])
        ((void (*)(int (*)(void)))sys[SYS_SET_JPEGE_NUM_CALLBACK])(NULL);
    g_jpege_total_num = 0;
}

// ---------------------------------------------------------------- usage rates
void jpege_init_core_rate(void)
{
    memset(g_jpege_core_usage_rate, 0, sizeof(g_jpege_core_usage_rate));
    memset(g_jpege_vpu_core_usage_rate, 0, sizeof(g_jpege_vpu_core_usage_rate));
}

u32 jpege_get_core_usage_rate(u32 dev, u32 vf) { return g_jpege_core_usage_rate[dev][vf]; }
void jpege_set_core_usage_rate(u32 dev, u32 vf, u32 v) { g_jpege_core_usage_rate[dev][vf] = v; }
u32 jpege_get_vpu_core_usage_rate(u32 dev, u32 core) { return g_jpege_vpu_core_usage_rate[dev][core]; }
void jpege_set_vpu_core_usage_rate(u32 dev, u32 core, u32 v) { g_jpege_vpu_core_usage_rate[dev][core] = v; }

static venc_get_jpege_vf_id_by_core_fn venc_vf_fn(void)
{
    void **venc = jpege_table(QM_ID_VENC);
    return venc ? (venc_get_jpege_vf_id_by_core_fn)venc[VENC_GET_JPEGE_VF_ID_BY_CORE] : NULL;
}

u32 check_venc_get_jpege_vf_id_by_core_is_exist(void) { return venc_vf_fn() ? 1 : 0; }

void jpege_calc_core_rate(u32 d, u32 v)
{
    void **ch = jpege_table(QM_ID_CHNL);
    if (!ch || !ch[CHNL_GET_VPU_CORE_RATE]) {
        JPEGE_LOG(6, "ckfn_chnl_get_vpu_core_rate has not register!");
        return;
    }
    if (!venc_vf_fn()) {
        JPEGE_LOG(6, "jelmark.ko not load or pfn_venc_get_jpege_vf_id_by_core is null!");
        return;
    }
    u32 sum = 0, n = 0;
    for (u32 i = 0; i < JPEGE_CORES_PER_DEV; i++) {
        venc_get_jpege_vf_id_by_core_fn fn = venc_vf_fn();
        u32 vf = fn ? fn(d, i) : 0;
        if (vf != v)
            continue;
        u32 r = ((decltype(&chnl_get_vpu_core_rate))ch[CHNL_GET_VPU_CORE_RATE])(4, d, i);
        g_jpege_vpu_core_usage_rate[d][i] = r;
        sum += r;
        n++;
    }
    g_jpege_core_usage_rate[d][v] = n ? (sum + n - 1) / n : 0;
}

static void jpege_timer_isr(unsigned long)
{
    if (!g_jpege_mod_has_init)
        return;
    u32 devs = g_device_num > JPEGE_MAX_DEV ? JPEGE_MAX_DEV : g_device_num;
    for (u32 d = 0; d < devs; d++)
        for (u32 v = 0; v < JPEGE_MAX_VF; v++)
            jpege_calc_core_rate(d, v);
    if (g_jpege_mod_has_init)
        jpege_start_timer_once_calc_core_use_ratio();
}

s32 jpege_timer_init(void)
{
    void **comm = jpege_table(QM_ID_DVPP_COMM);
    struct dvpp_device_info *info = comm && comm[DVPP_COMM_GET_DEVICE_INFO]
                                        ? ((decltype(&dvpp_comm_get_device_info))comm[DVPP_COMM_GET_DEVICE_INFO])()
                                        : NULL;
    if (!info) {
        JPEGE_LOG(3, "get dvpp device info error!");
        return -1;
    }
    g_jpege_calc_core_use_ratio_timer.function = jpege_timer_isr;
    g_jpege_calc_core_use_ratio_timer.data = 0;
    int r = osal_timer_init(&g_jpege_calc_core_use_ratio_timer);
    if (r != 0)
        return r;
    g_jpege_calc_core_use_ratio_timer.cpu = info->venc_timer_cpu;
    JPEGE_LOG(6, "jpege timer bind cpu id %u", info->venc_timer_cpu);
    g_timer_ready = true;
    return 0;
}

void jpege_timer_deinit(void)
{
    if (!g_timer_ready)
        return;
    osal_del_timer(&g_jpege_calc_core_use_ratio_timer);
    osal_timer_destroy(&g_jpege_calc_core_use_ratio_timer);
    g_timer_ready = false;
}

void jpege_start_timer_once_calc_core_use_ratio(void)
{
    if (g_timer_ready)
        osal_set_timer_on_cpu(&g_jpege_calc_core_use_ratio_timer, 1000);
}

u32 jpege_get_usage_rate(u32 dev, u32 vf)
{
    if (dev >= JPEGE_MAX_DEV || vf >= JPEGE_MAX_VF || !g_jpege_mod_has_init)
        return 0;
    return g_jpege_core_usage_rate[dev][vf];
}

u32 jpege_get_single_core_usage_rate(u32 dev, u32 core)
{
    if (dev >= JPEGE_MAX_DEV || core >= JPEGE_CORES_PER_DEV || !g_jpege_mod_has_init)
        return 0;
    return g_jpege_vpu_core_usage_rate[dev][core];
}

u32 jpege_get_jpege_vf_id_by_core(u32 dev, u32 core)
{
    venc_get_jpege_vf_id_by_core_fn fn = venc_vf_fn();
    return fn ? fn(dev, core) : 0;
}

// ---------------------------------------------------------------- device manager
static int jpege_dev_node_ops_init(struct dms_node *node)
{
    if (!node) {
        JPEGE_LOG(3, "Init ras dev node, dev node is null.");
        return -1;
    }
    JPEGE_LOG(6, "Init jpege ras dev node(%s)", node->node_name);
    return 0;
}

static void jpege_dev_node_ops_uninit(struct dms_node *node)
{
    if (!node) {
        JPEGE_LOG(3, "Uninit ras dev node, dev node is null.");
        return;
    }
    JPEGE_LOG(6, "Uninit jpege ras dev node(%s)", node->node_name);
}

static const struct dms_node_operations g_jpege_dev_node_ops = {jpege_dev_node_ops_init, jpege_dev_node_ops_uninit};

struct dms_calls {
    int (*reg_node)(struct dms_node *);
    int (*unreg_node)(struct dms_node *);
    int (*reg_sensor)(struct dms_node *, struct dms_sensor_object_cfg *);
    int (*unreg_sensor)(struct dms_node *);
};

// The device manager is an outside module, found by name.
static bool dms_get(struct dms_calls *d)
{
    d->reg_node = (decltype(d->reg_node))__symbol_get("dms_register_dev_node");
    d->unreg_node = (decltype(d->unreg_node))__symbol_get("dms_unregister_dev_node");
    d->reg_sensor = (decltype(d->reg_sensor))__symbol_get("dms_sensor_register");
    d->unreg_sensor = (decltype(d->unreg_sensor))__symbol_get("dms_sensor_node_unregister");
    if (d->reg_node && d->unreg_node && d->reg_sensor && d->unreg_sensor)
        return true;
    return false;
}

static void dms_put(const struct dms_calls *d)
{
    if (d->reg_node)
        __symbol_put("dms_register_dev_node");
    if (d->unreg_node)
        __symbol_put("dms_unregister_dev_node");
    if (d->reg_sensor)
        __symbol_put("dms_sensor_register");
    if (d->unreg_sensor)
        __symbol_put("dms_sensor_node_unregister");
}

static bool dms_chip(void)
{
    u32 t = jpege_chip_type();
    return t == 0 || t == 4 || t == 5;
}

static u32 ip_per_device(void)
{
    u32 devs = g_device_num ? g_device_num : 1;
    return g_jpege_total_num / devs;
}

static void fill_node(u32 x, u32 d)
{
    struct dms_node *n = &g_jpege_dev_node_table[x];
    memset(n, 0, sizeof(*n));
    n->node_type = 0x6A;
    n->node_id = x;
    int r = snprintf(n->node_name, 15, "%s%u", "JPEGE_", x);
    if (r < 0 || r >= 15)
        JPEGE_LOG(3, "snprintf_s fail!, ret = %d", r);
    n->capacity = 1;
    n->permission = 1;
    memcpy(n->reserved3, &d, sizeof(d));
    n->ops = &g_jpege_dev_node_ops;
}

static void fill_sensor(u32 x)
{
    struct dms_sensor_object_cfg *s = &g_jpege_sensor_object_cfg_table[x];
    memset(s, 0, sizeof(*s));
    s->sensor_type = 0xC0;
    int r = snprintf(s->sensor_name, 19, "%s%u", "JPEGE_SENSOR_", x);
    if (r < 0 || r >= 19)
        JPEGE_LOG(3, "snprintf_s fail!, ret = %d", r);
    s->node_type = 0x6F;
    s->scan_period = 100;
    s->enable = 1;
    s->scan = jpege_int_fault_event_scan;
    s->private_data = x;
    s->assert_mask = 0xFFF;
    s->deassert_mask = 0xFFF;
}

s32 jpege_register_dms(void)
{
    u32 n = ip_per_device();
    if (!dms_chip())
        return 0;
    struct dms_calls dc = {};
    if (!dms_get(&dc)) {
        dms_put(&dc);
        JPEGE_LOG(4, "the device manager is not loaded, jpege faults are not reported");
        return 0;
    }
    u32 devs = g_device_num > JPEGE_MAX_DEV ? JPEGE_MAX_DEV : g_device_num;
    s32 ret = 0;
    u32 d = 0, i = 0;
    for (d = 0; d < devs; d++) {
        for (i = 0; i < n; i++) {
            u32 x = n * d + i;
            fill_node(x, d);
            int r = dc.reg_node(&g_jpege_dev_node_table[x]);
            if (r != 0) {
                JPEGE_LOG(3, "Register jpege dev node to dms failed. dev_id:%u core_id:%u ret:%d", d, i, r);
                ret = r;
                goto unwind;
            }
            fill_sensor(x);
            r = dc.reg_sensor(&g_jpege_dev_node_table[x], &g_jpege_sensor_object_cfg_table[x]);
            if (r != 0) {
                dc.unreg_node(&g_jpege_dev_node_table[x]);
                JPEGE_LOG(3, "Register jpege sensor to dms failed. dev_id:%u core_id:%u ret:%d", d, i, r);
                ret = r;
                goto unwind;
            }
        }
    }
    dms_put(&dc);
    return 0;
unwind:
    for (u32 j = i; j-- > 0;) {
        dc.unreg_sensor(&g_jpege_dev_node_table[n * d + j]);
        dc.unreg_node(&g_jpege_dev_node_table[n * d + j]);
    }
    for (u32 e = d; e-- > 0;)
        for (u32 j = 0; j < n; j++) {
            dc.unreg_sensor(&g_jpege_dev_node_table[n * e + j]);
            dc.unreg_node(&g_jpege_dev_node_table[n * e + j]);
        }
    dms_put(&dc);
    return ret;
}

void jpege_un_register_dms(void)
{
    if (!dms_chip())
        return;
    struct dms_calls dc = {};
    if (!dms_get(&dc)) {
        dms_put(&dc);
        return;
    }
    u32 n = ip_per_device();
    u32 devs = g_device_num > JPEGE_MAX_DEV ? JPEGE_MAX_DEV : g_device_num;
    for (u32 d = 0; d < devs; d++)
        for (u32 i = 0; i < n; i++) {
            dc.unreg_sensor(&g_jpege_dev_node_table[n * d + i]);
            dc.unreg_node(&g_jpege_dev_node_table[n * d + i]);
        }
    dms_put(&dc);
}

// ---------------------------------------------------------------- faults
void jpege_update_int_err_record(u32 chn, s32 k)
{
    for (u32 t = 0; t < 2; t++) {
        if (chn >= JPEGE_MAX_CHN || !g_jpege_chn_ctx[chn])
            continue;
        const struct jpege_core_status *s = &g_jpege_chn_ctx[chn]->core_st;
        u32 flag = t == 0 ? s->enc_err : s->bus_err;
        if (k < 0 || k >= (s32)JPEGE_MAX_CORES)
            continue;
        if (flag == 1) {
            g_jpege_state_reg[k][t] = t == 0 ? s->irq_reg2 : s->cvdr_irq_reg2;
            g_jpege_fault_record[k][t] = 5;
            void **comm = jpege_table(QM_ID_DVPP_COMM);
            u64 ms = comm && comm[DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC]
                         ? ((decltype(&get_virtual_time_by_msec))comm[DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC])()
                         : 0;
            JPEGE_LOG(3, "jpege %d occur %s fault, timestamp:%llums", (int)k, t == 0 ? "encode error" : "bus error",
                      (unsigned long long)ms);
        } else if (g_jpege_fault_record[k][t]) {
            g_jpege_fault_record[k][t]--;
        }
    }
}

s32 jpege_int_fault_event_scan(u64 priv, struct dms_sensor_event_data *data)
{
    if (!data) {
        JPEGE_LOG(3, "null params.");
        JPEGE_LOG(3, "scan function params check failed.");
        return -22;
    }
    if (priv >= JPEGE_MAX_CORES) {
        JPEGE_LOG(3, "invalid jpege id %u.", (u32)priv);
        JPEGE_LOG(3, "scan function params check failed.");
        return -22;
    }
    for (u32 t = 0; t < 2; t++) {
        if (!g_jpege_fault_record[priv][t])
            continue;
        // Only entries written are counted, never beyond the buffer's 16.
        if (data->event_count >= DMS_MAX_EVENT_NUM) {
            JPEGE_LOG(3, "JPEGE RAS:event_count [%hhu]should be smaller than %d.", data->event_count,
                      (int)DMS_MAX_EVENT_NUM);
            continue;
        }
        struct dms_sensor_event_entry *e = &data->sensor_data[data->event_count];
        e->event_id = g_jpege_event_type[t].event_offset;
        e->data_size = DMS_EVENT_DATA_LEN;
        memset(e->event_data, 0, sizeof(e->event_data));
        int r = snprintf(e->event_data, DMS_EVENT_DATA_LEN, "%s : 0x%x", g_jpege_event_type[t].name,
                         g_jpege_state_reg[priv][t]);
        if (r < 0) {
            JPEGE_LOG(3, "snprintf_s failed, size = %u, len = %u.", DMS_EVENT_DATA_LEN, 0u);
            JPEGE_LOG(3, "update describe section failed.");
        }
        data->event_count++;
    }
    return 0;
}
