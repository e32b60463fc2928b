#pragma once
// The host-device process record and the process-sign list: which host
// processes hold a process sign (the masters), the sign each holds, and
// the per-namespace counts of masters.
#include <linux/list.h>
#include <linux/types.h>

#include "devdrv_manager.h"

#define DEVDRV_CP_TYPE_NUM 6
#define DEVDRV_MAX_FUNCTION_NUM 32
#define DEVDRV_USER_PROC_NUM 256

// The sign: 24 random bytes as 48 lowercase hexadecimal digits and a NUL.
#define PROCESS_SIGN_LENGTH 49
#define PROCESS_SIGN_RANDOM_BYTES 24
// Namespace ids 0..127 are containers; 128 counts processes outside any.
#define DEVDRV_DOCKER_NUM_MAX 128
#define DEVDRV_DOCKER_COUNT_SLOTS (DEVDRV_DOCKER_NUM_MAX + 1)
#define DEVDRV_MAX_MASTER_PER_DOCKER 1024

struct devdrv_user_proc {
    u32 valid;
    u32 dev_id;
    u32 vfid;
    u32 pid;
    u32 dev_num;
    u32 udevid[DEVDRV_MAX_DEVICE_NUM];
};

// One record serves as a pid-map context (all bindings of one host
// process) and as a process-sign entry (only host_pid, sign, docker_id
// and sign_node are used then).
struct devdrv_process_sign {
    u32 host_pid;
    u32 exit_status;
    struct devdrv_user_proc local_user_proc[DEVDRV_USER_PROC_NUM];
    struct devdrv_user_proc remote_user_proc[DEVDRV_USER_PROC_NUM];
    s32 cp_pid[DEVDRV_MAX_DEVICE_NUM][DEVDRV_MAX_FUNCTION_NUM][DEVDRV_CP_TYPE_NUM];
    char sign[PROCESS_SIGN_LENGTH];
    u32 local_proc_num;
    u32 remote_proc_num;
    u32 docker_id;
    u32 ref_cnt;
    struct list_head sign_node;
    struct hlist_node hash_node;
};

// The 60-byte record the sign ioctl writes.
struct devdrv_process_sign_info {
    u32 tgid;
    char sign[PROCESS_SIGN_LENGTH];
    u8 reserved[7];
};

// The sign list of the manager record: set up with the record, emptied
// before the record goes.
void devdrv_sign_list_init(struct dev_manager_info *info);
void devdrv_sign_list_free(struct dev_manager_info *info);

int devdrv_manager_get_process_sign(struct file *filep, unsigned int cmd, unsigned long arg);
// Finds or creates the entry of the calling process; the caller holds
// devdrv_sign_list_lock.
int devdrv_get_process_sign(struct dev_manager_info *info, char *sign, u32 len, u32 docker_id);
int devdrv_creat_random_sign(char *sign, u32 len);
int devdrv_manager_check_process_sign(void *msg, u32 *ack_len);
int devdrv_verify_sign(const char *sign, u32 mode, u32 host_tgid, u32 *dev_pid, u32 *dev_tgid);
int devdrv_is_master_pid(u32 tgid);
// Removes the entry of a process that exits (nothing when it has none).
void devdrv_process_sign_remove(u32 tgid);
// For callers that hold the manager record already: 1 when tgid holds a
// sign (and, for the match, the 49 bytes at `sign` are that sign).
int devdrv_sign_matches(struct dev_manager_info *info, u32 tgid, const char *sign);
int devdrv_sign_entry_exists(struct dev_manager_info *info, u32 tgid);

