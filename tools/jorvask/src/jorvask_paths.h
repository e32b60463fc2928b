// Fixed paths of the drivers the tester uses.
#ifndef JORVASK_PATHS_H
#define JORVASK_PATHS_H

#define JVK_TRANS_PATH "/proc/hw_addr_trans"
#define JVK_ZONES_PATH "/proc/scannable_memory"
#define JVK_DEV_PATH "/dev/scan_pages"
#define JVK_CPUSET_TASKS "/sys/fs/cgroup/cpuset/tasks"
#define JVK_HALVRIN "/var/halvrin"

#endif
