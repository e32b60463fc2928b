#pragma once
// The kernel's panic notifier list (atomic: callbacks must not sleep).
// A test fires it with sim_panic_notify.
#include <linux/notifier.h>
extern struct atomic_notifier_head panic_notifier_list;
