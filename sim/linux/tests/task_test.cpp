// Tasks as modules walk and number them: processes and their threads on
// the kernel's lists, parents and children, nested pid namespaces with a
// number per level, task references across a destroy, cgroup namespaces
// and "/proc/self/cpuset".
#include "kernel_fixture.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <linux/cgroup.h>
#include <linux/fs.h>
#include <linux/nsproxy.h>
#include <linux/pid_namespace.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <sim/cgroup.h>
#include <sim/host_nspid.h>

namespace {

using simtest::KernelTest;

struct task_struct *make(pid_t tgid = 0, struct task_struct *parent = nullptr, struct pid_namespace *ns = nullptr,
                         std::vector<pid_t> ns_pids = {})
{
    sim_task_desc d;
    d.tgid = tgid;
    d.parent = parent;
    d.pid_ns = ns;
    d.ns_pids = std::move(ns_pids);
    return sim_task_create(d);
}

std::vector<struct task_struct *> processes()
{
    std::vector<struct task_struct *> out;
    struct task_struct *p;
    rcu_read_lock();
    for_each_process(p)
        out.push_back(p);
    rcu_read_unlock();
    return out;
}

std::vector<struct task_struct *> threads(struct task_struct *of)
{
    std::vector<struct task_struct *> out;
    struct task_struct *t;
    rcu_read_lock();
    for_each_thread(of, t)
        out.push_back(t);
    rcu_read_unlock();
    return out;
}

std::vector<struct task_struct *> children(struct task_struct *of)
{
    std::vector<struct task_struct *> out;
    struct task_struct *c;
    list_for_each_entry(c, &of->children, sibling)
        out.push_back(c);
    return out;
}

bool contains(const std::vector<struct task_struct *> &v, struct task_struct *t)
{
    for (auto *x : v)
        if (x == t)
            return true;
    return false;
}

using TaskLists = KernelTest;

TEST_F(TaskLists, ProcessesThreadsAndParents)
{
    struct task_struct *a = make();
    struct task_struct *a2 = make(a->tgid);
    struct task_struct *a3 = make(a->tgid);
    struct task_struct *b = make(0, a2);  // forked by a thread of a

    auto procs = processes();
    EXPECT_TRUE(contains(procs, a));
    EXPECT_TRUE(contains(procs, b));
    EXPECT_FALSE(contains(procs, a2)) << "threads are no processes";
    EXPECT_FALSE(contains(procs, &init_task));
    EXPECT_TRUE(contains(procs, current)) << "the default test process";

    EXPECT_EQ(threads(a), (std::vector<struct task_struct *>{a, a2, a3}));
    EXPECT_EQ(threads(a3), (std::vector<struct task_struct *>{a, a2, a3})) << "from any thread";
    std::vector<struct task_struct *> others;
    struct task_struct *t = a;
    do {
        others.push_back(t);
    } while_each_thread(a, t);
    EXPECT_EQ(others, (std::vector<struct task_struct *>{a, a2, a3}));
    EXPECT_EQ(get_nr_threads(a2), 3);
    EXPECT_TRUE(thread_group_leader(a));
    EXPECT_FALSE(thread_group_leader(a2));
    EXPECT_TRUE(same_thread_group(a2, a3));
    EXPECT_FALSE(same_thread_group(a, b));

    EXPECT_EQ(a->real_parent, &init_task);
    EXPECT_EQ(a2->real_parent, &init_task) << "a thread's parent is its process's";
    EXPECT_EQ(b->real_parent, a2);
    EXPECT_EQ(b->parent, a2);
    EXPECT_EQ(task_ppid_nr(b), a->tgid);
    EXPECT_EQ(children(a2), (std::vector<struct task_struct *>{b}));
    EXPECT_TRUE(children(a).empty());

    // The leader goes first: the next thread leads, the process keeps its
    // number and its place among the processes.
    pid_t tgid = a->tgid;
    sim_task_destroy(a);
    EXPECT_EQ(a2->group_leader, a2);
    EXPECT_EQ(a3->group_leader, a2);
    EXPECT_EQ(threads(a3), (std::vector<struct task_struct *>{a2, a3}));
    EXPECT_TRUE(contains(processes(), a2));
    EXPECT_EQ(a2->tgid, tgid);
    EXPECT_EQ(task_tgid_vnr(a3), tgid);
    struct pid *p = find_get_pid(tgid);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pid_task(p, PIDTYPE_TGID), a2);
    EXPECT_EQ(pid_task(p, PIDTYPE_PID), nullptr) << "the leader's own thread is gone";
    put_pid(p);

