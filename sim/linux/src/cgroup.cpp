// Per-task cgroup paths for the cpuset (and other) subsystems.
#include <map>
#include <mutex>
#include <string>

#include <linux/cgroup.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <sim/cgroup.h>

namespace {
std::mutex g_cg_lock;
std::map<pid_t, std::string> &paths()
{
    static auto *m = new std::map<pid_t, std::string>();  // never destroyed
    return *m;
}
}  // namespace

void sim_task_set_cgroup_path(struct task_struct *task, const char *path)
{
    if (!task)
        return;
    std::lock_guard<std::mutex> g(g_cg_lock);
    paths()[task->pid] = path ? path : "/";
}

struct cgroup_subsys_state *task_get_css(struct task_struct *task, int subsys_id)
{
    if (!task || subsys_id < 0 || subsys_id >= CGROUP_SUBSYS_COUNT)
        return nullptr;
    auto *css = new cgroup_subsys_state();
    css->cgroup = new cgroup();
    std::string p = "/";
    {
        std::lock_guard<std::mutex> g(g_cg_lock);
        auto it = paths().find(task->pid);
        if (it != paths().end())
            p = it->second;
    }
    strscpy(css->cgroup->path, p.c_str(), sizeof(css->cgroup->path));
    return css;
}

void css_put(struct cgroup_subsys_state *css)
{
    if (!css)
        return;
    delete css->cgroup;
    delete css;
}

int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns)
{
    (void)ns;
    if (!cgrp || !buf || !buflen)
        return -EINVAL;
    strscpy(buf, cgrp->path, buflen);
    return (int)strlen(cgrp->path);
}
