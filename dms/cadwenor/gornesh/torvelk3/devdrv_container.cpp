// Container and namespace checks. A caller is in a container when its
// mount namespace is not the initial task's and it is no administrator;
// an administrator there is in an administrator container.
#include <linux/cgroup.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kstrtox.h>
#include <linux/module.h>
#include <linux/nsproxy.h>
#include <linux/pid_namespace.h>
#include <linux/preempt.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/string.h>

#include <corvesh.h>
#include <helvast.h>
#include <yorbane.h>

#include "devdrv_container.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"

static struct mnt_namespace *devdrv_manager_get_host_mnt_ns(void)
{
    return init_task.nsproxy ? init_task.nsproxy->mnt_ns : NULL;
}

int devdrv_manager_container_check_current(void)
{
    if (!current || !current->nsproxy || !current->nsproxy->mnt_ns) {
        devdrv_drv_warn("(current == NULL) is %d, (current->nsproxy == NULL) is %d\n", current == NULL,
                        current == NULL || current->nsproxy == NULL);
        return -EINVAL;
    }
    return 0;
}

static int devdrv_manager_container_is_host_system(struct mnt_namespace *mnt_ns)
{
    return mnt_ns == devdrv_manager_get_host_mnt_ns() ? 1 : 0;
}

static bool devdrv_manager_container_is_admin(void) { return dbl_current_is_admin(); }

int devdrv_manager_container_is_in_container(void)
{
    struct mnt_namespace *host = devdrv_manager_get_host_mnt_ns();

    if (devdrv_manager_container_check_current())
        return 0;
    if (!host || devdrv_manager_container_is_host_system(current->nsproxy->mnt_ns))
        return 0;
    return devdrv_manager_container_is_admin() ? 0 : 1;
}
EXPORT_SYMBOL(devdrv_manager_container_is_in_container);

int devdrv_manager_container_is_in_admin_container(void)
{
    if (devdrv_manager_container_check_current())
        return 0;
    if (devdrv_manager_container_is_host_system(current->nsproxy->mnt_ns))
        return 0;
    return devdrv_manager_container_is_admin() ? 1 : 0;
}
EXPORT_SYMBOL(devdrv_manager_container_is_in_admin_container);

int devdrv_manager_container_get_docker_id(u32 *docker_id)
{
    int ret;

    if (!devdrv_manager_container_is_in_container())
        return -1;
    ret = uda_get_cur_ns_id(docker_id);
    if (ret)
        devdrv_drv_err("Query ns id failed\n");
    return ret;
}
EXPORT_SYMBOL(devdrv_manager_container_get_docker_id);

int devdrv_manager_container_check_devid_in_container(u32 devid, pid_t hostpid)
{
    return uda_proc_can_access_udevid(hostpid, devid) ? 0 : -EINVAL;
}
EXPORT_SYMBOL(devdrv_manager_container_check_devid_in_container);

int devdrv_manager_container_check_devid_in_container_ns(u32 udevid, struct task_struct *tsk)
{
    bool ok;

    if (!tsk || tsk == current)
        ok = uda_can_access_udevid(udevid);
    else
        ok = uda_proc_can_access_udevid(tsk->tgid, udevid);
    return ok ? 0 : -EINVAL;
}
EXPORT_SYMBOL(devdrv_manager_container_check_devid_in_container_ns);

int devdrv_devpid_container_convert(u32 *pid)
{
    struct pid *p;

    if (!pid) {
        devdrv_drv_err("Parameter invalid.\n");
        return -EINVAL;
    }
    if (!run_in_docker())
        return 0;
    rcu_read_lock();
    local_bh_disable();
    p = find_pid_ns((int)*pid, task_active_pid_ns(&init_task));
    if (!p) {
        local_bh_enable();
        rcu_read_unlock();
        return -ESRCH;
    }
    // The number the process has in its own (innermost) pid namespace.
    *pid = (u32)p->numbers[p->level].nr;
    local_bh_enable();
    rcu_read_unlock();
    return 0;
}

