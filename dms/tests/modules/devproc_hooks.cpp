// Test hooks built into the process build of the host device manager (with
// the device build's hooks): the process-sign services the bind and the
// message channel use, and the list's counts.
#include <linux/errno.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>

#include "devdrv_info.h"
#include "devdrv_manager.h"
#include "devdrv_pid_map.h"
#include "devproc_hooks.h"
#include "../../status/dms_osc_freq.h"
#include "../../event/host/dms_event_adapt.h"

extern "C" {

int gproc_verify_sign(const char *sign, u32 mode, u32 host_tgid, u32 *dev_pid, u32 *dev_tgid)
{
    return devdrv_verify_sign(sign, mode, host_tgid, dev_pid, dev_tgid);
}
EXPORT_SYMBOL(gproc_verify_sign);

int gproc_is_master(u32 tgid) { return devdrv_is_master_pid(tgid); }
EXPORT_SYMBOL(gproc_is_master);

int gproc_docker_count(u32 docker_id)
{
    struct dev_manager_info *info = devdrv_manager_info_get();
    int n = -1;

    if (info && docker_id <= DEVDRV_DOCKER_NUM_MAX) {
        mutex_lock(&info->devdrv_sign_list_lock);
        n = (int)info->docker_proc_num[docker_id];
        mutex_unlock(&info->devdrv_sign_list_lock);
    }
    devdrv_manager_info_put();
    return n;
}
EXPORT_SYMBOL(gproc_docker_count);

int gproc_sign_entries(void)
{
    struct dev_manager_info *info = devdrv_manager_info_get();
    struct list_head *pos;
    int n = -1;

    if (info) {
        n = 0;
        mutex_lock(&info->devdrv_sign_list_lock);
        list_for_each(pos, &info->devdrv_sign_list)
            n++;
        mutex_unlock(&info->devdrv_sign_list_lock);
    }
    devdrv_manager_info_put();
    return n;
}
EXPORT_SYMBOL(gproc_sign_entries);

int gproc_host_osc_freq(u64 *freq) { return dms_get_host_osc_freq(freq); }
EXPORT_SYMBOL(gproc_host_osc_freq);

int gproc_device_osc_freq(u32 phy_id, u64 *freq) { return dms_get_device_osc_freq(phy_id, freq); }
EXPORT_SYMBOL(gproc_device_osc_freq);

u64 gproc_osc_calc(u64 c1, u64 c2, u64 t1, u64 t2, u64 t3, u64 t4, u64 fh)
{
    return dms_osc_freq_calc(c1, c2, t1, t2, t3, t4, fh);
}
EXPORT_SYMBOL(gproc_osc_calc);

int gproc_pid_ctx_num(void)
{
    struct dev_manager_info *info = devdrv_manager_info_get();
    int n = -1;

    if (info) {
        spin_lock_bh(&info->proc_hash_lock);
        n = (int)info->proc_ctx_num;
        spin_unlock_bh(&info->proc_hash_lock);
    }
    devdrv_manager_info_put();
    return n;
}
EXPORT_SYMBOL(gproc_pid_ctx_num);

int gproc_pid_counts(u32 host_pid, u32 *local, u32 *remote)
{
    struct dev_manager_info *info = devdrv_manager_info_get();
    struct devdrv_process_sign *k;
    int ret = -1;

    if (info) {
        spin_lock_bh(&info->proc_hash_lock);
        for (u32 b = 0; b < DEVDRV_PROC_HASH_BUCKETS && ret; b++)
            hlist_for_each_entry(k, &info->proc_hash_table[b], hash_node)
                if (k->host_pid == host_pid) {
                    *local = k->local_proc_num;
                    *remote = k->remote_proc_num;
                    ret = 0;
                    break;
                }
        spin_unlock_bh(&info->proc_hash_lock);
    }
    devdrv_manager_info_put();
    return ret;
}
EXPORT_SYMBOL(gproc_pid_counts);

void gproc_process_release(pid_t tgid) { devdrv_manager_process_sign_release(tgid); }
EXPORT_SYMBOL(gproc_process_release);

int gproc_notice_exit(u32 host_pid) { return devdrv_notice_process_exit(host_pid); }
EXPORT_SYMBOL(gproc_notice_exit);

int gproc_event_msg(void *msg, u32 *ack_len) { return dms_event_get_exception_from_device(msg, ack_len); }
EXPORT_SYMBOL(gproc_event_msg);

int gproc_set_chip_facts(u32 dev_id, u32 value, u32 version, u32 cores, u8 num_level, u64 freq, u8 freq_level)
{
    struct devdrv_info *info = devdrv_manager_get_devdrv_info(dev_id);

    if (!info || !info->pdata)
        return -ENODEV;
    spin_lock_bh(&info->spinlock);
    info->chip_name = value;
    info->chip_version = version;
    info->ai_core_num = cores;
    info->pdata->ready_byte_d7 = num_level;
    info->ai_core_freq = freq;
    info->pdata->ready_byte_d8 = freq_level;
    spin_unlock_bh(&info->spinlock);
    return 0;
}
EXPORT_SYMBOL(gproc_set_chip_facts);
}
