// Per-task cgroup paths (one for every subsystem), cgroup namespaces and
// the layer's "/proc/self/cpuset".
#include "internal.h"

#include <linux/cgroup.h>
#include <linux/errno.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/seq_file.h>
#include <linux/string.h>
#include <sim/cgroup.h>

// The initial namespace is static: get and put leave its count alone, and it is not in g_cg_nss,
// so a reset does not delete it.
struct cgroup_namespace init_cgroup_ns = {ATOMIC_INIT(2), {0xEFFFFFFBu}, "/"};

namespace {
// Guards every task's path; the namespace registry has its own.
std::mutex g_cg_lock;
std::mutex g_cg_ns_lock;
std::set<struct cgroup_namespace *> g_cg_nss;  // made since the last reset
unsigned int g_cg_ns_inum = 0xF8000000u;

// Splits a path into its names. Repeated and trailing slashes disappear: "/a//b/" gives a and b,
// and "/" gives an empty list, which path_from_root relies on.
std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            i++;
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (j > i)
            out.push_back(path.substr(i, j - i));
        i = j;
    }
    return out;
}

// `path` as a namespace rooted at `root` shows it: below the root as if
// the root were "/", elsewhere climbing to the common ancestor with "..".
std::string path_from_root(const std::string &path, const std::string &root)
{
    std::vector<std::string> p = components(path), r = components(root);
    size_t common = 0;
    while (common < p.size() && common < r.size() && p[common] == r[common])
        common++;
    std::string out;
    // One ".." for each root name below the common part, then the rest of the path: "/a/c" seen
    // from "/a/b/d" becomes "/../../c". Equal paths leave the string empty, which is shown as "/".
    for (size_t i = common; i < r.size(); i++)
        out += "/..";
    for (size_t i = common; i < p.size(); i++)
        out += "/" + p[i];
    return out.empty() ? "/" : out;
}

std::string task_path(struct task_struct *task)
{
    std::lock_guard<std::mutex> g(g_cg_lock);
    return task->sim ? task->sim->cgroup_path : "/";
}

// Shows the path of the task that reads the file, as seen from its own cgroup namespace; without
// an nsproxy the root is "/".
int cpuset_show(struct seq_file *m, void *)
{
    struct task_struct *t = current;
    struct cgroup_namespace *ns = t->nsproxy ? t->nsproxy->cgroup_ns : nullptr;
    std::string root = ns ? ns->sim_root : "/";
    seq_printf(m, "%s\n", path_from_root(task_path(t), root).c_str());
    return 0;
}
}  // namespace

void sim_task_set_cgroup_path(struct task_struct *task, const char *path)
{
    if (!task || !task->sim)
        return;
    std::lock_guard<std::mutex> g(g_cg_lock);
    task->sim->cgroup_path = path && path[0] ? path : "/";
}

// The result is a fresh snapshot that the caller releases with css_put; a later
// sim_task_set_cgroup_path does not change it.
struct cgroup_subsys_state *task_get_css(struct task_struct *task, int subsys_id)
{
    if (!task || subsys_id < 0 || subsys_id >= CGROUP_SUBSYS_COUNT)
        return nullptr;
    auto *css = new cgroup_subsys_state();
    css->cgroup = new cgroup();
    strscpy(css->cgroup->path, task_path(task).c_str(), sizeof(css->cgroup->path));
    return css;
}

void css_put(struct cgroup_subsys_state *css)
{
    if (!css)
        return;
    // task_get_css allocated the cgroup together with the css, so both go here.
    delete css->cgroup;
    delete css;
}

int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns)
{
    if (!cgrp || !buf || !buflen)
        return -EINVAL;
    std::string shown = path_from_root(cgrp->path, ns ? ns->sim_root : "/");
    strscpy(buf, shown.c_str(), buflen);
    // Gives the full length even when buf was too small: a result of buflen or more tells the
    // caller that the text was cut.
    return (int)shown.size();
}

void simk::cgroup_task_init(struct task_struct *t, struct task_struct *from)
{
    // Read before the lock below is taken, because task_path locks g_cg_lock itself and the mutex
    // is not recursive.
    std::string path = from ? task_path(from) : "/";
    struct cgroup_namespace *ns = from && from->sim ? from->sim->ns.cgroup_ns : nullptr;
    {
        std::lock_guard<std::mutex> g(g_cg_lock);
        t->sim->cgroup_path = path;
    }
    // A namespace set earlier is kept; task_reset depends on this when it restarts the default
    // task with `from` null.
    if (!t->sim->ns.cgroup_ns)
        t->sim->ns.cgroup_ns = cgroup_ns_get(ns ? ns : &init_cgroup_ns);
}

// Makes a namespace rooted at the task's present path, so the task then sees itself at "/". The
// caller owns the one reference.
struct cgroup_namespace *simk::cgroup_ns_unshare(struct task_struct *t)
{
    auto *ns = new cgroup_namespace();
    atomic_set(&ns->count, 1);
    strscpy(ns->sim_root, task_path(t).c_str(), sizeof(ns->sim_root));
    std::lock_guard<std::mutex> g(g_cg_ns_lock);
    ns->ns.inum = g_cg_ns_inum++;
    g_cg_nss.insert(ns);
    return ns;
}

struct cgroup_namespace *simk::cgroup_ns_get(struct cgroup_namespace *ns)
{
    if (ns && ns != &init_cgroup_ns)
        atomic_inc(&ns->count);
    return ns;
}

void simk::cgroup_ns_put(struct cgroup_namespace *ns)
{
    if (!ns || ns == &init_cgroup_ns || !atomic_dec_and_test(&ns->count))
        return;
    {
        std::lock_guard<std::mutex> g(g_cg_ns_lock);
        // Out of the registry before the delete, so that a reset cannot delete it a second time.
        g_cg_nss.erase(ns);
    }
    delete ns;
}

// Deletes the remaining namespaces whatever their counts, so nothing may still put one afterwards.
void simk::cgroup_reset()
{
    std::set<struct cgroup_namespace *> all;
    {
        std::lock_guard<std::mutex> g(g_cg_ns_lock);
        all.swap(g_cg_nss);
    }
    for (auto *ns : all)
        delete ns;
}

void simk::cgroup_proc_register()
{
    struct proc_dir_entry *self = proc_mkdir("self", nullptr);
    if (!self || !proc_create_single_data("cpuset", 0444, self, cpuset_show, nullptr))
        printk(KERN_ERR "cgroup: cannot register /proc/self/cpuset\n");
}