int devdrv_get_tgid_by_pid(u32 pid, u32 *tgid)
{
    struct pid *p;
    struct task_struct *task;

    if (!tgid) {
        devdrv_drv_err("The tgid is NULL.\n");
        return -EINVAL;
    }
    p = find_get_pid((pid_t)pid);
    if (!p) {
        devdrv_drv_err("Failed to find get pid. (pid=%d)\n", (int)pid);
        return -EINVAL;
    }
    task = get_pid_task(p, PIDTYPE_PID);
    if (!task) {
        put_pid(p);
        devdrv_drv_err("Failed to find task struct in current process's pid_ns. (pid=%d)\n", (int)pid);
        return -EINVAL;
    }
    if (devdrv_manager_container_is_in_container() &&
        (!task->nsproxy || task->nsproxy->mnt_ns != current->nsproxy->mnt_ns)) {
        put_task_struct(task);
        put_pid(p);
        devdrv_drv_err("The PID does not exist in the container. (pid=%d)\n", (int)pid);
        return -EINVAL;
    }
    *tgid = (u32)task_tgid_nr_ns(task, &init_pid_ns);
    put_task_struct(task);
    put_pid(p);
    return 0;
}

static int new_cpuset_read(char *buf)
{
    struct cgroup_subsys_state *css;
    int retval;

    rcu_read_lock();
    css = task_get_css(current, cpuset_cgrp_id);
    rcu_read_unlock();
    if (!css) {
        devdrv_drv_err("task get css failed.\n");
        return -EINVAL;
    }
    retval = cgroup_path_ns(css->cgroup, buf, DEVDRV_CPUSET_BUF_LEN, current->nsproxy ? current->nsproxy->cgroup_ns : NULL);
    css_put(css);
    if (retval <= 0) {
        devdrv_drv_err("read buf failed. (retval=%d)\n", retval);
        return -EINVAL;
    }
    return DEVDRV_CPUSET_BUF_LEN;
}

// The 12 hexadecimal characters that begin 7 after the first "docker" of
// the path. They are used only when they lie inside the path text: a
// marker near the end of the (33-character) buffer gives no id.
u64 devdrv_container_id_from_cpuset(const char *buf)
{
    char id[DEVDRV_CPUSET_BUF_LEN] = {0};
    const char *match;
    size_t len = strnlen(buf, DEVDRV_CPUSET_BUF_LEN - 1);
    size_t start;
    unsigned long value = 0;
    int ret;

    match = strstr(buf, DEVDRV_CONTAINER_MARKER);
    if (!match) {
        devdrv_drv_debug("cannot find docker in /proc/self/cpuset.\n");
        return DEVDRV_CONTAINER_ID_NONE;
    }
    start = (size_t)(match - buf) + strlen(DEVDRV_CONTAINER_MARKER) + 1;
    if (start + DEVDRV_CONTAINER_ID_CHARS > len)
        return DEVDRV_CONTAINER_ID_NONE;
    ret = strncpy_s(id, sizeof(id), buf + start, DEVDRV_CONTAINER_ID_CHARS);
    if (ret) {
        devdrv_drv_err("strncpy_s container id failed. (ret=%d)\n", ret);
        return DEVDRV_CONTAINER_ID_NONE;
    }
    ret = kstrtoul(id, 16, &value);
    if (ret) {
        devdrv_drv_err("kstrtoul failed. (ret=%d)\n", ret);
        return DEVDRV_CONTAINER_ID_NONE;
    }
    return (u64)value;
}

void devdrv_manager_get_container_id(u64 *container_id)
{
    char buf[DEVDRV_CPUSET_BUF_LEN] = {0};
    struct file *fp;
    int ret;

    *container_id = DEVDRV_CONTAINER_ID_NONE;
    fp = filp_open("/proc/self/cpuset", O_RDONLY, 0);
    if (IS_ERR(fp)) {
        devdrv_drv_err("open cpuset file failed, err = %ld.\n", PTR_ERR(fp));
        return;
    }
    ret = new_cpuset_read(buf);
    filp_close(fp, NULL);
    if (ret < 1 || ret > DEVDRV_CPUSET_BUF_LEN) {
        devdrv_drv_err("get cpuset file context failed, ret = %d.\n", ret);
        return;
    }
    buf[DEVDRV_CPUSET_BUF_LEN - 1] = '\0';
    *container_id = devdrv_container_id_from_cpuset(buf);
}

// Writes the host number `value` to the caller's u32 at `out`; `what`
// names it in the failure line ("pid" or "tgid").
static int devdrv_manager_container_put_bare(u64 out, u32 value, const char *what)
{
    int ret;

    if (!out) {
        devdrv_drv_err("invalid parameter\n");
        return -EINVAL;
    }
    ret = copy_to_user_safe((void __user *)(uintptr_t)out, &value, sizeof(value));
    if (ret) {
        devdrv_drv_err("%s = %d, copy to user failed: %d.\n", what, (int)value, ret);
        return -ENOMEM;
    }
    return 0;
}

