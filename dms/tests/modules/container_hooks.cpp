// Exports of the container checks that no ioctl reaches yet, for the
// tests: the host-pid conversions in the caller's pid namespace.
#include <linux/module.h>
#include <linux/types.h>

#include "devdrv_container.h"

int gornesh_test_devpid_container_convert(u32 *pid);
int gornesh_test_devpid_container_convert(u32 *pid) { return devdrv_devpid_container_convert(pid); }
EXPORT_SYMBOL(gornesh_test_devpid_container_convert);

int gornesh_test_get_tgid_by_pid(u32 pid, u32 *tgid);
int gornesh_test_get_tgid_by_pid(u32 pid, u32 *tgid) { return devdrv_get_tgid_by_pid(pid, tgid); }
EXPORT_SYMBOL(gornesh_test_get_tgid_by_pid);
