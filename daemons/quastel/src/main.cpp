// quastel: the device-side management-protocol daemon. Configures and starts
// the protocol framework, guards its single instance with a pid file, keeps
// the heart beat with the board's management controller and runs the scan
// loop until SIGTERM.
#include <drassil/iam.h>
#include <faldor_devdrv.h>
#include <grelvin_dmp.h>
#include "options.h"
#include <mestivo/dlog.h>
#include <stavorn_product.h>
#include <varnok/dev_status.h>
#include <varnok/devid.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kModule = 10;
constexpr int kQueueLogModule = 0x100000A;
// Ids 0 to 31 count as physical and ids from 32 up as virtual. The option parser holds its own
// copy of this limit, so the two must change together.
constexpr uint32_t kPhysicalMax = 31;
constexpr int kChannelModeHdc = 2;
// 128 KiB, the stack given to every thread that StartDetached creates.
constexpr size_t kStack = 0x20000;
// Start value of the failure counter, above kMcuFailMax on purpose: a reader can tell "no exchange
// finished yet" from a real count, which never exceeds 9999.
constexpr uint32_t kMcuFailInit = 0xFFFF;
constexpr uint32_t kMcuFailMax = 9999;
constexpr const char *kServiceSocket = "/var/dmp/quastel_service.socket";

// The mode variables are written once in main, before the start-up steps create any thread, and
// are only read afterwards, so they need no lock.
uint32_t g_devId = 0;
int g_channelMode = kChannelModeHdc;
bool g_udp = false;
// Stays open for as long as the daemon runs, because closing it gives up the single-instance lock.
int g_pidFd = -1;

