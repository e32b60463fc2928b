#pragma once
// Unified device ids and device namespaces. A unified id below 100 is a
// physical device, 100 to 355 a virtual one. Every task of the host mount
// namespace is in namespace 0, which sees every device; a container (its
// own mount namespace) gets a namespace of its own with the ids a test
// puts in it.
#include <linux/types.h>

struct mnt_namespace;

#define UDA_MAX_PHY_DEV 100
#define UDA_VDEV_BASE 100
#define UDA_MAX_UDEVID 356
#define UDA_MAX_NS 64
#define UDA_NAME_LEN 32
#define UDA_MAX_NOTIFIERS 32

// The four-word type record of a notifier registration; an action raised
// for a type reaches the notifiers registered with an equal record.
//   hw        0, the accelerator
//   object    0 the device itself, 1 its agent (the host's side of a mia
//             device given to a virtual machine)
//   location  1 the device's own life on the host (actions 0/1 when the
//             PCIe host link adds or removes it, hot-reset actions 8, 9,
//             13, 14 from uda_dev_ctrl, 0/1 when a mia device is created
//             or removed); 0 device namespaces (11/12 when a container's
//             namespace gains or loses the device, raised in the task that
//             changes it)
//   prop      0 a physical device (unified id below 100), 1 a virtual one
struct uda_dev_type {
    u32 hw;
    u32 object;
    u32 location;
    u32 prop;
};

// Actions the device manager's notifiers receive.
enum uda_notified_action {
    UDA_INIT = 0,
    UDA_UNINIT = 1,
    UDA_HOTRESET = 8,
    UDA_HOTRESET_CANCEL = 9,
    UDA_ADD = 11,
    UDA_REMOVE = 12,
    UDA_PRE_HOTRESET = 13,
    UDA_PRE_HOTRESET_CANCEL = 14,
};
typedef int (*uda_notifier_func)(u32 udevid, enum uda_notified_action action);

