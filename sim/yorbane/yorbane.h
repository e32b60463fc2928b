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
    UDA_MIA_CREATE = 20,
    UDA_MIA_REMOVE = 21,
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
// Whether the device is present on the host (added and not removed).
bool uda_is_udevid_exist(u32 udevid);

// The physical device and sub device a virtual (or unified) id stands for,
// from a table a test fills: 0 and the pair; -EINVAL for a null output,
// -ENODEV for an id not listed, or an injected error.
struct uda_mia_dev_para {
    u32 phy_devid;
    u32 sub_devid;
};
#define YORBANE_MAX_ENTRIES 64U
int uda_udevid_to_mia_devid(u32 udevid, struct uda_mia_dev_para *para);

// The id translation of host modules over the namespaces: on the host a
// logical id is the physical one (vfid 0); in a container it is the index
// among the namespace's devices.
int devdrv_manager_container_logical_id_to_physical_id(u32 logical_id, u32 *physical_id, u32 *vfid);
int devdrv_manager_get_devnum(void);
int devdrv_get_devids(u32 *devices, u32 device_num);

// Test control.
// A namespace for a mount namespace (a container): its id (1 to 63).
int yorbane_ns_create(struct mnt_namespace *mnt_ns, u32 *ns_id);
int yorbane_ns_add_dev(u32 ns_id, u32 udevid);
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
