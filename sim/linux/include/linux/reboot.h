#pragma once
// The reboot notifier chain (blocking: callbacks may sleep). A test fires it
// with sim_reboot_notify.
#include <linux/notifier.h>

#define SYS_DOWN 0x0001
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

int register_reboot_notifier(struct notifier_block *nb);
// 0, or -ENOENT when the block is not registered.
int unregister_reboot_notifier(struct notifier_block *nb);