// fmt must be a string literal, since it is pasted onto the prefix. __VA_OPT__ drops the comma
// when there are no arguments, and __func__ and __LINE__ resolve to the place that logs.
#define QLOG(mod, level, fmt, ...)                                                                              \
    DlogRecord(mod, level, "[%s:%d][%s] [%s %d] " fmt, "device_monitor", __LINE__, drv_log_get_module_str(4), \
               __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define QINFO(fmt, ...) QLOG(kModule, DLOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QWARN(fmt, ...) QLOG(kModule, DLOG_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define QERR(fmt, ...) QLOG(kModule, DLOG_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DRV_CHECK_WARN(func, cond)                                                                            \
    DlogRecord(kModule, DLOG_WARN, "[%s:%d][%s] [%s %d] [%s %d] Drv_check:%s", "device_monitor", __LINE__,      \
               drv_log_get_module_str(4), func, __LINE__, func, __LINE__, cond)

// Prefixes an absolute path with TORVEL_ROOT. Trailing slashes are stripped so that "/srv/x/" and
// "/var/dmp" join as "/srv/x/var/dmp"; an unset variable or a plain "/" leaves the path as it is.
std::string RootPath(const char *fixed)
{
    const char *r = std::getenv("TORVEL_ROOT");
    std::string root = r != nullptr ? r : "";
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root + fixed;
}

// Creates each directory above the last component: for "/var/dmp/a.pid" that is "/var", then
// "/var/dmp". The search starts at 1 to skip the leading slash. Results are ignored because an
// existing directory is the normal case; a real failure shows up when the caller uses the path.
void MakeParents(const std::string &path)
{
    for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
        mkdir(path.substr(0, p).c_str(), 0750);
    }
}

bool IsVirtual() { return g_devId > kPhysicalMax; }

// These writers copy with memcpy, so an offset needs no alignment. Values go in host byte order
// and nothing checks the bounds: the offset plus the value's size must stay inside the record.
void PutU32(DmChannelRec &r, size_t off, uint32_t v) { std::memcpy(r.bytes + off, &v, 4); }
void PutU16(DmChannelRec &r, size_t off, uint16_t v) { std::memcpy(r.bytes + off, &v, 2); }
void PutU64(DmChannelRec &r, size_t off, uint64_t v) { std::memcpy(r.bytes + off, &v, 8); }

int init_hdc_com_single(uint32_t devId)
{
    DmChannelRec rec;
    std::memset(&rec, 0, sizeof(rec));
    PutU32(rec, 0, 99);
    PutU16(rec, 4, 3);
    PutU64(rec, 8, 1);
    PutU32(rec, 32, devId);
    return dm_hdc_init(0, get_sys_ctl_cb()->handle, dm_command_time_out, &rec, 0, 0);
}

// Opens one channel per local device. A device that fails is logged and the rest are still tried;
// nothing is returned, so start-up goes on for physical devices even with no channel at all.
void init_hdc_com()
{
    uint32_t num = 0;
    int ret = drvGetDevNum(&num);
    if (ret != 0 || num > VARNOK_MAX_DEVICES) {
        QERR("create HDC drvGetDevNum ret %d", ret);
        return;
    }
    uint32_t ids[VARNOK_MAX_DEVICES] = {};
    uint32_t got = 0;
    ret = drvGetDeviceLocalIDs(ids, VARNOK_MAX_DEVICES, &got);
    if (ret != 0) {
        QERR("create HDC drvGetDeviceLocalIDs ret %d", ret);
        return;
    }
    // Bounded by the array size as well as by the count the driver reported, so a larger count
    // can't read past ids.
    for (uint32_t i = 0; i < got && i < VARNOK_MAX_DEVICES; ++i) {
        ret = init_hdc_com_single(ids[i]);
        if (ret != 0) {
            QERR("Init hdc channel of device %u failed. (ret=%d)", ids[i], ret);
        } else {
            QINFO("Init hdc channel of device %u success.", ids[i]);
        }
    }
}

void init_udp_com()
{
    std::string path = RootPath(kServiceSocket);
    MakeParents(path);
    unlink(path.c_str());
    DmChannelRec rec;
    std::memset(&rec, 0, sizeof(rec));
    PutU32(rec, 0, 98);
    PutU16(rec, 4, 2);
    PutU32(rec, 12, 1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kServiceSocket);
    // The whole socket address is embedded in the record from byte 16 on, so it must be complete
    // before this copy.
    std::memcpy(rec.bytes + 16, &addr, sizeof(addr));
    int fd = -1;
    int ret = dm_udp_init(get_sys_ctl_cb()->handle, &rec, "dm_udp_service", 14, &fd);
    if (ret != 0) {
        QERR("Create udp communication failed. (ret=%d)", ret);
        QERR("Init udp service socket failed. (ret=%d).", ret);
        return;
    }
    chmod(path.c_str(), 0660);
    int on = 1;
    // With SO_PASSCRED set, the kernel attaches the sender's pid, uid and gid to the messages
    // received on this socket.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        QERR("Setsockopt failed. (errno=%d)", errno);
        QERR("Init udp service socket failed. (ret=%d).", -1);
    }
}

void init_ipc_com()
{
    uint32_t num = 0;
    int ret = drvGetDevNum(&num);
    if (ret != 0) {
        QERR("create ipc drvGetDevNum ret %d", ret);
        return;
    }
    for (uint32_t i = 0; i < num && i < VARNOK_MAX_DEVICES; ++i) {
        DmChannelRec rec;
        std::memset(&rec, 0, sizeof(rec));
        PutU32(rec, 0, 102);
        PutU16(rec, 4, 6);
        PutU32(rec, 8, i);
        ret = dm_ipc_init(get_sys_ctl_cb()->handle, &rec);
        if (ret != 0) {
            QERR("Init ipc channel %u failed. (ret=%d)", i, ret);
        }
    }
}

// Thread body that pings the controller about once a second until the running flag leaves 1. The
// result is published only through mcu_fail_count: 0 after a success, otherwise the number of
// failures in a row.
void *i2c_heartbeat(void *)
{
    pthread_setname_np(pthread_self(), "i2c_heartbeat");
    SysCtlCb *cb = get_sys_ctl_cb();
    while (get_sys_running_flag() == 1) {
        McuMsg req{};
        McuMsg rsp{};
        req.type = 12;
        const uint8_t payload[4] = {0x80, 0x00, 0x14, 0x06};
        std::memcpy(req.payload, payload, 4);
        req.len = 4;
        int ret = dev_sendmsg_to_mcu(0, &req, &rsp);
        if (ret == 0) {
            // Relaxed order is enough, as the counter stands alone and no other data is published
            // through it.
            __atomic_store_n(&cb->mcu_fail_count, 0u, __ATOMIC_RELAXED);
            sleep(1);
        } else {
            uint32_t c = __atomic_load_n(&cb->mcu_fail_count, __ATOMIC_RELAXED);
            // Saturates instead of wrapping. If the very first exchange fails, the start value
            // 65535 is already above the limit and becomes 9999; after a success the count runs 0,
            // 1, 2 and so on up to 9999.
            __atomic_store_n(&cb->mcu_fail_count, c >= kMcuFailMax ? kMcuFailMax : c + 1, __ATOMIC_RELAXED);
            usleep(ret == -3 ? 800000 : 1000000);
        }
    }
    return nullptr;
}

// The thread can't be joined, so its end must be arranged through shared state such as the running
// flag. Returns false if no thread was created.
bool StartDetached(void *(*fn)(void *), void *arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kStack);
    pthread_t t;
    int ret = pthread_create(&t, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error code and doesn't set errno. It is stored here, after the
    // attribute cleanup, so that callers can report it the usual way.
    errno = ret;
    return ret == 0;
}

// Starts the heart beat only on certain boards and slots. Everything else, including a failed id
// query, leaves the counter at its start value and is merely logged, so start-up is never stopped
// from here.
void init_viza2mcu_connect_keeper()
{
    SysCtlCb *cb = get_sys_ctl_cb();
    cb->mcu_fail_count = kMcuFailInit;
    uint32_t board = 0;
    uint32_t slot = 0;
    int ret = devdrv_get_board_id(0, &board);
    bool ok = ret == 0;
    // 0xFFFE still prevents the heart beat, but is not logged as an error.
    if (ret != 0 && ret != 0xFFFE) {
        QERR("devdrv_get_board_id failed:%d", ret);
    }
    if (ok) {
        ret = devdrv_get_slot_id(0, &slot);
        if (ret != 0) {
            QERR("devdrv_get_slot_id failed:%d", ret);
            ok = false;
        }
    }
    QINFO(" ConnectKeeper board_id=%d, slot_id=%d", static_cast<int>(board), static_cast<int>(slot));
    // For example, board 250 in slot 3 gets a heart beat, while board 2, or board 250 in slot 2,
    // does not.
    bool boardOk = board == 1 || board == 3 || board == 5 || (board >= 200 && board <= 299);
    bool started = false;
    if (ok && boardOk && (slot == 1 || slot == 3)) {
        started = StartDetached(i2c_heartbeat, nullptr);
        if (!started) {
            int e = errno;
            QERR("pthread_create failed:%d,errno=%d:%s", -1, e, std::strerror(e));
        }
    }
    if (!started) {
        QINFO("init_viza2mcu_connect_keeper was abnormal. (ret=%d)", -1);
    }
}

// Needs the control block. If registration fails the handle stays in the block, and dev_mon_clean
// destroys it at exit.
int dmp_msg_intf_init()
{
    SysCtlCb *cb = get_sys_ctl_cb();
    int ret = dm_init(&cb->handle);
    if (ret != 0) {
        QERR("create message communication failed and ret=%d!", ret);
        return ret;
    }
    QINFO("create message communication success!");
    ret = dm_cmd_register(cb->handle, dm_message_handle, dm_command_not_support, cb, 8);
    if (ret != 0) {
        QERR("register message handle failed and ret=%d!", ret);
    }
    return ret;
}

int create_management_queue_task()
{
    SysCtlCb *cb = get_sys_ctl_cb();
    if (cb == nullptr) {
        DRV_CHECK_WARN("create_management_queue_task", "g_sys_cb != ((void *)0)");
        return -1;
    }
    std::string keyPath = RootPath("/var/quastel");
    // ftok needs an existing path and uses only the low 8 bits of the id. Adding one keeps that id
    // from being zero: device 0 gives 1 and device 63 gives 64.
    key_t key = ftok(keyPath.c_str(), static_cast<int>(g_devId + 1));
    if (key == -1) {
        int e = errno;
        QERR("Get dmp msg queue key failed, (dev_id=%u; error=%s; ret=%d)", g_devId, std::strerror(e), -1);
        QERR("create message queue failed!");
        return -1;
    }
    // The queue is this instance's alone: it is made here, exclusively, and
    // the framework then takes the queue of that key. This device's pid file
    // is locked by us and no other device has this key, so a queue that
    // exists already was left by a killed instance of this device.
    int own = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    if (own < 0 && errno == EEXIST) {
        int stale = msgget(key, 0);
        QWARN("Message queue of an earlier instance removed. (dev_id=%u; key=0x%x)", g_devId,
              static_cast<unsigned>(key));
        // The old queue may have vanished between the two calls, in which case there is nothing to
        // remove. The second creation is exclusive again, so a queue that reappears meanwhile is
        // an error and is not adopted.
        if (stale >= 0) {
            msgctl(stale, IPC_RMID, nullptr);
        }
        own = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    }
    if (own < 0) {
        int e = errno;
        QERR("Create message queue failed. (dev_id=%u; error=%s)", g_devId, std::strerror(e));
        QERR("create message queue failed!");
        return -1;
    }
    int qid = -1;
    int ret = dm_private_queue_create("dem_mon_man_que", key, 256, 17, &qid);
    // The framework must have ended up with the very queue created above. Otherwise that queue is
    // removed here, since queue_id is not set yet and dev_mon_clean would not know of it.
    if (ret != 0 || qid != own) {
        QERR("Create message queue failed. (ret=%lu)", static_cast<unsigned long>(static_cast<unsigned>(ret)));
        QERR("create message queue failed!");
        msgctl(own, IPC_RMID, nullptr);
        return -1;
    }
    // From here on dev_mon_clean deletes the queue, so the error returns below don't have to.
    cb->queue_id = qid;
    QLOG(kQueueLogModule, DLOG_INFO, "dm message queues init success.");
    QLOG(kQueueLogModule, DLOG_INFO, "create message queue success.");
    if (IT_cmd_insert_to_table(&cb->cmd_table) != 0) {
        QERR("insert IT define command failed!");
        return -1;
    }
    if (pellary_cmd_insert_to_table(&cb->cmd_table) != 0) {
        QERR("insert hashtable define command failed!");
        return -1;
    }
    if (dev_mon_get_log_flag() > 7) {
        display_hash_table(&cb->cmd_table);
    }
    // The task receives the control block, so the queue id and both command sets are put in place
    // before it starts.
    if (!StartDetached(dev_mon_management_task, cb)) {
        QERR("create message process task failed!");
        return -1;
    }
    QINFO("create message process task success!");
    ret = dmp_msg_intf_init();
    if (ret != 0) {
        QERR("dmp_msg_intf_init failed, ret=%d!", ret);
        return ret;
    }
    // For physical devices the channels are independent and their failures are only logged. A
    // virtual device gets a single channel, with HDC taking precedence over UDP, and a failed HDC
    // channel aborts start-up.
    if (!IsVirtual()) {
        if (g_channelMode == kChannelModeHdc) {
            init_hdc_com();
        }
        if (g_udp) {
            init_udp_com();
        }
        init_ipc_com();
        init_viza2mcu_connect_keeper();
        if (dmp_scan_init() != 0) {
            QERR("dmp_scan_init is abnormal.");
        }
        return 0;
    }
    if (g_channelMode == kChannelModeHdc) {
        ret = init_hdc_com_single(g_devId);
        if (ret != 0) {
            QERR("Init hdc channel failed. (ret=%d)", ret);
            QERR("dmp_msg_intf_init failed, ret=%d!", ret);
            return ret;
        }
    } else if (g_udp) {
        init_udp_com();
    }
    return 0;
}

// Inside a container this counts as success without asking the manager. Elsewhere it asks up to
// three times, with no pause between tries.
int dmp_iam_ready()
{
    int inContainer = 0;
    if (dmanage_get_container_flag(&inContainer) != 0) {
        QERR("Get container flag failed.");
        return -1;
    }
    if (inContainer != 0) {
        QINFO("Do not initialize the IAM in the container.");
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        if (IAMResMgrReady() == 0) {
            return 0;
        }
    }
    return -1;
}

int product_uninit() { return dmp_product_uninit(); }

// One start-up step. A non-zero result ends the daemon only where abortOnFailure is set;
// runForVirtual says whether the step also applies to ids from 32 up.
struct QuastelInitEntry {
    int (*init)();
    int (*uninit)();
    bool abortOnFailure;
    bool runForVirtual;
};

// Run from top to bottom. A virtual device runs only the queue, IAM and product steps, which are
// also the ones whose failure aborts.
const QuastelInitEntry kEntries[] = {
    {dev_upgrade_api_init, nullptr, false, false},
    {dmanage_dmp_init, nullptr, false, false},
    {create_management_queue_task, nullptr, true, true},
    {dmsStartTimeSyncServeDevice, nullptr, false, false},
    {dmp_iam_ready, nullptr, true, true},
    {dmp_product_init, product_uninit, true, true},
};
constexpr int kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);

bool Runs(const QuastelInitEntry &e) { return e.init != nullptr && (!IsVirtual() || e.runForVirtual); }

// Undoes the entries below end in reverse order, with the same virtual-device filter as Runs.
// After a failure at index i it is called with i, so the failed step's own uninit is not called.
void UninitBefore(int end)
{
    for (int i = end - 1; i >= 0; --i) {
        if (kEntries[i].uninit != nullptr && (!IsVirtual() || kEntries[i].runForVirtual)) {
            kEntries[i].uninit();
        }
    }
}

// Ends the process with status 255, for version and usage requests too. std::exit still runs
// dev_mon_clean. In main the unqualified name means this function, while quastel::Stop is the
// parser's result type.
[[noreturn]] void Stop()
{
    DRV_CHECK_WARN("main", "(ret == 0)");
    DlogFlush();
    std::exit(255);
}

// Returns 0 when this process now holds the lock and -1 for a running instance or any other error.
// The parser turns ids up to 31 into 0, so "-C 5" locks "quastel.pid_0" and "-C 40" locks
// "quastel.pid_40".
int is_already_running()
{
    const char *base = IsVirtual() ? "/home/KtoLumUser/dmp/quastel.pid" : "/var/dmp/quastel.pid";
    char name[257];
    int n = std::snprintf(name, sizeof(name), "%s_%u", base, g_devId);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
        Stop();
    }
    std::string path = RootPath(name);
    MakeParents(path);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        QERR("can't open pidfile: %d.", errno);
        return -1;
    }
    // Zero start and length cover the whole file. The kernel drops the lock when the process dies,
    // so a leftover file doesn't block a restart. It also drops it when the process closes any
    // descriptor of this file, so don't open and close the file elsewhere.
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lk) < 0) {
        if (errno == EAGAIN || errno == EACCES) {
            QERR("is_already_running: close quastel.pid, fd = %d.", fd);
        } else {
            QERR("can't lock pidfile: %d.", errno);
        }
        QERR("is_already_running fail, ret = %d", 1);
        close(fd);
        return -1;
    }
    char text[32];
    int len = std::snprintf(text, sizeof(text), "%ld", static_cast<long>(getpid()));
    if (len <= 0) {
        QERR("sprintf_s failed.");
        QERR("is_already_running fail, ret = %d", 1);
        close(fd);
        return -1;
    }
    // Truncated only once the lock is held, so a second instance can't wipe the owner's pid. The
    // terminating NUL is written too: pid 1234 makes 5 bytes.
    if (ftruncate(fd, 0) != 0 || write(fd, text, static_cast<size_t>(len) + 1) != len + 1) {
        QERR("write failed, errno:%d.", errno);
        QERR("is_already_running fail, ret = %d", 1);
        close(fd);
        return -1;
    }
    g_pidFd = fd;
    return 0;
}