static int devdrv_manager_container_get_bare_pid(u64 out)
{
    return devdrv_manager_container_put_bare(out, (u32)task_pid_nr(current), "pid");
}

static int devdrv_manager_container_get_bare_tgid(u64 out)
{
    return devdrv_manager_container_put_bare(out, (u32)task_tgid_nr(current), "tgid");
}

static int (*const devdrv_manager_container_process_handler[DEVDRV_CONTAINER_CMD_MAX])(u64 out) = {
    [DEVDRV_CONTAINER_NONE] = NULL,
    [DEVDRV_CONTAINER_GET_BARE_PID] = devdrv_manager_container_get_bare_pid,
    [DEVDRV_CONTAINER_GET_BARE_TGID] = devdrv_manager_container_get_bare_tgid,
};

int devdrv_manager_container_process(struct file *filep, unsigned long arg)
{
    struct devdrv_container_para para;
    int ret;

    if (!arg || !filep || !filep->private_data) {
        devdrv_drv_err("arg = %lu, filep = %pK\n", arg, filep);
        return -EINVAL;
    }
    ret = copy_from_user_safe(&para, (void __user *)arg, sizeof(para));
    if (ret) {
        devdrv_drv_err("copy_from_user return error: %d.\n", ret);
        return ret;
    }
    if (para.cmd >= DEVDRV_CONTAINER_CMD_MAX) {
        devdrv_drv_err("invalid input container process cmd: %u.\n", para.cmd);
        return -EINVAL;
    }
    if (!devdrv_manager_container_process_handler[para.cmd]) {
        devdrv_drv_err("not supported cmd: %u.\n", para.cmd);
        return -EINVAL;
    }
    return devdrv_manager_container_process_handler[para.cmd](para.out);
}

// ---- the "dms_mng" notifier -------------------------------------------------

#define DMS_MNG_NOTIFIER_NAME "dms_mng"
#define DMS_MNG_SELECTOR_PAIRS 4
static struct uda_dev_type dms_mng_types[DMS_MNG_SELECTOR_PAIRS] = {
    {0, 0, 0, 0},
    {0, 0, 0, 1},
    {0, 0, 1, 0},
    {0, 0, 1, 1},
};

static int dms_mng_notifier_func(u32 udevid, enum uda_notified_action action)
{
    u64 container_id = DEVDRV_CONTAINER_ID_NONE;
    int ret = 0;

    if (action == UDA_REMOVE) {
        if (!uda_is_phy_dev(udevid)) {
            dev_mnt_vdevice_add_inform(udevid, 1, NULL, 0);
            dev_mnt_vdevice_inform();
        }
    } else if (!devdrv_manager_container_is_in_container()) {
        return 0;
    } else if (action == UDA_ADD) {
        devdrv_manager_get_container_id(&container_id);
        ret = uda_set_dev_ns_identify(udevid, container_id);
        if (!uda_is_phy_dev(udevid)) {
            dev_mnt_vdevice_add_inform(udevid, 0, current->nsproxy->mnt_ns, container_id);
            dev_mnt_vdevice_inform();
        }
    }
    devdrv_drv_info("notifier action. (udevid=%u; action=%d; ret=%d)\n", udevid, (int)action, ret);
    return ret;
}

static int dms_mng_init_uda_notifier(void)
{
    int ret;
    int i;

    for (i = 0; i < DMS_MNG_SELECTOR_PAIRS; i++) {
        ret = uda_notifier_register(DMS_MNG_NOTIFIER_NAME, &dms_mng_types[i], 1, dms_mng_notifier_func);
        if (ret) {
            while (--i >= 0)
                (void)uda_notifier_unregister(DMS_MNG_NOTIFIER_NAME, &dms_mng_types[i]);
            devdrv_drv_err("uda_real_virtual_notifier_register failed\n");
            return ret;
        }
    }
    return 0;
}

int devdrv_manager_container_table_init(void) { return dms_mng_init_uda_notifier(); }

void devdrv_manager_container_table_exit(void)
{
    if (uda_notifier_unregister(DMS_MNG_NOTIFIER_NAME, &dms_mng_types[0]) == 0)
        (void)uda_notifier_unregister(DMS_MNG_NOTIFIER_NAME, &dms_mng_types[1]);
    if (uda_notifier_unregister(DMS_MNG_NOTIFIER_NAME, &dms_mng_types[2]) == 0)
        (void)uda_notifier_unregister(DMS_MNG_NOTIFIER_NAME, &dms_mng_types[3]);
}
