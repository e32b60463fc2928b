// Run-environment answers for tasks on the host, in containers and in
// virtual machines, through the module's exports.
#include <gtest/gtest.h>

#include <string>

#include <sim/kernel.h>

#include <linux/completion.h>
#include <linux/dmi.h>
#include <linux/kallsyms.h>
#include <linux/kthread.h>
#include <linux/mount.h>

#include "corvesh.h"

namespace {

template <class F> F *ksym(const char *name)
{
    return reinterpret_cast<F *>(__symbol_get(name));
}

class CorveshTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        ASSERT_EQ(0, sim_module_load("corvesh"));
        run_env_ = ksym<decltype(dbl_get_run_env)>("dbl_get_run_env");
        is_admin_ = ksym<decltype(dbl_current_is_admin)>("dbl_current_is_admin");
        in_docker_ = ksym<decltype(run_in_docker)>("run_in_docker");
        set_mode_ = ksym<decltype(dbl_set_rc_ep_mode)>("dbl_set_rc_ep_mode");
        get_mode_ = ksym<decltype(dbl_get_rc_ep_mode)>("dbl_get_rc_ep_mode");
        ASSERT_TRUE(run_env_ && is_admin_ && in_docker_ && set_mode_ && get_mode_);
    }
    void TearDown() override
    {
        for (const char *s : {"dbl_get_run_env", "dbl_current_is_admin", "run_in_docker", "dbl_set_rc_ep_mode",
                              "dbl_get_rc_ep_mode"})
            __symbol_put(s);
        sim_set_current(nullptr);
        for (auto *ns : namespaces_)
            sim_mnt_ns_destroy(ns);
        EXPECT_EQ(0, sim_module_unload("corvesh"));
        EXPECT_TRUE(sim_printk_contains("Module exit success."));
        sim_reset();
    }
    // The memory control-group tree a namespace shows.
    enum tree { TREE_RW, TREE_RO, TREE_NONE, TREE_UNMOUNTED };
    static void add_tree(struct mnt_namespace *ns, tree t)
    {
        if (t == TREE_RW || t == TREE_RO)
            sim_mnt_ns_add_mount(ns, "/", 0);
        if (t == TREE_RW)
            sim_mnt_ns_add_mount(ns, "/sys/fs/cgroup/memory", 0);
        else if (t == TREE_RO)
            sim_mnt_ns_add_mount(ns, "/sys/fs/cgroup/memory", MNT_READONLY);
        else if (t == TREE_UNMOUNTED)
            sim_mnt_ns_add_path(ns, "/sys/fs/cgroup/memory");  // a path, no mount under it
    }
    struct mnt_namespace *container_ns(tree t)
    {
        struct mnt_namespace *ns = sim_mnt_ns_create();
        namespaces_.push_back(ns);
        add_tree(ns, t);
        return ns;
    }
    decltype(&dbl_get_run_env) run_env_ = nullptr;
    decltype(&dbl_current_is_admin) is_admin_ = nullptr;
    decltype(&run_in_docker) in_docker_ = nullptr;
    decltype(&dbl_set_rc_ep_mode) set_mode_ = nullptr;
    decltype(&dbl_get_rc_ep_mode) get_mode_ = nullptr;
    std::vector<struct mnt_namespace *> namespaces_;
};

TEST_F(CorveshTest, RunEnvironmentOfTheCallingTask)
{
    EXPECT_TRUE(sim_printk_contains("[torvel] [corvesh] [corvesh_init"));
    EXPECT_TRUE(sim_printk_contains("Module init success."));
    struct {
        const char *name;
        bool host;  // in the host's mount namespace, else a container's
        tree cgroup;
        uid_t uid;
        u32 cap_hi;
        const char *product;
        u32 env;
        bool admin;
        bool docker;
    } cases[] = {
        {"root on the host", true, TREE_RW, 0, 0x3F, nullptr, DBL_RUN_ENV_PHY, true, false},
        // A cgroup-v2 host has no memory tree: root is still the administrator.
        {"root on a cgroup-v2 host", true, TREE_NONE, 0, 0x3F, nullptr, DBL_RUN_ENV_PHY, true, false},
        {"root on a host whose tree has no mount", true, TREE_UNMOUNTED, 0, 0x3F, nullptr, DBL_RUN_ENV_PHY, true, false},
        {"root on the host, one capability missing", true, TREE_RW, 0, 0x1F, nullptr, DBL_RUN_ENV_PHY, false, false},
        {"root on a virtual machine", true, TREE_RW, 0, 0x3F, "QEMU", DBL_RUN_ENV_VM, true, false},
        {"admin container", false, TREE_RW, 0, 0x3F, nullptr, DBL_RUN_ENV_ADMIN_DOCKER, true, true},
        {"admin container in a VM", false, TREE_RW, 0, 0x3F, "QEMU", DBL_RUN_ENV_ADMIN_DOCKER, true, true},
        {"ordinary container", false, TREE_RO, 0, 0x3F, nullptr, DBL_RUN_ENV_NORMAL_DOCKER, false, true},
        {"container, one capability missing", false, TREE_RW, 0, 0x1F, nullptr, DBL_RUN_ENV_NORMAL_DOCKER, false, true},
        {"container, not root", false, TREE_RW, 1000, 0x3F, nullptr, DBL_RUN_ENV_NORMAL_DOCKER, false, true},
        // The privilege evidence is missing inside a container: fail closed.
        {"container without the cgroup path", false, TREE_NONE, 0, 0x3F, nullptr, DBL_RUN_ENV_NORMAL_DOCKER, false, true},
        {"container, tree without a mount", false, TREE_UNMOUNTED, 0, 0x3F, nullptr, DBL_RUN_ENV_NORMAL_DOCKER, false, true},
        {"non-root on the host", true, TREE_RW, 1000, 0x3F, nullptr, DBL_RUN_ENV_PHY, false, false},
    };
    for (const auto &c : cases) {
        sim_mnt_ns_destroy(sim_init_mnt_ns());  // empties the host's namespace
        if (c.host)
            add_tree(sim_init_mnt_ns(), c.cgroup);
        sim_task_desc d;
        d.comm = "proc";
        d.uid = c.uid;
        d.cap_effective[1] = c.cap_hi;
        d.mnt_ns = c.host ? nullptr : container_ns(c.cgroup);
        struct task_struct *t = sim_task_create(d);
        sim_set_current(t);
        sim_set_dmi(DMI_PRODUCT_NAME, c.product);
        sim_printk_clear();
        EXPECT_EQ(c.env, run_env_()) << c.name;
        EXPECT_EQ(c.admin, is_admin_()) << c.name;
        EXPECT_EQ(c.docker, in_docker_()) << c.name;
        if (!c.host && c.cgroup == TREE_UNMOUNTED && c.uid == 0) {
            EXPECT_TRUE(sim_printk_contains("Cgroup memory path mount is NULL.")) << c.name;
        }
        sim_set_current(nullptr);
        sim_task_destroy(t);
    }
    sim_set_dmi(DMI_PRODUCT_NAME, nullptr);
}

