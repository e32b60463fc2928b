#pragma once
// The device-interface registry: sub-modules (file operations by name)
// behind the node "/dev/pellary_manager", release notifications, the
// per-process open record and the owner device.
#include <linux/types.h>
#include <linux/fs.h>
#include <linux/device.h>

#define TORVEL_INTF_NODE_NAME "pellary_manager"
#define TORVEL_INTF_MAX_SUB_MODULE 8
#define TORVEL_INTF_NAME_LEN 32
// The sub-module the node's calls are forwarded to.
#define TORVEL_INTF_DEVMNG "DEVMNG"
// Release-prepare modes: 1 when a process releases its last open file of
// the node.
#define TORVEL_INTF_RELEASE_MODE_PROCESS 1
#define TORVEL_INTF_MAX_DEV 64

struct torvel_intf_notifier_ops {
    // Called before the sub-module's release with the file and the mode;
    // the result is logged, the release goes on.
    int (*notifier_call)(struct file *filep, unsigned long mode);
};

#ifdef __cplusplus
extern "C" {
#endif
int drv_pellary_register_sub_module(const char *name, const struct file_operations *ops);
int drv_torvel_unregister_sub_module(const char *name);
int drv_torvel_register_notify(const char *name, const struct torvel_intf_notifier_ops *ops);
int drv_torvel_unregister_notify(const char *name);
struct device *pellary_intf_get_owner_device(void);
// True once the process (thread-group id) opened the node for the named
// sub-module and has not released its last file, or when a test set it.
bool torvel_intf_is_pid_init(pid_t tgid, const char *name);
// Heartbeat of a device: 1 alive, 0 stopped (devices start alive).
u32 torvel_intf_get_heartbeat(u32 devid);

// Test control.
enum ravelund_call {
    RAVELUND_CALL_REGISTER_SUB,
    RAVELUND_CALL_REGISTER_NOTIFY,
    RAVELUND_CALL_OWNER_DEVICE,
    RAVELUND_CALL_MAX,
};
// After `skip` more calls of the kind, the next `count` fail: with err for
// registrations, with no device for the owner device (err not 0).
void ravelund_fail(enum ravelund_call call, int err, u32 skip, u32 count);
void ravelund_set_pid_init(pid_t tgid, const char *name, bool init);
void ravelund_set_heartbeat(u32 devid, u32 alive);
// What is registered now (sub-modules and notifications by name).
bool ravelund_sub_registered(const char *name);
bool ravelund_notify_registered(const char *name);
// How many release-prepare calls were made, with the last mode.
u32 ravelund_release_prepare_calls(unsigned long *last_mode);
#ifdef __cplusplus
}
#endif
