// Device power management: runtime PM usage counts, its callbacks on the
// 0 <-> 1 steps, errors, autosuspend, parents with active children, the
// driver core's part, and system sleep over bound platform devices.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kernel_fixture.h"

#include <linux/device.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pm_runtime.h>
#include <linux/suspend.h>

namespace {

// What the callbacks saw, as "<callback>:<device>", and what they answer.
std::mutex g_log_lock;
std::vector<std::string> g_log;
std::map<std::string, int> g_fail;  // "<callback>:<device>" -> errno

std::vector<std::string> take_log()
{
    std::lock_guard<std::mutex> g(g_log_lock);
    std::vector<std::string> v;
    v.swap(g_log);
    return v;
}
int record(const char *cb, struct device *dev)
{
    std::string key = std::string(cb) + ":" + dev_name(dev);
    std::lock_guard<std::mutex> g(g_log_lock);
    g_log.push_back(key);
    auto it = g_fail.find(key);
    return it == g_fail.end() ? 0 : it->second;
}
#define CB(name) \
    int cb_##name(struct device *dev) { return record(#name, dev); }
CB(prepare)
CB(suspend)
CB(resume)
CB(freeze)
CB(thaw)
CB(suspend_late)
CB(resume_early)
CB(suspend_noirq)
CB(resume_noirq)
CB(runtime_suspend)
CB(runtime_resume)
void cb_complete(struct device *dev) { record("complete", dev); }

const struct dev_pm_ops kOps = [] {
    struct dev_pm_ops o = {};
    o.prepare = cb_prepare;
    o.complete = cb_complete;
    o.suspend = cb_suspend;
    o.resume = cb_resume;
    o.freeze = cb_freeze;
    o.thaw = cb_thaw;
    o.suspend_late = cb_suspend_late;
    o.resume_early = cb_resume_early;
    o.suspend_noirq = cb_suspend_noirq;
    o.resume_noirq = cb_resume_noirq;
    o.runtime_suspend = cb_runtime_suspend;
    o.runtime_resume = cb_runtime_resume;
    return o;
}();

// A device with a driver whose PM callbacks log, outside any bus.
struct pm_dev {
    struct device_driver drv = {};
    struct device dev = {};
    explicit pm_dev(const char *name)
    {
        drv.name = "pmtest";
        drv.pm = &kOps;
        dev.driver = &drv;
        dev_set_name(&dev, "%s", name);
    }
};

class PmTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        take_log();
        g_fail.clear();
    }
};

using log_t = std::vector<std::string>;

TEST_F(PmTest, RuntimeUsageCountsAndTransitions)
{
    pm_dev d("d");
    // Disabled: a get fails but keeps its usage reference.
    EXPECT_EQ(-EACCES, pm_runtime_get_sync(&d.dev));
    EXPECT_EQ(1, pm_runtime_usage_count(&d.dev));
    pm_runtime_put_noidle(&d.dev);
    EXPECT_TRUE(pm_runtime_status_suspended(&d.dev));

    pm_runtime_enable(&d.dev);
    EXPECT_EQ(0, pm_runtime_get_sync(&d.dev));  // 0 -> 1 resumes
    EXPECT_EQ(1, pm_runtime_get_sync(&d.dev));  // active already
    EXPECT_EQ(log_t({"runtime_resume:d"}), take_log());
    EXPECT_EQ(2, pm_runtime_usage_count(&d.dev));
    EXPECT_EQ(-EAGAIN, pm_runtime_suspend(&d.dev));  // in use
    EXPECT_EQ(0, pm_runtime_put_sync(&d.dev));
    EXPECT_TRUE(pm_runtime_active(&d.dev));
    EXPECT_EQ(0, pm_runtime_put_sync(&d.dev));  // 1 -> 0 suspends
    EXPECT_TRUE(pm_runtime_suspended(&d.dev));
    EXPECT_EQ(log_t({"runtime_suspend:d"}), take_log());

    // The asynchronous put suspends from the PM workqueue.
    EXPECT_EQ(0, pm_runtime_get_sync(&d.dev));
    EXPECT_EQ(0, pm_runtime_put(&d.dev));
    sim_run_pending();
    EXPECT_TRUE(pm_runtime_suspended(&d.dev));
    EXPECT_EQ(log_t({"runtime_resume:d", "runtime_suspend:d"}), take_log());

    // A put with no reference is a bug and leaves the count at 0.
    int bugs = simtest::g_bugs;
    EXPECT_EQ(-EINVAL, pm_runtime_put_sync(&d.dev));
    EXPECT_EQ(bugs + 1, simtest::g_bugs.load());
    EXPECT_EQ(0, pm_runtime_usage_count(&d.dev));
    pm_runtime_disable(&d.dev);
}