// Tries up to three times; a lasting failure is logged and the daemon carries on.
void dmp_update_boot_status()
{
    int ret = 0;
    for (int i = 0; i < 3; ++i) {
        ret = drvUpdateDeviceStatus(g_devId, 16);
        if (ret == 0) {
            return;
        }
    }
    QERR("dmp_update_boot_status failed, ret = %d", ret);
}

// Runs before main, so the control block is set up before any start-up step asks for it.
__attribute__((constructor)) void dev_mon_init()
{
    int ret = init_sys_ctl();
    if (ret != 0) {
        DRV_CHECK_WARN("dev_mon_init", "(ret == 0)");
        QERR("init_sys_ctl failed and ret=%d", ret);
    }
}

// Runs on return from main and on std::exit, so it also cleans up after a partial start. Handle
// and queue id are tested and then reset, which skips whatever was never created.
__attribute__((destructor)) void dev_mon_clean()
{
    SysCtlCb *cb = get_sys_ctl_cb();
    if (cb == nullptr) {
        DRV_CHECK_WARN("dev_mon_clean", "g_sys_cb != ((void *)0)");
        return;
    }
    if (cb->handle != nullptr) {
        dm_destroy(cb->handle);
        cb->handle = nullptr;
    }
    // Applies only when the process exits with the flag still at 1. Main's own ways out after
    // start-up leave it at another value. The loop then waits for another party to store 2.
    if (get_sys_running_flag() == 1) {
        set_sys_running_flag(0);
        while (get_sys_running_flag() != 2) {
            usleep(200000);
        }
    }
    if (cb->queue_id != -1) {
        dm_queue_delete(cb->queue_id);
        cb->queue_id = -1;
    }
    dev_upgrade_api_uninit();
    // The control block is given up last, after the counted threads have ended.
    while (get_dmp_thread_num() > 0) {
        usleep(200000);
    }
    exit_sys_ctl();
}

} // namespace

