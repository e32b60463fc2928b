// Namespace and privilege tests of the calling task.
#include <linux/capability.h>
#include <linux/cred.h>
#include <linux/mount.h>
#include <linux/namei.h>
#include <linux/module.h>
#include <linux/nsproxy.h>
#include <linux/sched.h>

#include "corvesh.h"
#include "corvesh_log.h"

#define CORVESH_CGROUP_MEMORY_PATH "/sys/fs/cgroup/memory"
// 38 capabilities: the whole low word and the low 6 bits of the high word.
#define CORVESH_CAP_HIGH_MASK 0x3FU

static bool check_in_host_mach(void)
{
    struct task_struct *tsk = current;
    int ret;

    if (tsk == NULL) {
        corvesh_err("The tsk is NULL");
        ret = -EINVAL;
    } else if (tsk->nsproxy == NULL) {
        corvesh_err("The tsk->nsproxy is NULL");
        ret = -ENODEV;
    } else if (tsk->nsproxy->mnt_ns == NULL) {
        corvesh_err("The tsk->nsproxy->mnt_ns is NULL");
        ret = -EFAULT;
    } else {
        return init_task.nsproxy != NULL && init_task.nsproxy->mnt_ns != NULL &&
               tsk->nsproxy->mnt_ns == init_task.nsproxy->mnt_ns;
    }
    corvesh_err("Current is invalid. (ret=%d)", ret);
    return false;
}

// Root with every capability is an administrator on the host itself,
// whatever control-group layout the host has (a cgroup-v2 host has no
// memory tree). Inside a container, a privileged one sees its memory
// control-group tree writable; when that evidence cannot be found (no such
// path, no mount) the caller is not taken for an administrator.
bool dbl_current_is_admin(void)
{
    const struct cred *cred = current_cred();
    struct path path;
    bool admin;

    if (__kuid_val(cred->euid) != 0 || __kuid_val(cred->uid) != 0)
        return false;
    if (cred->cap_effective.cap[0] != 0xFFFFFFFFU ||
        (cred->cap_effective.cap[1] & CORVESH_CAP_HIGH_MASK) != CORVESH_CAP_HIGH_MASK)
        return false;
    if (check_in_host_mach())
        return true;
    if (kern_path(CORVESH_CGROUP_MEMORY_PATH, LOOKUP_FOLLOW, &path) != 0) {
        corvesh_err("Cgroup memory path lookup failed.");
        return false;
    }
    if (path.mnt == NULL) {
        corvesh_err("Cgroup memory path mount is NULL.");
        path_put(&path);
        return false;
    }
    admin = !__mnt_is_readonly(path.mnt);
    path_put(&path);
    return admin;
}
EXPORT_SYMBOL(dbl_current_is_admin);

bool run_in_docker(void)
{
    if (!check_in_host_mach()) {
        corvesh_debug("In docker.");
        return true;
    }
    return false;
}
EXPORT_SYMBOL(run_in_docker);

bool run_in_normal_docker(void)
{
    if (!check_in_host_mach() && !dbl_current_is_admin()) {
        corvesh_debug("In normal docker.");
        return true;
    }
    return false;
}
EXPORT_SYMBOL(run_in_normal_docker);

bool run_in_admin_docker(void)
{
    if (!check_in_host_mach() && dbl_current_is_admin()) {
        corvesh_debug("In admin docker.");
        return true;
    }
    return false;
}