    // b's parent goes: another thread of its process takes b, then init.
    sim_task_destroy(a2);
    EXPECT_EQ(b->real_parent, a3);
    EXPECT_EQ(children(a3), (std::vector<struct task_struct *>{b}));
    sim_task_destroy(a3);
    EXPECT_EQ(b->real_parent, &init_task);
    EXPECT_FALSE(contains(processes(), a3));
    EXPECT_EQ(find_get_pid(tgid), nullptr);
    sim_task_destroy(b);
}

// A task referenced by a module outlives its destroy (ASan sees a use
// after free otherwise); lookups no longer find it.
TEST_F(TaskLists, ReferencesKeepADestroyedTask)
{
    struct task_struct *t = make();
    pid_t nr = t->pid;
    struct pid *p = find_get_pid(nr);
    ASSERT_NE(p, nullptr);
    struct task_struct *held = get_pid_task(p, PIDTYPE_PID);
    ASSERT_EQ(held, t);
    sim_task_destroy(t);
    EXPECT_EQ(find_task_by_vpid(nr), nullptr);
    EXPECT_EQ(find_vpid(nr), nullptr);
    EXPECT_EQ(pid_task(p, PIDTYPE_PID), nullptr);
    EXPECT_EQ(pid_nr(p), nr) << "the struct pid keeps its numbers";
    EXPECT_EQ(held->pid, nr);
    put_task_struct(held);
    put_pid(p);
    // One left unreleased is freed by the reset.
    struct task_struct *u = make();
    get_task_struct(u);
    sim_task_destroy(u);
}

// A walker standing on a process's leader when the leader goes ends its
// walk over the threads that are left.
TEST_F(TaskLists, ThreadWalkEndsWhenItsLeaderGoesMidWalk)
{
    struct task_struct *lead = make();
    struct task_struct *th = make(lead->tgid);
    std::vector<struct task_struct *> seen;
    struct task_struct *t;
    rcu_read_lock();
    for_each_thread(lead, t) {
        seen.push_back(t);
        if (seen.size() == 1)
            std::thread([&] { sim_task_destroy(lead); }).join();
        if (seen.size() > 4)
            break;
    }
    rcu_read_unlock();
    EXPECT_EQ(seen, (std::vector<struct task_struct *>{lead, th}));
    sim_task_destroy(th);
}

// Walkers under RCU while processes come and go.
TEST_F(TaskLists, WalksUnderRcuWhileTasksGo)
{
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0};
    std::atomic<long> walks{0};
    // One process stays throughout, so that every walk has one to see.
    struct task_struct *stays = make();
    std::thread walker([&] {
        while (!stop.load()) {
            struct task_struct *p, *t;
            rcu_read_lock();
            for_each_process(p) for_each_thread(p, t) seen += t->pid > 0;
            rcu_read_unlock();
            walks++;
        }
    });
    for (int i = 0; i < 200; i++) {
        struct task_struct *lead = make();
        struct task_struct *th = make(lead->tgid);
        struct task_struct *child = make(0, lead);
        sim_task_destroy(i % 2 ? lead : th);
        sim_task_destroy(i % 2 ? th : lead);
        sim_task_destroy(child);
    }
    // The walker may first be scheduled after the changes are done.
    while (walks.load() < 2)
        std::this_thread::yield();
    stop = true;
    walker.join();
    sim_task_destroy(stays);
    EXPECT_GT(seen.load(), 0);
}