// Process types of a binding and the values of a pid slot.
enum devdrv_process_type {
    DEVDRV_PROCESS_CP1 = 0,
    DEVDRV_PROCESS_CP2 = 1,
    DEVDRV_PROCESS_DEV_ONLY = 2,
    DEVDRV_PROCESS_QS = 3,
    DEVDRV_PROCESS_ZQCP = 4,
    DEVDRV_PROCESS_USER = 5,
    DEVDRV_PROCESS_CPTYPE_MAX = 6,
};
#define DEVDRV_PID_SLOT_FREE (-1)
#define DEVDRV_PID_SLOT_CP2_RELEASED (-2)
#define DEVDRV_PROC_HASH_BUCKETS 1024
#define DEVDRV_BIND_ALL_DEVICES 0xFFFFFFFFU
// The answer of a query by host pid for a host pid or slot without a
// binding.
#define DEVDRV_PID_NOT_BOUND 62
#define DEVDRV_PROCESS_EXITING 130
// The most contexts the map holds: each is ~186 KiB, and a peer must not
// be able to grow the map without bound.
#define DEVDRV_PID_MAP_MAX_CTX 4096
#define DEVDRV_PID_MAP_SYNC_MSG_ID 31
#define DEVDRV_PID_MAP_SYNC_ANSWER_LEN 44
// The device-manager sub-module name the registry reports a process for.
#define DEVDRV_PID_INIT_MODULE "DEVMNG"
#define DEVDRV_WAIT_PID_ROUNDS 2800
#define DEVDRV_WAIT_PID_ROUND_MS 10

// The 76-byte record of the bind ioctl.
struct devdrv_bind_master_para {
    u32 host_pid;
    u32 vfid;
    u32 dev_id;
    u32 mode;
    u32 cp_type;
    u32 len;
    char sign[PROCESS_SIGN_LENGTH];
    u8 reserved[3];
};

struct devdrv_bind_info {
    struct devdrv_bind_master_para para;
    u32 dev_tgid;
    u32 local;
    u32 dev_num;
    u32 udevid[DEVDRV_MAX_DEVICE_NUM];
};

// The 20-byte record of the query ioctl.
struct devdrv_query_host_pid_para {
    u32 pid;
    u32 chip_id;
    u32 vfid;
    u32 host_pid;
    u32 cp_type;
};

#define DEVDRV_HOST_PID_INFO_NUM 6
struct devdrv_host_pid_info {
    u32 num;
    u32 chip_id[DEVDRV_HOST_PID_INFO_NUM];
    u32 vfid[DEVDRV_HOST_PID_INFO_NUM];
    u32 host_pid[DEVDRV_HOST_PID_INFO_NUM];
    u32 cp_type[DEVDRV_HOST_PID_INFO_NUM];
};

// The payload of message 31.
struct devdrv_pid_map_sync_msg {
    u32 op;
    u32 pid;
    u32 udevid;
    u32 vfid;
    u32 host_pid;
    u32 cp_type;
};

void devdrv_pid_map_init(struct dev_manager_info *info);
void devdrv_pid_map_free(struct dev_manager_info *info);
int devdrv_fop_bind_host_pid(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_fop_query_host_pid(struct file *filep, unsigned int cmd, unsigned long arg);
int devdrv_pid_map_sync_proc(void *msg, u32 *ack_len);
int devdrv_notice_process_exit(u32 host_pid);
int devdrv_query_process_by_host_pid_user(u32 host_pid, u32 chip_id, u32 cp_type, u32 vfid, s32 *pid);

#ifdef __cplusplus
extern "C" {
#endif
int devdrv_query_process_by_host_pid_kernel(u32 host_pid, u32 chip_id, u32 cp_type, u32 vfid, s32 *pid);
int devdrv_query_process_by_host_pid(u32 host_pid, u32 chip_id, u32 cp_type, u32 vfid, s32 *pid);
int apm_query_slave_tgid_by_master(u32 host_pid, u32 chip_id, u32 cp_type, s32 *pid);
int devdrv_query_process_host_pid(s32 pid, u32 *chip_id, u32 *vfid, u32 *host_pid, u32 *cp_type);
int apm_query_master_info_by_slave(s32 pid, u32 *host_pid, u32 *chip_id, u32 *flag, u32 *type_mask);
int devdrv_query_process_host_pids_by_pid(s32 pid, struct devdrv_host_pid_info *info);
int devdrv_query_master_pid_by_device_slave(u32 chip_id, s32 pid, u32 *host_pid);
int devdrv_check_hostpid(s32 host_pid, u32 chip_id, u32 vfid);
int devdrv_check_sign(s32 host_pid, const char *sign, u32 len);
int devdrv_get_dev_process(s32 pid);
void devdrv_put_dev_process(s32 pid);
#ifdef __cplusplus
}
#endif
