// ECC statistics: a timer drives a statistics period that follows the
// devices' ECC error counters into the running totals of the configuration
// data, stores them at a limited rate and paces the isolation sweep and the
// single-bit write-back; threshold events; the basic-information features.
#include <linux/jiffies.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "salvoth.h"

#define HBM_PRINT_PERIODS 719U
#define HBM_RECORD_PERIODS 17279U
#define HBM_MULTI_PERIODS 719U
#define HBM_SWEEP_PERIODS 1U
#define HBM_WRITEBACK_PERIODS 719U
#define HBM_EXCEPT_25_THD 0xA4028801U
#define HBM_EXCEPT_FULL_THD 0xA8028801U
#define HBM_25_THD 15U
#define HBM_FULL_THD 63U
#define ECC_RECORD_REQ_LEN 280U
#define ECC_TIMES_MAX 64U
#define ECC_SINGLE_ANSWER_LEN 20U

struct ecc_record_req {
    u32 dev_id;
    u32 op;
    u32 index;
    u32 reserved;
    u8 answer[264];
};
static_assert(sizeof(struct ecc_record_req) == ECC_RECORD_REQ_LEN, "record request");

// Values kept across periods, per device where they are a device's.
static struct {
    u32 prev_single[ECC_DEV_MAX];
    u32 prev_multi[ECC_DEV_MAX];
    bool single_print_flag;
    bool single_record_flag;
    bool multi_flag;
    u32 print_cnt;
    u32 record_cnt;
    u32 multi_cnt;
    u32 sweep_cnt;
    u32 writeback_cnt;
    u32 last_seen_multi[ECC_DEV_MAX];  // counter last seen when an address was recorded
} s_st;

void hbm_ecc_stats_reset(void)
{
    memset(&s_st, 0, sizeof(s_st));
}

static u32 sat_add(u32 a, u32 b)
{
    return a > U32_MAX - b ? U32_MAX : a + b;
}

static void get_ecc_count_record(u32 dev_id, u32 *single, u32 *multi)
{
    *single = 0;
    *multi = memory_failure_multi_ecc_count(dev_id);
}

static int hbm_calculate_record_ecc_statistics(const u32 *single_delta, const u32 *multi_delta, bool store, bool print)
{
    struct ecc_config_tool *tool = g_ecc_config_tool;
    u32 dev_num = 0, i;
    int ret = devdrv_get_devnum(&dev_num);

    if (ret != 0) {
        mem_err("Get dev_num failed. (ret=%d)", ret);
        return ret;
    }
    dev_num = min(dev_num, ECC_DEV_MAX);
    mutex_lock(&tool->record_lock);
    for (i = 0; i < dev_num; i++) {
        struct hbm_ecc_statistics *st = memory_get_statistics_info_addr(i, tool->config_data);
        int wret;

        if (st == NULL)
            continue;
        tool->stat_copy[i].single_total = sat_add(tool->stat_copy[i].single_total, single_delta[i]);
        tool->stat_copy[i].multi_total = sat_add(tool->stat_copy[i].multi_total, multi_delta[i]);
        st->single_total = tool->stat_copy[i].single_total;
        st->multi_total = tool->stat_copy[i].multi_total;
        if (print)
            mem_event("Single bit ecc errors. (hbm=%u)", st->single_total);
        if (store) {
            wret = hbm_write_ecc_config_data(i);
            if (wret != 0) {
                mem_err("ecc_config write data to flash failed, ret:%d.", wret);
                ret = wret;
            }
        }
    }
    mutex_unlock(&tool->record_lock);
    return ret;
}