using PidNamespaces = KernelTest;

// The test process unshares a pid namespace and forks c1 (1 there); c1
// unshares again and forks c2 (2 in the first, 1 in the second), as
// `unshare -pf unshare -pf` does on a real machine.
struct Chain {
    struct task_struct *c1, *c2;
    struct pid_namespace *ns1, *ns2;
};
Chain make_chain(pid_t c2_pid = 0)
{
    Chain c{};
    EXPECT_EQ(sim_task_unshare(current, CLONE_NEWPID), 0);
    c.c1 = make(0, current);
    EXPECT_EQ(sim_task_unshare(c.c1, CLONE_NEWPID), 0);
    sim_task_desc d;
    d.pid = c2_pid;
    d.parent = c.c1;
    c.c2 = sim_task_create(d);
    c.ns1 = task_active_pid_ns(c.c1);
    c.ns2 = task_active_pid_ns(c.c2);
    return c;
}

TEST_F(PidNamespaces, NumbersPerLevelAndTheCallersView)
{
    Chain c = make_chain();
    ASSERT_NE(c.ns1, &init_pid_ns);
    ASSERT_NE(c.ns2, c.ns1);
    EXPECT_EQ(c.ns1->level, 1u);
    EXPECT_EQ(c.ns2->level, 2u);
    EXPECT_EQ(c.ns2->parent, c.ns1);
    EXPECT_EQ(c.ns1->parent, &init_pid_ns);
    EXPECT_EQ(init_pid_ns.level, 0u);
    EXPECT_EQ(c.ns1->child_reaper, c.c1);
    EXPECT_EQ(c.ns2->child_reaper, c.c2);
    EXPECT_EQ(task_active_pid_ns(current), &init_pid_ns) << "the unsharer keeps its own namespace";
    EXPECT_EQ(current->nsproxy->pid_ns_for_children, c.ns1);
    EXPECT_EQ(ns_of_pid(task_pid(c.c2)), c.ns2);
    EXPECT_EQ(task_pid(c.c2)->level, 2u);

    struct task_struct *c2_thread = make(c.c2->tgid);
    struct Case {
        struct task_struct *task;
        struct pid_namespace *ns;
        pid_t pid, tgid;
    } cases[] = {
        {c.c1, &init_pid_ns, c.c1->pid, c.c1->pid},
        {c.c1, c.ns1, 1, 1},
        {c.c1, c.ns2, 0, 0},  // a parent namespace's task is not seen from below
        {c.c2, c.ns1, 2, 2},
        {c.c2, c.ns2, 1, 1},
        {c2_thread, c.ns1, 3, 2},
        {c2_thread, c.ns2, 2, 1},
        {c2_thread, &init_pid_ns, c2_thread->pid, c.c2->pid},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(task_pid_nr_ns(k.task, k.ns), k.pid) << k.task->pid << " level " << k.ns->level;
        EXPECT_EQ(task_tgid_nr_ns(k.task, k.ns), k.tgid) << k.task->pid << " level " << k.ns->level;
        // The same answers for a caller living in that namespace.
        struct task_struct *viewer = k.ns == &init_pid_ns ? nullptr : k.ns == c.ns1 ? c.c1 : c.c2;
        sim_set_current(viewer);
        EXPECT_EQ(task_pid_vnr(k.task), k.pid);
        EXPECT_EQ(task_tgid_vnr(k.task), k.tgid);
        EXPECT_EQ(task_pid_nr_ns(k.task, nullptr), k.pid) << "null: the caller's namespace";
        if (k.pid) {
            EXPECT_EQ(find_task_by_vpid(k.pid), k.task);
            EXPECT_EQ(find_task_by_pid_ns(k.pid, k.ns), k.task);
            struct pid *p = find_get_pid(k.pid);
            EXPECT_EQ(p, task_pid(k.task));
            EXPECT_EQ(pid_vnr(p), k.pid);
            put_pid(p);
        }
        sim_set_current(nullptr);
    }
    EXPECT_EQ(task_ppid_nr_ns(c.c2, c.ns1), 1);
    EXPECT_EQ(task_ppid_nr_ns(c.c2, c.ns2), 0) << "the parent lives outside";
    EXPECT_EQ(task_tgid_nr(c2_thread), c.c2->pid);

    // Inside ns2 the outer numbers mean nothing.
    sim_set_current(c.c2);
    EXPECT_EQ(find_task_by_vpid(c.c1->pid), nullptr);
    EXPECT_EQ(find_get_pid(3), nullptr);
    sim_set_current(nullptr);

    // A number freed in a namespace is found no more; the next new one
    // follows the last handed out.
    sim_task_destroy(c2_thread);
    EXPECT_EQ(find_task_by_pid_ns(3, c.ns1), nullptr);
    struct task_struct *late = make(0, c.c1);
    EXPECT_EQ(task_pid_nr_ns(late, c.ns2), 3);
    EXPECT_EQ(task_pid_nr_ns(late, c.ns1), 4);
}

