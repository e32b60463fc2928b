// HBM ECC isolation: start, release and stop of the records in flash, the
// multi-bit ECC handling and the statistics, and the basic-information
// features.
#include <linux/jiffies.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "salvoth.h"

// Builds and tears down the global ECC state that g_ecc_config_tool points to. ecc_isolation_init
// allocates it, publishes the pointer, loads the configuration data, starts the statistics timer
// and registers the feature rows below last. A failure after publication ends in hbm_clear_tool,
// which ecc_isolation_exit also calls once it has dropped the features. The queue helpers take the
// global pointer rather than an argument, so it must be set before they run and stay set until
// they have finished.
static struct dms_feature_def g_basic_info_features[] = {
    {"salvoth_info", 0x60081, 0, NULL, NULL, 0x7ff, 0, hbm_get_isolated_page_statistics},
    {"salvoth_info", 0x60082, 0, NULL, "quastel", 0x19, 0, hbm_clear_isolated_info},
    {"salvoth_info", 0x6008b, 0, NULL, NULL, 0x7ff, 0, hbm_get_ecc_record_info},
};
static struct dms_feature_def *_feature_table_basic = g_basic_info_features;
static u32 _feature_table_basic_size = ARRAY_SIZE(g_basic_info_features);

// Registers the rows in order and stops at the first refusal; what was
// registered stays (the manager drops it when the module goes).
int memory_feature_table_register(struct dms_feature_def *table, u32 size)
{
    u32 i;
    int ret;

    for (i = 0; i < size; i++) {
        ret = dms_feature_register(&table[i]);
        if (ret != 0)
            return ret;
    }
    return 0;
}

// Goes in table order and ends at the first row that dms_feature_unregister refuses, so the rows
// after it are not tried.
void memory_feature_table_unregister(struct dms_feature_def *table, u32 size)
{
    u32 i;

    for (i = 0; i < size; i++) {
        if (dms_feature_unregister(&table[i]) != 0)
            return;
    }
}

// A refused row does not fail the start: the result is dropped and ecc_isolation_init still
// returns 0.
static void _init_module_SALVOTH_MODULE_BASIC_INFO(void)
{
    (void)memory_feature_table_register(_feature_table_basic, _feature_table_basic_size);
}

static void _exit_module_SALVOTH_MODULE_BASIC_INFO(void)
{
    memory_feature_table_unregister(_feature_table_basic, _feature_table_basic_size);
}

void init_module_SALVOTH_MODULE_BASIC_INFO(void)
{
    _init_module_SALVOTH_MODULE_BASIC_INFO();
}

void exit_module_SALVOTH_MODULE_BASIC_INFO(void)
{
    _exit_module_SALVOTH_MODULE_BASIC_INFO();
}

// Shared by the failure path of init and by exit. It returns at once when the global pointer is
// NULL, so a second call does nothing.
static void hbm_clear_tool(void)
{
    struct ecc_config_tool *tool = g_ecc_config_tool;
    struct ecc_event *ev, *n;
    u32 die;

    if (tool == NULL)
        return;
    // del_timer_sync and cancel_work_sync wait for a callback in progress to return. The flags
    // skip a timer or work that init had not set up yet, for instance when devdrv_get_devnum
    // failed.
    if (tool->timer_ready)
        del_timer_sync(&tool->stat_timer);
    if (tool->works_ready) {
        cancel_work_sync(&tool->stat_work);
        cancel_work_sync(&tool->report_work);
    }
    mutex_lock(&tool->record_lock);
    kfree(tool->config_data);
    tool->config_data = NULL;
    mutex_unlock(&tool->record_lock);
    mutex_lock(&tool->event_lock);
    list_for_each_entry_safe(ev, n, &tool->multi_ecc_event_queue, link) {
        list_del(&ev->link);
        kfree(ev);
        tool->event_num--;
    }
    mutex_unlock(&tool->event_lock);
    // These helpers reach their queues through g_ecc_config_tool, so they must run before the
    // pointer is cleared. Records left in the report FIFO need no freeing, as its buffer lies
    // inside the tool.
    hbm_isolated_pfn_queue_free();
    for (die = 0; die < ECC_DEV_MAX; die++)
        hbm_pa_va_info_queue_free(die);
    g_ecc_config_tool = NULL;
    kfree(tool);
}

