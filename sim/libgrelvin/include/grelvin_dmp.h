/*
 * The device-management protocol framework. State lives in one control
 * block; every call is journalled in "/var/lib/grelvin/journal" and its
 * result scripted through "/var/lib/grelvin/script" (aicpu_sim_journal.h).
 * Channel records are journalled byte for byte in hexadecimal. The message
 * queue (msgget) and the local datagram service socket are really made.
 * Running flag: 1 running, 0 stopping (pid_handler), 2 once the management
 * task has ended.
 */
#ifndef GRELVIN_DMP_H
#define GRELVIN_DMP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct DmCmdTable {
    int count;
};

struct SysCtlCb {
    uint32_t mcu_fail_count;
    int queue_id;  /* -1 while no queue exists */
    void *handle;
    struct DmCmdTable cmd_table;
};

#define DM_CHANNEL_RECORD_SIZE 308
struct DmChannelRec {
    unsigned char bytes[DM_CHANNEL_RECORD_SIZE];
};

struct McuMsg {
    uint16_t type;
    uint8_t payload[32];
    uint32_t len;
};

typedef int (*DmMsgFn)(void *ctx, void *msg, unsigned int len);

extern struct SysCtlCb *g_sys_main_cb;

int init_sys_ctl(void);
void exit_sys_ctl(void);
struct SysCtlCb *get_sys_ctl_cb(void);
void set_sys_running_flag(int flag);
int get_sys_running_flag(void);
int get_dmp_thread_num(void);
void pid_handler(int sig);
int dm_init(void **handle);
void dm_destroy(void *handle);
int dm_cmd_register(void *handle, DmMsgFn handler, DmMsgFn notSupport, void *ctx, int count);
int dm_message_handle(void *ctx, void *msg, unsigned int len);
int dm_command_not_support(void *ctx, void *msg, unsigned int len);
int dm_command_time_out(void *ctx, void *msg, unsigned int len);
int dm_hdc_init(int flag, void *handle, DmMsgFn timeout, const struct DmChannelRec *rec, int a, int b);
/* Binds the record's local socket address; *fd receives the socket. */
int dm_udp_init(void *handle, const struct DmChannelRec *rec, const char *service, size_t len, int *fd);
int dm_ipc_init(void *handle, const struct DmChannelRec *rec);
int dm_private_queue_create(const char *name, key_t key, int maxMsg, int msgSize, int *queueId);
int dm_queue_delete(int queueId);
int IT_cmd_insert_to_table(struct DmCmdTable *table);
int pellary_cmd_insert_to_table(struct DmCmdTable *table);
void display_hash_table(struct DmCmdTable *table);
void *dev_mon_management_task(void *cb);
void dev_mon_scan_proc(void);
void dev_mon_set_log_flag(int level);
int dev_mon_get_log_flag(void);
int dmp_scan_init(void);
void dmp_scan_exit(void);
int dmanage_dmp_init(void);
int dmanage_get_container_flag(int *inContainer);
int dev_upgrade_api_init(void);
void dev_upgrade_api_uninit(void);
int dmsStartTimeSyncServeDevice(void);
int dev_sendmsg_to_mcu(int dev, const struct McuMsg *req, struct McuMsg *rsp);

#ifdef __cplusplus
}
#endif

#endif