TEST_F(PidNamespaces, ChosenNumbersCreatedNamespacesAndLimits)
{
    struct pid_namespace *ns1 = sim_pid_ns_create(nullptr);
    struct pid_namespace *ns2 = sim_pid_ns_create(ns1);
    ASSERT_NE(ns2, nullptr);
    EXPECT_NE(ns1->ns.inum, ns2->ns.inum);
    struct task_struct *t = make(0, nullptr, ns2, {7, 1});
    EXPECT_EQ(task_pid_nr_ns(t, ns1), 7);
    EXPECT_EQ(task_pid_nr_ns(t, ns2), 1);
    EXPECT_EQ(ns2->child_reaper, t);
    struct task_struct *u = make(0, t);  // born in its parent's namespace
    EXPECT_EQ(task_active_pid_ns(u), ns2);
    EXPECT_EQ(task_pid_nr_ns(u, ns1), 8);
    EXPECT_EQ(task_pid_nr_ns(u, ns2), 2);
    struct task_struct *v = make(0, nullptr, ns2, {0, 3});
    EXPECT_EQ(task_pid_nr_ns(v, ns1), 9);
    EXPECT_EQ(task_pid_nr_ns(v, ns2), 3);
    // A second unshare before a fork is refused, as unshare(2) does.
    EXPECT_EQ(sim_task_unshare(u, CLONE_NEWPID), 0);
    EXPECT_EQ(sim_task_unshare(u, CLONE_NEWPID), -EINVAL);
    EXPECT_EQ(sim_task_unshare(u, 0x1), -EINVAL);
    // The namespaces live while their tasks do.
    sim_pid_ns_put(ns2);
    sim_pid_ns_put(ns1);
    EXPECT_EQ(ns2->level, 2u);
    EXPECT_EQ(task_pid_nr_ns(t, ns2), 1);

    struct pid_namespace *deep = nullptr, *n = nullptr;
    for (int i = 0; i < MAX_PID_NS_LEVEL; i++) {
        n = sim_pid_ns_create(n);
        ASSERT_NE(n, nullptr) << i;
        deep = n;
    }
    EXPECT_EQ(deep->level, (unsigned)MAX_PID_NS_LEVEL);
    EXPECT_EQ(sim_pid_ns_create(deep), nullptr);
    struct task_struct *d = make(0, nullptr, deep);
    EXPECT_EQ(task_pid_nr_ns(d, deep), 1);
    EXPECT_EQ(task_pid_nr(d), d->pid);
    // The rest goes with the reset.
}

// The numbers of a real `unshare --pid --fork` chain, as the child's own
// status file lists them, match the layer's for the same chain.
TEST_F(PidNamespaces, MatchesARealNestedUnshare)
{
    std::vector<pid_t> real = sim_host_nested_unshare_nspid();
    if (real.empty())
        GTEST_SKIP() << "this machine allows no nested pid namespaces";
    Chain c = make_chain(real[0]);
    std::vector<pid_t> sim = {task_pid_nr_ns(c.c2, &init_pid_ns), task_pid_nr_ns(c.c2, c.ns1),
                              task_pid_nr_ns(c.c2, c.ns2)};
    EXPECT_EQ(sim, real);
}