int ecc_isolation_init(void)
{
    struct ecc_config_tool *tool;
    struct adapter *ad = memory_get_adapter();
    u32 dev_num = 0, d;
    int ret;

    tool = (struct ecc_config_tool *)kzalloc(sizeof(*tool), GFP_KERNEL);
    if (tool == NULL) {
        mem_err("Global ECC config data kzalloc failed.");
        return -ENOMEM;
    }
    tool->config_data = (u8 *)kzalloc(ECC_DATA_LEN, GFP_KERNEL);
    if (tool->config_data == NULL) {
        mem_err("Alloc ecc_config data failed.");
        kfree(tool);
        return -ENOMEM;
    }
    memset(tool->pending, 0, sizeof(tool->pending));
    INIT_LIST_HEAD(&tool->multi_ecc_event_queue);
    mutex_init(&tool->event_lock);
    spin_lock_init(&tool->fifo_lock);
    (void)kfifo_init(&tool->report_fifo, tool->fifo_buf, sizeof(tool->fifo_buf));
    mutex_init(&tool->record_lock);
    g_ecc_config_tool = tool;
    // Dereferences g_ecc_config_tool, hence the assignment just before it. It also makes the lists
    // and locks that hbm_clear_tool walks, so no jump to fail may come earlier.
    hbm_isolated_pfn_queue_init();
    hbm_ecc_stats_reset();

    if (ad->init_trans_info != NULL) {
        ret = ad->init_trans_info();
        if (ret != 0) {
            mem_err("hbm init trans info failed. (ret=%d)", ret);
            goto fail;
        }
    }
    ret = devdrv_get_devnum(&dev_num);
    if (ret != 0) {
        mem_err("Get dev_num failed. (ret=%d)", ret);
        goto fail;
    }
    // The state has room for ECC_DEV_MAX devices.
    if (dev_num > ECC_DEV_MAX) {
        mem_err("Device count exceeds %u. (dev_num=%u)", ECC_DEV_MAX, dev_num);
        ret = -EINVAL;
        goto fail;
    }
    ret = hbm_read_sec_ecc_config_data();
    if (ret != 0) {
        mem_err("read ECC config data failed. (ret=%d)", ret);
        goto fail;
    }
    ret = ad->get_cfg(dev_num);
    if (ret != 0) {
        mem_err("get hbm mirror cfg failed. (ret=%d)", ret);
        goto fail;
    }
    for (d = 0; d < dev_num; d++) {
        ret = hbm_init_memory_data(d);
        if (ret != 0) {
            mem_err("Init ECC config data failed. (ret=%d; dev_id=%u)", ret, d);
            goto fail;
        }
        hbm_check_statistic_to_bbox(d);
    }
    ret = hbm_init_single_ecc_info();
    if (ret != 0) {
        mem_err("Init single ECC config data failed. (ret=%d)", ret);
        goto fail;
    }
    if (ad->get_bar_info != NULL) {
        ret = ad->get_bar_info();
        if (ret != 0) {
            mem_err("bar info info failed. (ret=%d)", ret);
            // hbm_clear_tool does not release the single ECC data, so this branch does it before
            // the jump.
            hbm_free_single_ecc_info();
            goto fail;
        }
    }
    timer_setup(&tool->stat_timer, hbm_statistics_timer, 0);
    tool->timer_ready = true;
    INIT_WORK(&tool->stat_work, statistics_update_task);
    INIT_WORK(&tool->report_work, memory_err_report_task);
    tool->works_ready = true;
    // Armed after INIT_WORK on both works, so the timer handler cannot run before they exist.
    mod_timer(&tool->stat_timer, jiffies + HBM_STAT_PERIOD_JIFFIES);
    _init_module_SALVOTH_MODULE_BASIC_INFO();
    mem_info("hbm ecc isolation driver init finish.");
    return 0;
fail:
    mem_err("recover mem info from share mm fail.");
    hbm_clear_tool();
    return ret;
}

void ecc_isolation_exit(void)
{
    // Drops the features while the tool still exists, the reverse of init, which registers them
    // last.
    _exit_module_SALVOTH_MODULE_BASIC_INFO();
    hbm_clear_tool();
    hbm_free_single_ecc_info();
    hbm_mirror_cfg_iounmap();
    mem_info("hbm ecc isolation driver exit finish.");
}