// Callback errors come back to the caller; a busy device stays usable,
// any other error sticks until the status is set again.
TEST_F(PmTest, RuntimeCallbackErrors)
{
    struct err_case {
        const char *what;
        const char *fail;  // the failing callback
        int err;
        int put_rc, get_rc_after;  // what put_sync and the next get_sync give
    };
    const err_case cases[] = {
        {"busy suspend", "runtime_suspend:d", -EBUSY, -EBUSY, 1},
        {"failed suspend", "runtime_suspend:d", -EIO, -EIO, -EINVAL},
    };
    // One device per case: runtime PM state lives as long as the device.
    pm_dev devs[] = {pm_dev("d"), pm_dev("d")};
    for (size_t i = 0; i < 2; i++) {
        const err_case &c = cases[i];
        pm_dev &d = devs[i];
        SCOPED_TRACE(c.what);
        pm_runtime_set_active(&d.dev);
        pm_runtime_enable(&d.dev);
        EXPECT_EQ(1, pm_runtime_get_sync(&d.dev));
        g_fail[c.fail] = c.err;
        EXPECT_EQ(c.put_rc, pm_runtime_put_sync(&d.dev));
        EXPECT_TRUE(pm_runtime_active(&d.dev));
        g_fail.clear();
        EXPECT_EQ(c.get_rc_after, pm_runtime_get_sync(&d.dev));
        pm_runtime_disable(&d.dev);
    }

    // A failed resume: get_sync keeps the reference, resume_and_get drops it.
    pm_dev d("d");
    pm_runtime_enable(&d.dev);
    g_fail["runtime_resume:d"] = -ENXIO;
    EXPECT_EQ(-ENXIO, pm_runtime_resume_and_get(&d.dev));
    EXPECT_EQ(0, pm_runtime_usage_count(&d.dev));
    EXPECT_EQ(-EINVAL, pm_runtime_get_sync(&d.dev));  // the error sticks
    EXPECT_EQ(1, pm_runtime_usage_count(&d.dev));
    pm_runtime_put_noidle(&d.dev);
    g_fail.clear();
    pm_runtime_disable(&d.dev);
    pm_runtime_set_suspended(&d.dev);  // clears it
    pm_runtime_enable(&d.dev);
    EXPECT_EQ(0, pm_runtime_get_sync(&d.dev));
    pm_runtime_put_sync(&d.dev);
    pm_runtime_disable(&d.dev);
}

TEST_F(PmTest, AutosuspendWaitsForTheDelaySinceLastBusy)
{
    pm_dev d("d");
    pm_runtime_set_autosuspend_delay(&d.dev, 100);
    pm_runtime_use_autosuspend(&d.dev);
    pm_runtime_enable(&d.dev);
    EXPECT_EQ(0, pm_runtime_get_sync(&d.dev));
    pm_runtime_mark_last_busy(&d.dev);
    EXPECT_EQ(0, pm_runtime_put_autosuspend(&d.dev));
    sim_time_advance_ms(60);
    sim_run_pending();
    EXPECT_TRUE(pm_runtime_active(&d.dev));
    // Use within the delay keeps it up; the delay counts from the last mark.
    EXPECT_EQ(1, pm_runtime_get_sync(&d.dev));
    pm_runtime_mark_last_busy(&d.dev);
    EXPECT_EQ(0, pm_runtime_put_autosuspend(&d.dev));
    sim_time_advance_ms(60);
    sim_run_pending();
    EXPECT_TRUE(pm_runtime_active(&d.dev));
    sim_time_advance_ms(60);
    sim_run_pending();
    EXPECT_TRUE(pm_runtime_suspended(&d.dev));
    EXPECT_EQ(log_t({"runtime_resume:d", "runtime_suspend:d"}), take_log());
    pm_runtime_disable(&d.dev);
}

TEST_F(PmTest, ParentResumesFirstAndStaysUpForItsActiveChild)
{
    pm_dev parent("parent"), child("child");
    child.dev.parent = &parent.dev;
    pm_runtime_enable(&parent.dev);
    pm_runtime_enable(&child.dev);
    EXPECT_EQ(0, pm_runtime_get_sync(&child.dev));
    EXPECT_EQ(log_t({"runtime_resume:parent", "runtime_resume:child"}), take_log());
    sim_run_pending();
    EXPECT_TRUE(pm_runtime_active(&parent.dev));  // its child is active
    EXPECT_EQ(-EBUSY, pm_runtime_suspend(&parent.dev));
    EXPECT_EQ(0, pm_runtime_put_sync(&child.dev));
    sim_run_pending();  // the parent's idle request
    EXPECT_TRUE(pm_runtime_suspended(&parent.dev));
    EXPECT_EQ(log_t({"runtime_suspend:child", "runtime_suspend:parent"}), take_log());
    pm_runtime_disable(&child.dev);
    pm_runtime_disable(&parent.dev);
}

// ---- platform devices: the driver core and system sleep -----------------------
int plat_probe(struct platform_device *pdev)
{
    pm_runtime_set_active(&pdev->dev);
    pm_runtime_enable(&pdev->dev);
    return 0;
}
std::vector<bool> g_active_in_remove;
int plat_remove(struct platform_device *pdev)
{
    g_active_in_remove.push_back(pm_runtime_active(&pdev->dev) && !pm_runtime_status_suspended(&pdev->dev));
    pm_runtime_disable(&pdev->dev);
    return 0;
}