static void hbm_period_statistic(void)
{
    u32 single_delta[ECC_DEV_MAX] = {0}, multi_delta[ECC_DEV_MAX] = {0};
    u32 dev_num = 0, i;
    bool store = false, print = false;
    int ret = devdrv_get_devnum(&dev_num);

    if (ret != 0) {
        mem_err("Get dev_num failed. (ret=%d)", ret);
        return;
    }
    dev_num = min(dev_num, ECC_DEV_MAX);
    for (i = 0; i < dev_num; i++) {
        u32 single, multi;

        get_ecc_count_record(i, &single, &multi);
        if (single > s_st.prev_single[i]) {
            single_delta[i] = single - s_st.prev_single[i];
            s_st.prev_single[i] = single;
            s_st.single_print_flag = true;
            s_st.single_record_flag = true;
        }
        if (multi > s_st.prev_multi[i]) {
            multi_delta[i] = multi - s_st.prev_multi[i];
            s_st.prev_multi[i] = multi;
            s_st.multi_flag = true;
        }
    }
    s_st.multi_cnt++;
    s_st.print_cnt++;
    s_st.record_cnt++;
    if (s_st.print_cnt > HBM_PRINT_PERIODS && s_st.single_print_flag) {
        print = true;
        s_st.single_print_flag = false;
        s_st.print_cnt = 0;
    }
    if (s_st.record_cnt > HBM_RECORD_PERIODS && s_st.single_record_flag) {
        store = true;
        s_st.single_record_flag = false;
        s_st.record_cnt = 0;
    }
    if (s_st.multi_cnt > HBM_MULTI_PERIODS && s_st.multi_flag) {
        store = true;
        s_st.multi_flag = false;
        s_st.multi_cnt = 0;
    }
    ret = hbm_calculate_record_ecc_statistics(single_delta, multi_delta, store, print);
    if (ret != 0)
        mem_err("calculate and record ecc statistics failed, ret:%d!", ret);
}

void statistics_update_task(struct work_struct *work)
{
    if (work == NULL) {
        mem_err("param is NULL invalid.");
        return;
    }
    hbm_period_statistic();
    if (s_st.sweep_cnt > HBM_SWEEP_PERIODS) {
        period_check_ecc_pfns();
        s_st.sweep_cnt = 0;
    } else {
        s_st.sweep_cnt++;
    }
    if (s_st.writeback_cnt > HBM_WRITEBACK_PERIODS) {
        hbm_write_single_ecc_data_to_flash();
        s_st.writeback_cnt = 0;
    } else {
        s_st.writeback_cnt++;
    }
}

void hbm_statistics_timer(struct timer_list *t)
{
    struct ecc_config_tool *tool;

    if (t == NULL) {
        mem_err("statistics param invalid.");
        return;
    }
    tool = from_timer(tool, t, stat_timer);
    mod_timer(&tool->stat_timer, jiffies + HBM_STAT_PERIOD_JIFFIES);
    queue_work(system_wq, &tool->stat_work);
}

// The caller holds record_lock.
void hbm_update_ecc_aggregate_record(u32 dev_id)
{
    struct hbm_ecc_statistics *st = memory_get_statistics_info_addr(dev_id, g_ecc_config_tool->config_data);
    u32 single, multi, delta = 0;

    if (st == NULL)
        return;
    get_ecc_count_record(dev_id, &single, &multi);
    if (multi > s_st.last_seen_multi[dev_id]) {
        delta = multi - s_st.last_seen_multi[dev_id];
        s_st.last_seen_multi[dev_id] = multi;
    }
    st->multi_total = sat_add(g_ecc_config_tool->stat_copy[dev_id].multi_total, delta);
}

static void hbm_add_statistics_event(u32 dev_id, u32 recorded, u32 except_id)
{
    struct ecc_event *ev = (struct ecc_event *)kzalloc(sizeof(*ev), GFP_KERNEL);
    int ret;

    (void)recorded;
    if (ev == NULL) {
        mem_err("new_event kzalloc failed.");
        return;
    }
    ev->dev_id = dev_id;
    ev->type = except_id == HBM_EXCEPT_25_THD ? ECC_EVENT_25_THD : ECC_EVENT_FULL_THD;
    ret = hbm_add_ecc_event(ev);
    if (ret != 0) {
        mem_warn("Add new statistics event failed. (ret=%d; dev_id=%u; except_id=0x%x)", ret, dev_id, except_id);
        kfree(ev);
    }
}

