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
    u32 udevid[DEVDRV_MAX_DAVINCI_NUM];
};

// One record serves as a pid-map context (all bindings of one host
// process) and as a process-sign entry (only host_pid, sign, docker_id
// and sign_node are used then).
struct devdrv_process_sign {
    u32 host_pid;
    u32 exit_status;
    struct devdrv_user_proc local_user_proc[DEVDRV_USER_PROC_NUM];
    struct devdrv_user_proc remote_user_proc[DEVDRV_USER_PROC_NUM];
    s32 cp_pid[DEVDRV_MAX_DAVINCI_NUM][DEVDRV_MAX_FUNCTION_NUM][DEVDRV_CP_TYPE_NUM];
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
