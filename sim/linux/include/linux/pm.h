/*
 * Defines the table of power-management callbacks and the macros that fill it. Each SET_ macro
 * spreads one suspend and one resume function over a phase of system sleep and hibernation, or
 * over runtime PM. The two _PM_OPS definition macros build a whole table from them, leaving
 * unnamed callbacks null.
 */
#pragma once
#include <linux/kernel.h>

struct device;

// A driver's power-management callbacks (device_driver.pm). System sleep
// runs prepare, then suspend, suspend_late and suspend_noirq on every bound
// device (children before parents), and the resume callbacks in the
// opposite order; hibernation runs the freeze and thaw families. Runtime PM
// calls runtime_suspend/runtime_resume/runtime_idle.
struct dev_pm_ops {
    int (*prepare)(struct device *dev);
    void (*complete)(struct device *dev);
    int (*suspend)(struct device *dev);
    int (*resume)(struct device *dev);
    int (*freeze)(struct device *dev);
    int (*thaw)(struct device *dev);
    int (*poweroff)(struct device *dev);
    int (*restore)(struct device *dev);
    int (*suspend_late)(struct device *dev);
    int (*resume_early)(struct device *dev);
    int (*freeze_late)(struct device *dev);
    int (*thaw_early)(struct device *dev);
    int (*poweroff_late)(struct device *dev);
    int (*restore_early)(struct device *dev);
    int (*suspend_noirq)(struct device *dev);
    int (*resume_noirq)(struct device *dev);
    int (*freeze_noirq)(struct device *dev);
    int (*thaw_noirq)(struct device *dev);
    int (*poweroff_noirq)(struct device *dev);
    int (*restore_noirq)(struct device *dev);
    int (*runtime_suspend)(struct device *dev);
    int (*runtime_resume)(struct device *dev);
    int (*runtime_idle)(struct device *dev);
};

// The hibernation callbacks reuse the same pair: freeze and poweroff run suspend_fn, thaw and
// restore run resume_fn. The expansion ends in a comma, so these macros are written one after
// another in an initializer without separators.
#define SET_SYSTEM_SLEEP_PM_OPS(suspend_fn, resume_fn) \
    .suspend = suspend_fn, .resume = resume_fn, .freeze = suspend_fn, .thaw = resume_fn, \
    .poweroff = suspend_fn, .restore = resume_fn,
#define SET_LATE_SYSTEM_SLEEP_PM_OPS(suspend_fn, resume_fn) \
    .suspend_late = suspend_fn, .resume_early = resume_fn, .freeze_late = suspend_fn, .thaw_early = resume_fn, \
    .poweroff_late = suspend_fn, .restore_early = resume_fn,
#define SET_NOIRQ_SYSTEM_SLEEP_PM_OPS(suspend_fn, resume_fn) \
    .suspend_noirq = suspend_fn, .resume_noirq = resume_fn, .freeze_noirq = suspend_fn, .thaw_noirq = resume_fn, \
    .poweroff_noirq = suspend_fn, .restore_noirq = resume_fn,
#define SET_RUNTIME_PM_OPS(suspend_fn, resume_fn, idle_fn) \
    .runtime_suspend = suspend_fn, .runtime_resume = resume_fn, .runtime_idle = idle_fn,
// Expands to a const definition without storage class or semicolon, so the user can put static in
// front and ends the line with a semicolon.
#define SIMPLE_DEV_PM_OPS(name, suspend_fn, resume_fn) \
    const struct dev_pm_ops name = {SET_SYSTEM_SLEEP_PM_OPS(suspend_fn, resume_fn)}
// The same two functions serve system sleep and runtime PM, so they must suit both uses. The late
// and noirq callbacks stay null.
#define UNIVERSAL_DEV_PM_OPS(name, suspend_fn, resume_fn, idle_fn) \
    const struct dev_pm_ops name = {SET_SYSTEM_SLEEP_PM_OPS(suspend_fn, resume_fn) \
                                    SET_RUNTIME_PM_OPS(suspend_fn, resume_fn, idle_fn)}
// Passes the pointer through unchanged, so the table stays referenced.
#define pm_ptr(ptr) (ptr)

// Runtime PM status of a device.
enum rpm_status { RPM_ACTIVE = 0, RPM_RESUMING, RPM_SUSPENDED, RPM_SUSPENDING };