using CgroupNamespaces = KernelTest;

std::string read_cpuset()
{
    struct file *f = filp_open("/proc/self/cpuset", O_RDONLY, 0);
    if (IS_ERR(f))
        return "open failed " + std::to_string(PTR_ERR(f));
    char buf[512] = {};
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
    filp_close(f, nullptr);
    return n < 0 ? "read failed" : std::string(buf, (size_t)n);
}

std::string path_ns(struct task_struct *t, struct cgroup_namespace *ns)
{
    struct cgroup_subsys_state *css = task_get_css(t, cpuset_cgrp_id);
    char buf[256];
    int n = cgroup_path_ns(css->cgroup, buf, sizeof(buf), ns);
    css_put(css);
    return std::string(buf) + "|" + std::to_string(n);
}

TEST_F(CgroupNamespaces, PathsAsTheReadersNamespaceShowsThem)
{
    struct Case {
        const char *root;  // the path when the namespace was unshared (null: none)
        const char *path;  // the task's path afterwards
        const char *shown;
    } cases[] = {
        {nullptr, "/", "/"},
        {nullptr, "/docker/0123456789ab", "/docker/0123456789ab"},
        {"/docker/abc", "/docker/abc", "/"},
        {"/docker/abc", "/docker/abc/inner", "/inner"},
        {"/docker/abc", "/docker/other", "/../other"},
        {"/docker/abc", "/", "/../.."},
        {"/docker", "/dockerx/y", "/../dockerx/y"},
    };
    for (const auto &c : cases) {
        struct task_struct *t = make();
        if (c.root) {
            sim_task_set_cgroup_path(t, c.root);
            ASSERT_EQ(sim_task_unshare(t, CLONE_NEWCGROUP), 0);
        }
        sim_task_set_cgroup_path(t, c.path);
        sim_set_current(t);
        EXPECT_EQ(read_cpuset(), std::string(c.shown) + "\n") << c.path;
        EXPECT_EQ(path_ns(t, t->nsproxy->cgroup_ns), std::string(c.shown) + "|" + std::to_string(strlen(c.shown)));
        sim_set_current(nullptr);
        EXPECT_EQ(path_ns(t, nullptr), std::string(c.path) + "|" + std::to_string(strlen(c.path)));
        sim_task_destroy(t);
    }
}

TEST_F(CgroupNamespaces, ChildrenAndThreadsInheritPathAndNamespace)
{
    struct task_struct *p = make();
    sim_task_set_cgroup_path(p, "/docker/feed");
    ASSERT_EQ(sim_task_unshare(p, CLONE_NEWCGROUP), 0);
    struct task_struct *child = make(0, p);
    struct task_struct *thread = make(p->tgid);
    for (struct task_struct *t : {child, thread}) {
        EXPECT_EQ(t->nsproxy->cgroup_ns, p->nsproxy->cgroup_ns);
        EXPECT_EQ(path_ns(t, nullptr), "/docker/feed|12");
        sim_set_current(t);
        EXPECT_EQ(read_cpuset(), "/\n");
        sim_set_current(nullptr);
    }
    // A cut buffer still answers the whole length.
    struct cgroup_subsys_state *css = task_get_css(child, cpuset_cgrp_id);
    char small[5];
    EXPECT_EQ(cgroup_path_ns(css->cgroup, small, sizeof(small), nullptr), 12);
    EXPECT_STREQ(small, "/doc");
    css_put(css);
    // Another task's path changing leaves the child's alone; the default
    // process reads "/".
    sim_task_set_cgroup_path(p, "/elsewhere");
    EXPECT_EQ(path_ns(child, nullptr), "/docker/feed|12");
    EXPECT_EQ(read_cpuset(), "/\n");
}

}  // namespace