void hbm_check_statistic_to_bbox(u32 dev_id)
{
    struct hbm_ecc_statistics *st = memory_get_statistics_info_addr(dev_id, g_ecc_config_tool->config_data);

    if (st == NULL) {
        mem_err("fail to get statistics record, can't update statistics info.");
        return;
    }
    if (st->recorded > HBM_25_THD) {
        hbm_add_statistics_event(dev_id, st->recorded, HBM_EXCEPT_25_THD);
        if (st->recorded > HBM_FULL_THD)
            hbm_add_statistics_event(dev_id, st->recorded, HBM_EXCEPT_FULL_THD);
    }
}

// ---- features ----------------------------------------------------------------------------------
int hbm_get_isolated_page_statistics(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    u32 dev_id;

    (void)feature;
    if (in == NULL) {
        mem_err("null pointer of input data.");
        return -EINVAL;
    }
    if (in_len != sizeof(u32)) {
        mem_err("invalid input data size, size = %u which should be %lu", in_len, (unsigned long)sizeof(u32));
        return -EINVAL;
    }
    if (out == NULL) {
        mem_err("null pointer of output data.");
        return -EINVAL;
    }
    if (out_len != sizeof(struct hbm_stat_copy)) {
        mem_err("invalid output data size, size = %u which should be %lu", out_len,
                (unsigned long)sizeof(struct hbm_stat_copy));
        return -EINVAL;
    }
    memcpy(&dev_id, in, sizeof(dev_id));
    if (dev_id >= ECC_DEV_MAX) {
        mem_err("physical id(%u) is invalid.", dev_id);
        return -EINVAL;
    }
    mutex_lock(&g_ecc_config_tool->record_lock);
    memcpy(out, &g_ecc_config_tool->stat_copy[dev_id], sizeof(struct hbm_stat_copy));
    mutex_unlock(&g_ecc_config_tool->record_lock);
    return 0;
}

int hbm_clear_isolated_info(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    struct ecc_config_tool *tool = g_ecc_config_tool;
    u32 dev_id, dev_num = 0;
    int ret, wret;

    (void)feature;
    (void)out;
    (void)out_len;
    mem_event("Ecc_config clear flash data.");
    if (in == NULL || in_len != sizeof(u32)) {
        mem_err("In or in_len error.");
        return -EINVAL;
    }
    memcpy(&dev_id, in, sizeof(dev_id));
    ret = devdrv_get_devnum(&dev_num);
    if (ret != 0) {
        mem_err("Get dev_num failed. (ret=%d)", ret);
        return -EINVAL;
    }
    if (dev_id >= dev_num || dev_id >= ECC_DEV_MAX) {
        mem_err("Device id is error. (dev_id=%u; dev_num%u)", dev_id, dev_num);
        return -EINVAL;
    }
    mutex_lock(&tool->record_lock);
    ret = hbm_flash_erase(0, ECC_FLASH_OFFSET, ECC_DATA_LEN);
    if (ret != 0) {
        mem_err("Erase flash failed. (dev_id=%u; ret=%d)", dev_id, ret);
    } else {
        ret = hbm_init_ecc_config_data(dev_id);
        if (ret != 0)
            mem_err("Clear ecc config data failed. (ret=%d; dev_id=%u)", ret, dev_id);
    }
    mutex_unlock(&tool->record_lock);
    if (ret == 0) {
        ret = hbm_clear_single_ecc_info(dev_id);
        if (ret != 0)
            mem_err("Clear single ecc config data failed. (dev_id=%u; ret=%d)", dev_id, ret);
    }
    // The erase took every device's area: the block goes back whole, even
    // when the clear itself failed, so no other device loses its records.
    mutex_lock(&tool->record_lock);
    wret = hbm_flash_write(0, ECC_FLASH_OFFSET, ECC_DATA_LEN, tool->config_data);
    if (wret != 0)
        mem_err("hbm_write_sec_ecc_config_data failed. (ret=%d)", wret);
    hbm_init_multi_ecc_count(dev_id);
    mutex_unlock(&tool->record_lock);
    return ret != 0 ? ret : wret;
}

