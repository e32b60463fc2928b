#pragma once
// Runtime power management. A device starts disabled and suspended; its
// driver enables it (usually after pm_runtime_set_active). The usage count
// keeps it resumed: get calls resume it on the 0 -> 1 step (runtime_resume),
// put calls let it suspend on 1 -> 0 (runtime_idle, then runtime_suspend;
// with autosuspend once the delay since the last busy mark has passed).
// The asynchronous forms run on the PM workqueue. A device whose parent
// uses runtime PM resumes it first and counts as its active child.
#include <linux/pm.h>

#define RPM_ASYNC 0x01
#define RPM_NOWAIT 0x02
#define RPM_GET_PUT 0x04
#define RPM_AUTO 0x08

int __pm_runtime_idle(struct device *dev, int rpmflags);
int __pm_runtime_suspend(struct device *dev, int rpmflags);
int __pm_runtime_resume(struct device *dev, int rpmflags);
void pm_runtime_enable(struct device *dev);
void pm_runtime_disable(struct device *dev);
void pm_runtime_allow(struct device *dev);
void pm_runtime_forbid(struct device *dev);
int pm_runtime_set_active(struct device *dev);
void pm_runtime_set_suspended(struct device *dev);
void pm_runtime_use_autosuspend(struct device *dev);
void pm_runtime_dont_use_autosuspend(struct device *dev);
void pm_runtime_set_autosuspend_delay(struct device *dev, int delay_ms);
void pm_runtime_mark_last_busy(struct device *dev);
void pm_runtime_get_noresume(struct device *dev);
void pm_runtime_put_noidle(struct device *dev);
void pm_runtime_irq_safe(struct device *dev);
void pm_runtime_no_callbacks(struct device *dev);
void pm_suspend_ignore_children(struct device *dev, bool enable);
void pm_runtime_barrier(struct device *dev);
// 1 and a usage reference when the device is active and in use (or, for
// _if_active, just active); 0 otherwise; -EINVAL when runtime PM is disabled.
int pm_runtime_get_if_in_use(struct device *dev);
int pm_runtime_get_if_active(struct device *dev, bool ign_usage_count);
bool pm_runtime_suspended(struct device *dev);
bool pm_runtime_active(struct device *dev);
bool pm_runtime_status_suspended(struct device *dev);
bool pm_runtime_enabled(struct device *dev);
int pm_runtime_usage_count(struct device *dev);  // the model's look at the count
// For system sleep callbacks: runtime-suspend a device and resume it after.
int pm_runtime_force_suspend(struct device *dev);
int pm_runtime_force_resume(struct device *dev);

static inline int pm_runtime_idle(struct device *dev) { return __pm_runtime_idle(dev, 0); }
static inline int pm_runtime_suspend(struct device *dev) { return __pm_runtime_suspend(dev, 0); }
static inline int pm_runtime_autosuspend(struct device *dev) { return __pm_runtime_suspend(dev, RPM_AUTO); }
static inline int pm_runtime_resume(struct device *dev) { return __pm_runtime_resume(dev, 0); }
static inline int pm_request_idle(struct device *dev) { return __pm_runtime_idle(dev, RPM_ASYNC); }
static inline int pm_request_resume(struct device *dev) { return __pm_runtime_resume(dev, RPM_ASYNC); }
static inline int pm_request_autosuspend(struct device *dev) { return __pm_runtime_suspend(dev, RPM_ASYNC | RPM_AUTO); }
static inline int pm_runtime_get(struct device *dev) { return __pm_runtime_resume(dev, RPM_GET_PUT | RPM_ASYNC); }
// 0 or 1 (already active); the usage count stays raised even on an error.
static inline int pm_runtime_get_sync(struct device *dev) { return __pm_runtime_resume(dev, RPM_GET_PUT); }
// Like get_sync, but drops the usage count again on an error.
static inline int pm_runtime_resume_and_get(struct device *dev)
{
    int ret = __pm_runtime_resume(dev, RPM_GET_PUT);
    if (ret < 0) {
        pm_runtime_put_noidle(dev);
        return ret;
    }
    return 0;
}
static inline int pm_runtime_put(struct device *dev) { return __pm_runtime_idle(dev, RPM_GET_PUT | RPM_ASYNC); }
static inline int pm_runtime_put_autosuspend(struct device *dev)
{
    return __pm_runtime_suspend(dev, RPM_GET_PUT | RPM_ASYNC | RPM_AUTO);
}
static inline int pm_runtime_put_sync(struct device *dev) { return __pm_runtime_idle(dev, RPM_GET_PUT); }
static inline int pm_runtime_put_sync_suspend(struct device *dev) { return __pm_runtime_suspend(dev, RPM_GET_PUT); }
static inline int pm_runtime_put_sync_autosuspend(struct device *dev)
{
    return __pm_runtime_suspend(dev, RPM_GET_PUT | RPM_AUTO);
}