#ifdef __cplusplus
extern "C" {
#endif
int uda_notifier_register(const char *name, struct uda_dev_type *type, int pri, uda_notifier_func func);
int uda_notifier_unregister(const char *name, struct uda_dev_type *type);
int uda_get_cur_ns_id(u32 *ns_id);
bool uda_can_access_udevid(u32 udevid);
bool uda_proc_can_access_udevid(int tgid, u32 udevid);
int uda_set_dev_ns_identify(u32 udevid, u64 identify);
bool uda_is_phy_dev(u32 udevid);
// True when the host has the device (added by the link, a test, or a mia
// device created).
bool uda_is_udevid_exist(u32 udevid);

// Device controls, raised synchronously to the device's notifiers of
// location 1 as an action; the first non-zero notifier result is returned.
#define UDA_CTRL_HOTRESET 6             // action 8
#define UDA_CTRL_HOTRESET_CANCEL 7      // action 9
#define UDA_CTRL_PRE_HOTRESET 9         // action 13
#define UDA_CTRL_PRE_HOTRESET_CANCEL 10  // action 14
// -EINVAL for another code or an id out of range, -ENODEV for a device the
// host does not have.
int uda_dev_ctrl(u32 udevid, u32 code);

// Ids as the caller names them (a logical id: the physical id on the
// host, the index among its namespace's devices in a container) to unified
// ids; -EINVAL for a null output, -ENODEV for an id the caller lacks.
int uda_devid_to_udevid(u32 devid, u32 *udevid);
int uda_ns_node_devid_to_udevid(u32 devid, u32 *udevid);
// The same, then the physical device and virtual-function id behind it
// (a mia device: its physical device and sub index + 1; else vfid 0).
int uda_devid_to_phy_devid(u32 devid, u32 *phy_devid, u32 *vfid);
// Devices of the caller's namespace: their number, and the first `num` of
// their unified ids in id order (-EINVAL for a null list or 0 entries).
u32 uda_get_cur_ns_dev_num(void);
int uda_get_cur_ns_udevids(u32 *udevids, u32 num);
// Whether the task (or, for a thread, its group leader's namespace) may use
// the device.
bool uda_task_can_access_udevid_inherit(struct task_struct *task, u32 udevid);
// The share flag of a device (0 or 1; -EINVAL otherwise or out of range).
int uda_set_dev_share(u32 udevid, u32 flag);
// The unified id the device side knows the device by (a test sets it;
// the id itself by default).
int uda_dev_get_remote_udevid(u32 udevid);
// The chip type a test set for the device (-ENODEV when absent).
int uda_get_chip_type(u32 udevid);

// The physical device and sub device a virtual (or unified) id stands for,
// from a table a test fills: 0 and the pair; -EINVAL for a null output,
// -ENODEV for an id not listed, or an injected error.
struct uda_mia_dev_para {
    u32 phy_devid;
    u32 sub_devid;
};
#define YORBANE_MAX_ENTRIES 64U
int uda_udevid_to_mia_devid(u32 udevid, struct uda_mia_dev_para *para);
struct task_struct;

// The id translation of host modules over the namespaces: on the host a
// logical id is the physical one (vfid 0); in a container it is the index
// among the namespace's devices.
int devdrv_manager_container_logical_id_to_physical_id(u32 logical_id, u32 *physical_id, u32 *vfid);
int devdrv_manager_get_devnum(void);
int devdrv_get_devids(u32 *devices, u32 device_num);

// Test control.
// A namespace for a mount namespace (a container): its id (1 to 63).
int yorbane_ns_create(struct mnt_namespace *mnt_ns, u32 *ns_id);
// A namespace with the id a test chooses (any value but 0 and
// UDA_NS_ID_NONE): -EEXIST when the id or the mount namespace has one.
#define UDA_NS_ID_NONE 0xFFFFFFFFu
int yorbane_ns_create_id(struct mnt_namespace *mnt_ns, u32 ns_id);
int yorbane_ns_destroy(u32 ns_id);
// Adding a device to a namespace raises action 11, removing it 12, to the
// notifiers of (0, 0, 0, prop), in the calling task; a non-zero result
// undoes the change and is returned.
int yorbane_ns_add_dev(u32 ns_id, u32 udevid);
int yorbane_ns_remove_dev(u32 ns_id, u32 udevid);
// Mia devices: a virtual unified id (100 to 355) standing for sub device
// `sub_devid` of `phy_devid`, used by the host (agent false) or given to a
// virtual machine (agent true). Creation lists it, makes it present and
// raises action 0 to (0, agent, 1, 1); a non-zero result undoes it and is
// returned. Removal raises action 1 and forgets it (-ENODEV when unknown).
int yorbane_mia_create(u32 udevid, u32 phy_devid, u32 sub_devid, bool agent);
int yorbane_mia_remove(u32 udevid);
void yorbane_set_chip_type(u32 udevid, int chip_type);
void yorbane_set_remote_udevid(u32 udevid, u32 remote);
int yorbane_dev_share(u32 udevid);
// Calls of uda_dev_ctrl in order, with their results.
struct yorbane_ctrl_rec {
    u32 udevid;
    u32 code;
    int result;
};
u32 yorbane_ctrl_count(void);
int yorbane_ctrl_get(u32 index, struct yorbane_ctrl_rec *out);
// Whether the PCIe host link's add/remove feed is connected.
bool yorbane_link_fed(void);
// Devices the host sees (added by the link's probe or by a test).
int yorbane_dev_add(u32 udevid);
int yorbane_dev_remove(u32 udevid);
// The namespace identity last set for a device.
u64 yorbane_dev_identify(u32 udevid);
// Raises `action` for the device to every notifier of the type, in
// registration order: the first non-zero result, or 0.
int yorbane_notify(u32 udevid, const struct uda_dev_type *type, enum uda_notified_action action);
bool yorbane_notifier_registered(const char *name, const struct uda_dev_type *type);
u32 yorbane_notifier_count(void);
// The nth registration from now (1 = next) fails with err.
void yorbane_fail_register(u32 nth, int err);
void yorbane_fail_ns_id(int err);
// Lists udevid as standing for (phy_devid, sub_devid); -ENOSPC when full.
int yorbane_test_add(u32 udevid, u32 phy_devid, u32 sub_devid);
void yorbane_test_clear(void);
// The next `count` conversions fail with err.
void yorbane_test_fail(int err, int count);
#ifdef __cplusplus
}
#endif
