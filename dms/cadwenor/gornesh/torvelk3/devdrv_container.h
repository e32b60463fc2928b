#pragma once
// Container and namespace checks: whether the caller runs in a container
// (or an administrator container), its namespace and container ids, pid
// conversions, the container-process ioctl and the "dms_mng" notifier.
#include <linux/fs.h>
#include <linux/types.h>

#define DEVDRV_CONTAINER_ID_NONE 0xFFFFFFFFFFFFULL
#define DEVDRV_CPUSET_BUF_LEN 34
#define DEVDRV_CONTAINER_ID_CHARS 12
#define DEVDRV_CONTAINER_MARKER "docker"

enum devdrv_container_process_cmd {
    DEVDRV_CONTAINER_NONE = 0,
    DEVDRV_CONTAINER_GET_BARE_PID = 1,
    DEVDRV_CONTAINER_GET_BARE_TGID = 2,
    DEVDRV_CONTAINER_CMD_MAX = 3,
};

// The 32-byte record of the container-process ioctl.
struct devdrv_container_para {
    u32 reserved0;
    u32 cmd;
    u64 reserved1;
    u64 out;
    u64 reserved2;
};

#ifdef __cplusplus
extern "C" {
#endif
int devdrv_manager_container_is_in_container(void);
int devdrv_manager_container_is_in_admin_container(void);
int devdrv_manager_container_get_docker_id(u32 *docker_id);
int devdrv_manager_container_check_devid_in_container(u32 devid, pid_t hostpid);
int devdrv_manager_container_check_devid_in_container_ns(u32 udevid, struct task_struct *tsk);
#ifdef __cplusplus
}
#endif

int devdrv_manager_container_check_current(void);
int devdrv_devpid_container_convert(u32 *pid);
int devdrv_get_tgid_by_pid(u32 pid, u32 *tgid);
void devdrv_manager_get_container_id(u64 *container_id);
// The container id in a cpuset path of DEVDRV_CPUSET_BUF_LEN bytes.
u64 devdrv_container_id_from_cpuset(const char *buf);
int devdrv_manager_container_process(struct file *filep, unsigned long arg);
int devdrv_manager_container_table_init(void);
void devdrv_manager_container_table_exit(void);