// A kernel thread runs in the host's namespace with full privileges: it is
// the administrator on the host whatever the control-group layout.
struct kthread_answer {
    decltype(&dbl_current_is_admin) is_admin;
    decltype(&dbl_get_run_env) run_env;
    bool admin = false;
    u32 env = 0;
    struct completion done;
};
static int ask_from_kthread(void *data)
{
    auto *a = static_cast<kthread_answer *>(data);
    a->admin = a->is_admin();
    a->env = a->run_env();
    complete(&a->done);
    return 0;
}
TEST_F(CorveshTest, KernelThreadIsTheAdministratorOnTheHost)
{
    for (bool with_tree : {true, false}) {
        sim_mnt_ns_destroy(sim_init_mnt_ns());
        if (with_tree)
            sim_mnt_ns_add_mount(sim_init_mnt_ns(), "/sys/fs/cgroup/memory", 0);
        kthread_answer a;
        a.is_admin = is_admin_;
        a.run_env = run_env_;
        init_completion(&a.done);
        struct task_struct *t = kthread_run(ask_from_kthread, &a, "corvesh_ask");
        ASSERT_FALSE(IS_ERR(t));
        wait_for_completion(&a.done);
        EXPECT_TRUE(a.admin) << with_tree;
        EXPECT_EQ(DBL_RUN_ENV_PHY, a.env) << with_tree;
    }
}

TEST_F(CorveshTest, MissingNamespaceCountsAsNotOnTheHost)
{
    sim_task_desc d;
    d.no_nsproxy = true;
    struct task_struct *t = sim_task_create(d);
    sim_set_current(t);
    EXPECT_TRUE(in_docker_());
    EXPECT_TRUE(sim_printk_contains("The tsk->nsproxy is NULL"));
    EXPECT_TRUE(sim_printk_contains("Current is invalid. (ret=-19)"));
    sim_set_current(nullptr);
    sim_task_destroy(t);
}

TEST_F(CorveshTest, RcEpModeAcceptsOnlyZeroAndOne)
{
    EXPECT_EQ(0U, get_mode_());
    EXPECT_EQ(-EINVAL, set_mode_(2));
    EXPECT_TRUE(sim_printk_contains("Invalid param RC/EP mode. (mode=2)"));
    EXPECT_EQ(0U, get_mode_());
    EXPECT_EQ(0, set_mode_(1));
    EXPECT_TRUE(sim_printk_contains("Set RC/EP mode succ. (mode=1)"));
    EXPECT_EQ(1U, get_mode_());
}

TEST(CorveshParamTest, ParametersAtLoad)
{
    sim_reset();
    ASSERT_EQ(0, sim_module_load("corvesh", "deployment_mode=3 run_mode=5"));
    auto get_dep = reinterpret_cast<decltype(&dbl_get_deployment_mode)>(__symbol_get("dbl_get_deployment_mode"));
    auto get_mode = reinterpret_cast<decltype(&dbl_get_rc_ep_mode)>(__symbol_get("dbl_get_rc_ep_mode"));
    ASSERT_TRUE(get_dep && get_mode);
    EXPECT_EQ(3U, get_dep());
    EXPECT_EQ(5U, get_mode());  // a value given at load is taken as it is
    __symbol_put("dbl_get_deployment_mode");
    __symbol_put("dbl_get_rc_ep_mode");
    sim_reset();
}

}  // namespace