static bool hbm_record_on_dev(const struct ecc_addr_info *rec, u32 dev_id, bool log)
{
    u32 chip = 0, die = 0;
    int ret = memory_get_adapter()->get_chip_die_id(rec->physical_addr, &chip, &die);

    if (ret != 0) {
        if (log)
            mem_err("parse devid to chipid & devid fail.ret=%d", ret);
        return false;
    }
    return die == dev_id;
}

static int hbm_read_multi_ecc_time_info(struct ecc_record_req *req)
{
    struct ecc_config_tool *tool = g_ecc_config_tool;
    struct hbm_multi_ecc_header *hdr;
    struct hbm_ecc_statistics *st;
    struct ecc_addr_info *recs;
    u32 max = min(ECC_TIMES_MAX, hbm_record_capacity(req->dev_id)), k = 0, i, n;
    int ret = 0;

    mutex_lock(&tool->record_lock);
    hdr = (struct hbm_multi_ecc_header *)memory_get_ecc_headers_addr(req->dev_id, tool->config_data);
    st = memory_get_statistics_info_addr(req->dev_id, tool->config_data);
    if (hdr == NULL || st == NULL) {
        ret = -EINVAL;
        goto out;
    }
    memcpy(req->answer, &st->recorded, sizeof(u32));
    recs = (struct ecc_addr_info *)((u8 *)hdr + ECC_MULTI_REC_OFF);
    n = hdr->length / ECC_ADDR_INFO_LEN;
    for (i = 0; i < n && k < max; i++) {
        u32 t;

        if (!hbm_record_on_dev(&recs[i], req->dev_id, false))
            continue;
        if (recs[i].time == U64_MAX)
            recs[i].time = 0;
        t = (u32)recs[i].time;
        memcpy(req->answer + 4 + 4 * k, &t, sizeof(t));
        k++;
    }
out:
    mutex_unlock(&tool->record_lock);
    return ret;
}

static int hbm_read_single_ecc_info(struct ecc_record_req *req)
{
    u8 rec[ECC_SINGLE_INFO_LEN];
    int ret = hbm_get_one_single_ecc_info(req->dev_id, req->index, rec);

    if (ret != 0) {
        mem_err("Get one single ECC info failed. (dev_id=%u, index=%u, ret=%d)", req->dev_id, req->index, ret);
        return ret;
    }
    memcpy(req->answer, rec, ECC_SINGLE_ANSWER_LEN);
    return 0;
}

static void hbm_fill_multi_answer(u8 *ans, const struct ecc_addr_info *rec)
{
    u32 t = rec->time == U64_MAX ? 0 : (u32)rec->time;

    memcpy(ans + 0, &rec->physical_addr, 8);
    memcpy(ans + 12, &rec->rank, 2);
    memcpy(ans + 14, &rec->module_id, 2);
    ans[16] = rec->type;
    ans[17] = rec->module_type;
    memcpy(ans + 18, &rec->bank, 2);
    memcpy(ans + 20, &rec->row, 2);
    memcpy(ans + 22, &rec->col, 2);
    memcpy(ans + 24, &t, 4);
}

static int hbm_read_multi_ecc_info(struct ecc_record_req *req)
{
    struct ecc_config_tool *tool = g_ecc_config_tool;
    struct adapter *ad = memory_get_adapter();
    struct hbm_multi_ecc_header *hdr;
    struct hbm_ecc_statistics *st;
    struct ecc_addr_info *recs;
    u32 i, n, seen = 0;
    int ret = -EINVAL;

    mutex_lock(&tool->record_lock);
    hdr = (struct hbm_multi_ecc_header *)memory_get_ecc_headers_addr(req->dev_id, tool->config_data);
    st = memory_get_statistics_info_addr(req->dev_id, tool->config_data);
    if (hdr == NULL || st == NULL)
        goto out;
    if (req->index >= st->recorded) {
        mem_err("Get multi invalid ecc info. (dev_id=%u; index=%u; dev_recorded_count=%u)", req->dev_id, req->index,
                st->recorded);
        goto out;
    }
    recs = (struct ecc_addr_info *)((u8 *)hdr + ECC_MULTI_REC_OFF);
    n = hdr->length / ECC_ADDR_INFO_LEN;
    for (i = 0; i < n; i++) {
        if (!hbm_record_on_dev(&recs[i], req->dev_id, true))
            continue;
        if (seen++ != req->index)
            continue;
        if (ad->get_multi_ecc_detail != NULL) {
            struct ecc_addr_info detail = recs[i];

            ret = ad->get_multi_ecc_detail(req->dev_id, recs[i].physical_addr, &detail);
            if (ret == 0)
                hbm_fill_multi_answer(req->answer, &detail);
        } else {
            hbm_fill_multi_answer(req->answer, &recs[i]);
            ret = 0;
        }
        goto out;
    }
    // No record of the device at that index: nothing to answer with.
    mem_err("Get multi invalid ecc info. (dev_id=%u; index=%u; dev_recorded_count=%u)", req->dev_id, req->index,
            st->recorded);
out:
    mutex_unlock(&tool->record_lock);
    return ret;
}

