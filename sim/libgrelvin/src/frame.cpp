// Framework stand-in: a control block, journalled calls with scripted
// results, a real System V queue and service socket, and a management task
// that ends when the running flag leaves 1.
#include "aicpu_sim_journal.h"
#include "grelvin_dmp.h"

#include <atomic>
#include <cstring>
#include <string>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> g_running{0};
std::atomic<int> g_threads{0};
std::atomic<int> g_logFlag{0};
SysCtlCb g_cb;
int g_handle;

void J(const std::string &l) { sim_journal::Append("grelvin", l); }
int S(const char *call) { return static_cast<int>(sim_journal::Scripted("grelvin", call, 0)); }
int Call(const char *call)
{
    int r = S(call);
    J(std::string(call) + " -> " + std::to_string(r));
    return r;
}

std::string Hex(const DmChannelRec *rec)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : rec->bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

} // namespace

extern "C" {

SysCtlCb *g_sys_main_cb = nullptr;

int init_sys_ctl(void)
{
    int r = S("init_sys_ctl");
    if (r == 0) {
        g_cb = SysCtlCb{};
        g_cb.queue_id = -1;
        g_sys_main_cb = &g_cb;
    }
    return r;
}
void exit_sys_ctl(void)
{
    J("exit_sys_ctl");
    g_sys_main_cb = nullptr;
}
SysCtlCb *get_sys_ctl_cb(void) { return g_sys_main_cb; }
void set_sys_running_flag(int flag) { g_running.store(flag); }
int get_sys_running_flag(void) { return g_running.load(); }
int get_dmp_thread_num(void) { return g_threads.load(); }
void pid_handler(int) { g_running.store(0); }

int dm_init(void **handle)
{
    int r = Call("dm_init");
    if (r == 0) {
        *handle = &g_handle;
    }
    return r;
}
void dm_destroy(void *) { J("dm_destroy"); }
int dm_cmd_register(void *, DmMsgFn, DmMsgFn, void *, int count)
{
    J("dm_cmd_register count=" + std::to_string(count));
    return S("dm_cmd_register");
}
int dm_message_handle(void *, void *, unsigned int) { return 0; }
int dm_command_not_support(void *, void *, unsigned int) { return 0; }
int dm_command_time_out(void *, void *, unsigned int) { return 0; }

int dm_hdc_init(int flag, void *, DmMsgFn, const DmChannelRec *rec, int a, int b)
{
    J("dm_hdc_init " + std::to_string(flag) + " " + std::to_string(a) + " " + std::to_string(b) + " " + Hex(rec));
    return S("dm_hdc_init");
}

int dm_udp_init(void *, const DmChannelRec *rec, const char *service, size_t len, int *fd)
{
    J("dm_udp_init " + std::string(service, len) + " " + Hex(rec));
    int r = S("dm_udp_init");
    if (r != 0) {
        return r;
    }
    sockaddr_un a{};
    std::memcpy(&a, rec->bytes + 16, sizeof(a));
    a.sun_path[sizeof(a.sun_path) - 1] = '\0';
    // The record's path is a fixed one; it lives below the run's root.
    const char *root = std::getenv("TORVEL_ROOT");
    std::string path = std::string(root != nullptr ? root : "") + a.sun_path;
    if (path.size() >= sizeof(a.sun_path)) {
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        if (s >= 0) {
            close(s);
        }
        return -1;
    }
    *fd = s;
    return 0;
}

int dm_ipc_init(void *, const DmChannelRec *rec)
{
    J("dm_ipc_init " + Hex(rec));
    return S("dm_ipc_init");
}

int dm_private_queue_create(const char *name, key_t key, int maxMsg, int msgSize, int *queueId)
{
    J(std::string("dm_private_queue_create ") + name + " " + std::to_string(maxMsg) + " " + std::to_string(msgSize));
    if (int r = S("dm_private_queue_create")) {
        return r;
    }
    int id = msgget(key, IPC_CREAT | 0600);
    if (id < 0) {
        return -1;
    }
    *queueId = id;
    return 0;
}

int dm_queue_delete(int queueId)
{
    J("dm_queue_delete");
    return msgctl(queueId, IPC_RMID, nullptr);
}

int IT_cmd_insert_to_table(DmCmdTable *t)
{
    t->count += 4;
    return Call("IT_cmd_insert_to_table");
}
int pellary_cmd_insert_to_table(DmCmdTable *t)
{
    t->count += 4;
    return Call("pellary_cmd_insert_to_table");
}
void display_hash_table(DmCmdTable *t) { J("display_hash_table " + std::to_string(t->count)); }

void *dev_mon_management_task(void *)
{
    g_threads.fetch_add(1);
    J("dev_mon_management_task");
    while (g_running.load() == 1) {
        usleep(20000);
    }
    g_running.store(2);
    g_threads.fetch_sub(1);
    return nullptr;
}

void dev_mon_scan_proc(void) {}
void dev_mon_set_log_flag(int level)
{
    g_logFlag.store(level);
    J("dev_mon_set_log_flag " + std::to_string(level));
}
int dev_mon_get_log_flag(void) { return g_logFlag.load(); }
int dmp_scan_init(void) { return Call("dmp_scan_init"); }
void dmp_scan_exit(void) { J("dmp_scan_exit"); }
int dmanage_dmp_init(void) { return Call("dmanage_dmp_init"); }
int dmanage_get_container_flag(int *inContainer)
{
    *inContainer = S("container") != 0 ? 1 : 0;
    return Call("dmanage_get_container_flag");
}
int dev_upgrade_api_init(void) { return Call("dev_upgrade_api_init"); }
void dev_upgrade_api_uninit(void) { J("dev_upgrade_api_uninit"); }
int dmsStartTimeSyncServeDevice(void) { return Call("dmsStartTimeSyncServeDevice"); }

int dev_sendmsg_to_mcu(int dev, const McuMsg *req, McuMsg *)
{
    char head[64];
    std::snprintf(head, sizeof(head), "dev_sendmsg_to_mcu %d type=%u len=%u %02x%02x%02x%02x", dev, req->type,
                  req->len, req->payload[0], req->payload[1], req->payload[2], req->payload[3]);
    int r = S("dev_sendmsg_to_mcu");
    J(std::string(head) + " -> " + std::to_string(r));
    return r;
}

} // extern "C"