int main(int argc, char **argv)
{
    quastel::Options opts;
    switch (quastel::ParseOptions(argc, argv, opts)) {
        case quastel::Stop::None: break;
        case quastel::Stop::Version: QINFO("devmon:%d.%d", 1, 0); Stop();
        case quastel::Stop::Usage:
            QINFO("usage:devmon [-u PORT]  [-D LEVEL(0~10)] [-C DEVICEID] [-v] [-h|H]");
            Stop();
        case quastel::Stop::Bad: Stop();
    }
    if (opts.logLevelSet) {
        dev_mon_set_log_flag(opts.logLevel);
    }
    // Must precede is_already_running, which derives the pid file's name from the device id.
    g_devId = opts.devId;
    g_udp = opts.udp;
    g_channelMode = opts.channelMode;
    LogAttr attr{};
    attr.type = 1;
    attr.pid = getpid();
    if (int r = DlogSetAttr(attr)) {
        QERR("DlogSetAttr failed:%d", r);
    }
    // The lock has to be held before the start-up steps run: the queue step deletes an existing
    // queue on the strength of it.
    if (is_already_running() != 0) {
        DlogFlush();
        return 255;
    }
    // Set before any step runs, because the heart beat thread would leave its loop at once if it
    // found another value.
    set_sys_running_flag(1);
    signal(SIGTERM, pid_handler);
    for (int i = 0; i < kEntryCount; ++i) {
        if (!Runs(kEntries[i])) {
            continue;
        }
        int ret = kEntries[i].init();
        if (ret != 0 && kEntries[i].abortOnFailure) {
            UninitBefore(i);
            close(g_pidFd);
            set_sys_running_flag(0);
            QERR("To create management task failed. (ret=%d)", ret);
            DlogFlush();
            // Any failed start-up is a failure for the caller, whatever the
            // step's result (256 would read as success).
            return 255;
        }
    }
    dmp_update_boot_status();
    QINFO("device monitor start success.");
    // A handled signal cuts the sleep short. The flag is tested only at the top, so one more scan
    // runs after it changes.
    while (get_sys_running_flag() == 1) {
        sleep(1);
        dev_mon_scan_proc();
    }
    close(g_pidFd);
    UninitBefore(kEntryCount);
    QINFO("device monitor exit.");
    dmp_scan_exit();
    DlogFlush();
    return 0;
}