static int hbm_read_ecc_addr_count(struct ecc_record_req *req)
{
    struct ecc_config_tool *tool = g_ecc_config_tool;
    u32 single, multi;

    mutex_lock(&tool->record_lock);
    single = hbm_get_single_ecc_addr_count(req->dev_id);
    mutex_unlock(&tool->record_lock);
    mutex_lock(&tool->record_lock);
    multi = hbm_get_current_multi_ecc_record_count(req->dev_id);
    mutex_unlock(&tool->record_lock);
    memcpy(req->answer, &single, 4);
    memcpy(req->answer + 4, &multi, 4);
    return 0;
}

static int hbm_read_pending_flag(struct ecc_record_req *req)
{
    u32 flag;

    mutex_lock(&g_ecc_config_tool->record_lock);
    flag = g_ecc_config_tool->pending[req->dev_id];
    mutex_unlock(&g_ecc_config_tool->record_lock);
    memcpy(req->answer, &flag, 4);
    return 0;
}

typedef int (*ecc_record_op_fn)(struct ecc_record_req *req);
static const ecc_record_op_fn g_ecc_record_ops[] = {
    hbm_read_multi_ecc_time_info, hbm_read_single_ecc_info, hbm_read_multi_ecc_info, hbm_read_ecc_addr_count,
    hbm_read_pending_flag,
};

int hbm_get_ecc_record_info(void *feature, char *in, u32 in_len, char *out, u32 out_len)
{
    struct ecc_record_req req;
    u32 dev_num = 0;
    int ret;

    (void)feature;
    if (in == NULL) {
        mem_err("null pointer of input data.");
        return -EINVAL;
    }
    if (in_len != ECC_RECORD_REQ_LEN) {
        mem_err("invalid input data size, size = %u which should be %lu", in_len, (unsigned long)ECC_RECORD_REQ_LEN);
        return -EINVAL;
    }
    memcpy(&req, in, sizeof(req));
    ret = devdrv_get_devnum(&dev_num);
    if (ret != 0) {
        mem_err("Get dev_num failed. (ret=%d)", ret);
        return ret;
    }
    if (req.dev_id >= dev_num || req.dev_id >= ECC_DEV_MAX) {
        mem_err("Physical id is invalid. (dev_id=%u)", req.dev_id);
        return -EINVAL;
    }
    if (req.op >= ARRAY_SIZE(g_ecc_record_ops)) {
        mem_err("Ecc config unknown op cmd. (op_type=%u)", req.op);
        return -1;
    }
    ret = g_ecc_record_ops[req.op](&req);
    if (ret != 0) {
        mem_err("Ecc config handle failed. (op_type=%u, ret=%d)", req.op, ret);
        return ret;
    }
    if (out == NULL || out_len < ECC_RECORD_REQ_LEN) {
        mem_err("Call memcpy_s failed. (out_len=%u, ret=%d, copy_size=%lu)", out_len, -EINVAL,
                (unsigned long)ECC_RECORD_REQ_LEN);
        return -EINVAL;
    }
    memcpy(out, &req, sizeof(req));
    return 0;
}