class PmPlatformTest : public PmTest {
protected:
    void SetUp() override
    {
        PmTest::SetUp();
        g_active_in_remove.clear();
        a_ = platform_device_register_simple("pmplat", 1, nullptr, 0);
        b_ = platform_device_register_simple("pmplat", 2, nullptr, 0);
        ASSERT_TRUE(a_ && b_);
        drv_.probe = plat_probe;
        drv_.remove = plat_remove;
        drv_.driver.name = "pmplat";
        drv_.driver.pm = &kOps;
        ASSERT_EQ(0, platform_driver_register(&drv_));
        sim_run_pending();  // the driver core's idle requests after probe
        take_log();
    }
    void TearDown() override
    {
        platform_driver_unregister(&drv_);
        platform_device_unregister(a_);
        platform_device_unregister(b_);
        PmTest::TearDown();
    }
    struct platform_device *a_ = nullptr, *b_ = nullptr;
    struct platform_driver drv_ = {};
};

TEST_F(PmPlatformTest, DriverCoreIdlesAfterProbeAndResumesForRemove)
{
    EXPECT_TRUE(pm_runtime_suspended(&a_->dev));  // unused after probe
    EXPECT_TRUE(pm_runtime_suspended(&b_->dev));
    platform_driver_unregister(&drv_);
    EXPECT_EQ(std::vector<bool>({true, true}), g_active_in_remove);
    ASSERT_EQ(0, platform_driver_register(&drv_));
}

TEST_F(PmPlatformTest, SystemSuspendAndResumeRunEveryPhaseInOrder)
{
    ASSERT_EQ(0, sim_pm_suspend());
    EXPECT_FALSE(pm_runtime_enabled(&a_->dev));  // from suspend_late on
    EXPECT_EQ(-EBUSY, sim_pm_suspend());
    EXPECT_EQ(log_t({"prepare:pmplat.1", "prepare:pmplat.2", "suspend:pmplat.2", "suspend:pmplat.1",
                     "suspend_late:pmplat.2", "suspend_late:pmplat.1", "suspend_noirq:pmplat.2",
                     "suspend_noirq:pmplat.1"}),
              take_log());
    ASSERT_EQ(0, sim_pm_resume());
    EXPECT_TRUE(pm_runtime_enabled(&a_->dev));
    EXPECT_EQ(log_t({"resume_noirq:pmplat.1", "resume_noirq:pmplat.2", "resume_early:pmplat.1",
                     "resume_early:pmplat.2", "resume:pmplat.1", "resume:pmplat.2", "complete:pmplat.2",
                     "complete:pmplat.1"}),
              take_log());
    EXPECT_EQ(-EINVAL, sim_pm_resume());

    ASSERT_EQ(0, sim_pm_freeze());
    EXPECT_EQ(-EINVAL, sim_pm_resume());  // frozen, not suspended
    ASSERT_EQ(0, sim_pm_thaw());
    log_t l = take_log();
    EXPECT_EQ("freeze:pmplat.2", l.at(2));
    EXPECT_EQ("thaw:pmplat.1", l.at(4));
}

// A failing callback stops the suspend; what was done is undone, in order.
TEST_F(PmPlatformTest, FailedSystemSuspendUnwinds)
{
    struct fail_case {
        const char *fail;
        log_t expect;
    };
    const fail_case cases[] = {
        {"suspend:pmplat.1",
         {"prepare:pmplat.1", "prepare:pmplat.2", "suspend:pmplat.2", "suspend:pmplat.1", "resume:pmplat.2",
          "complete:pmplat.2", "complete:pmplat.1"}},
        {"suspend_late:pmplat.2",
         {"prepare:pmplat.1", "prepare:pmplat.2", "suspend:pmplat.2", "suspend:pmplat.1", "suspend_late:pmplat.2",
          "resume:pmplat.1", "resume:pmplat.2", "complete:pmplat.2", "complete:pmplat.1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        g_fail[c.fail] = -EIO;
        EXPECT_EQ(-EIO, sim_pm_suspend());
        g_fail.clear();
        EXPECT_EQ(c.expect, take_log());
        EXPECT_TRUE(pm_runtime_enabled(&a_->dev));
        EXPECT_EQ(-EINVAL, sim_pm_resume());  // not asleep
        sim_run_pending();
        take_log();
    }
    // The PM chain refusing stops it before any device.
    struct notifier_block nb = {};
    nb.notifier_call = [](struct notifier_block *, unsigned long ev, void *) {
        return ev == PM_SUSPEND_PREPARE ? notifier_from_errno(-EBUSY) : NOTIFY_OK;
    };
    register_pm_notifier(&nb);
    EXPECT_EQ(-EBUSY, sim_pm_suspend());
    EXPECT_TRUE(take_log().empty());
    unregister_pm_notifier(&nb);
}

}  // namespace
