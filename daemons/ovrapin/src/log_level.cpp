// Device log levels: the level store, slog.conf persistence, the firmware
// levels in the log driver and the level commands of the message queue.
#include "ovrapin.h"

#include "helvast.h"
#include "varnok/log_drv.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// The level thread: its handle, and the request to stop it.
pthread_t g_levelThread;
bool g_levelRunning = false;
std::atomic<bool> g_levelStop{false};
bool LevelControlStopping() { return g_levelStop.load(); }
} // namespace

namespace {

struct ModuleRow {
    const char *name;
    bool firmware;
    std::atomic<uint8_t> level;
    std::atomic<uint8_t> devLevel[4];
};

// Module names, ids 0..75 in table order.
const char *const kModuleNames[kModuleCount] = {
    "SLOG",     "DBGSVC",   "DEVMGR",   "HOSTDEV",  "PROCMGR",  "LAUNCHER", "RESMGR",   "MGMTD",
    "TASKSCHD", "KEYMGR",   "MEDIA",    "DECODER",  "ENCODER",  "JPEGENC",  "JPEGDEC",  "VPC",
    "PNGDEC",   "BUFPOOL",  "CHNSCHED", "RATECTL",  "MEMPOOL",  "RUNTIME",  "EXECUTOR", "KERNEL",
    "PROFILER", "TUNER",    "GRAPH",    "COMPILER", "DATAFLOW", "QUEUE",    "MBUF",     "SDMA",
    "PCIE",     "NETWORK",  "FWCORE",   "FWVIDEO",  "OPLIB",    "FWSAFETY", "SENSOR",   "POWER",
    "THERMAL",  "UPGRADE",  "VERIFY",   "FWLOWPWR", "FWTSCHED", "CRYPTO",   "TEE",      "STORAGE",
    "CONFIG",   "HEARTBEAT","FWIMU",    "FWISP",    "FWSIS",    "COMMS",    "COLLECT",  "BLACKBOX",
    "MONITOR",  "AICPU",    "CUSTCPU",  "SCHEDCTL", "GROUP",    "SHAREPOOL","DUMP",     "VPCHW",
    "PNGHW",    "INFER",    "TRAIN",    "DATASET",  "MEDIACOM", "HOSTAGENT","VFMGR",    "SECMOD",
    "FWDSP",    "FWAICPU",  "TRACE",    "USER"};

const int kFirmwareIds[] = {34, 35, 37, 43, 44, 50, 51, 52, 72, 73};

ModuleRow g_modules[kModuleCount];
std::atomic<int> g_globalLevel{3};
std::atomic<bool> g_eventOn{true};
pthread_mutex_t g_confLock = PTHREAD_MUTEX_INITIALIZER;

const char *const kLevelNames[17] = {"DEBUG", "INFO", "WARNING", "ERROR", "NULL", "", "", "", "",
                                     "",      "",     "",        "",      "",     "", "", "EVENT"};

// Channel type of the log driver -> module whose level it takes (-1: global).
int ChannelModule(int channel)
{
    switch (channel) {
        case 0: return 34;
        case 10: return 35;
        case 30: return 37;
        case 31: return 44;
        case 32: return 43;
        case 33: return 50;
        case 37:
        case 39: return 51;
        case 38: return 52;
        case 41: return 72;
        default: return -1;
    }
}

void Upper(char *s)
{
    for (; *s != '\0'; ++s) {
        *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
    }
}

bool ValidLevelValue(const char *v, long *out)
{
    long l = 0;
    if (LogStrToLong(v, &l) != 0 || l < 0 || l > 4) {
        return false;
    }
    *out = l;
    return true;
}

int ListDeviceIds(int *ids, int *count)
{
    int n = 0;
    int r = log_get_device_id(ids, &n, kMaxDevices);
    if (r != 0 || n > kMaxDevices || n < 0) {
        SELF_LOG_ERROR("get device id failed, result=%d, device_number=%d, max_device_id=%d.\n", r, n, kMaxDevices);
        return 23;
    }
    *count = n;
    return 0;
}

int WriteModuleKeyLocked(int id, int level)
{
    char digit[2] = {static_cast<char>('0' + level), '\0'};
    return EditConfigLevel(GetConfigPath(), kModuleNames[id], digit);
}

// Counts the reloads of the configuration list, from which the level text
// is built: a text cut to fit one reply is reported once per change.
std::atomic<unsigned> g_configLoads{0};
std::atomic<unsigned> g_cutReported{~0u};

int ReloadLocked()
{
    g_configLoads.fetch_add(1);
    int r = LogConfigListReload(GetConfigPath());
    if (r != 0) {
        SELF_LOG_ERROR("update config list failed, result=%d.\n", r);
    }
    return r;
}

int SetGlobalCommand(const char *arg, int dev)
{
    size_t n = std::strlen(arg);
    if (arg[0] != '[') {
        SELF_LOG_WARN("global level info has no '[', level_string=%s.\n", arg);
        return 31;
    }
    if (n < 2 || arg[n - 1] != ']') {
        SELF_LOG_WARN("global level info has no ']', level_string=%s.\n", arg);
        return 31;
    }
    char inner[64];
    if (n - 2 >= sizeof(inner)) {
        SELF_LOG_WARN("global level is invalid, str=%s.\n", arg);
        return 31;
    }
    std::memcpy(inner, arg + 1, n - 2);
    inner[n - 2] = '\0';
    Upper(inner);
    int level = ParseLevelName(inner);
    if (level < 0 || level > 4) {
        SELF_LOG_WARN("global level is invalid, str=%s.\n", inner);
        return 31;
    }
    if (pthread_mutex_lock(&g_confLock) != 0) {
        SELF_LOG_ERROR("lock failed, strerr=%s.\n", strerror(errno));
        return 231;
    }
    int result = 0;
    SetGlobalLevel(level);
    char digit[2] = {static_cast<char>('0' + level), '\0'};
    int r = EditConfigLevel(GetConfigPath(), "global_level", digit);
    if (r != 0) {
        SELF_LOG_ERROR("set global level to file(%s) failed, result=%d.\n", GetConfigPath(), r);
        result = r;
    }
    int moduleFail = 0;
    for (int id = 0; id < kModuleCount; ++id) {
        if (SetModuleLevel(dev, id, level) != 0) {
            SELF_LOG_ERROR("set module level failed, devId=%d, moduleId=%d, level=%d.\n", dev, id, level);
            moduleFail = 231;
            continue;
        }
        r = WriteModuleKeyLocked(id, level);
        if (r != 0) {
            SELF_LOG_ERROR("set module level to file failed, module_name=%s, file=%s.\n", kModuleNames[id],
                           GetConfigPath());
            moduleFail = r;
        }
    }
    if (moduleFail != 0) {
        SELF_LOG_ERROR("set all module level failed, result=%d.\n", moduleFail);
        if (result == 0) {
            result = moduleFail;
        }
    }
    r = ReloadLocked();
    if (r != 0 && result == 0) {
        result = r;
    }
    pthread_mutex_unlock(&g_confLock);
    r = PushFirmwareLevels(dev);
    if (r != 0) {
        SELF_LOG_ERROR("set device level failed, result=%d.\n", r);
        if (result == 0) {
            result = r;
        }
    }
    if (PublishLevels() != 0) {
        SELF_LOG_ERROR("update level info to shmem failed.\n");
        if (result == 0) {
            result = 37;
        }
    }
    return result;
}

int SetModuleCommand(const char *arg, int dev)
{
    size_t n = std::strlen(arg);
    if (arg[0] != '[' || n < 2 || arg[n - 1] != ']') {
        SELF_LOG_WARN("module level info has no '[' or ']', level_string=%s.\n", arg);
        return 31;
    }
    char inner[128];
    if (n - 2 >= sizeof(inner)) {
        SELF_LOG_WARN("module level info has no ':', level_string=%s.\n", arg);
        return 31;
    }
    std::memcpy(inner, arg + 1, n - 2);
    inner[n - 2] = '\0';
    char *colon = std::strchr(inner, ':');
    if (colon == nullptr) {
        SELF_LOG_WARN("module level info has no ':', level_string=%s.\n", arg);
        return 31;
    }
    *colon = '\0';
    Upper(inner);
    Upper(colon + 1);
    int id = std::strlen(inner) <= 31 ? FindModuleByName(inner) : -1;
    if (id < 0) {
        SELF_LOG_WARN("module name does not exist, module=%s.\n", inner);
        return 31;
    }
    int level = ParseLevelName(colon + 1);
    if (level < 0 || level > 4) {
        SELF_LOG_WARN("module level is invalid, level_string=%s.\n", colon + 1);
        return 31;
    }
    if (SetModuleLevel(dev, id, level) != 0) {
        SELF_LOG_ERROR("set module level failed, devId=%d, moduleId=%d, level=%d.\n", dev, id, level);
        return 231;
    }
    bool persist = true;
    if (IsFirmwareModule(id)) {
        int r = PushFirmwareLevels(dev);
        if (r != 0) {
            SELF_LOG_ERROR("set firmware level failed, module=%s, result=%d.\n", inner, r);
            return 231;
        }
        int ids[kMaxDevices], count = 0;
        persist = ListDeviceIds(ids, &count) == 0 && count == 1;
    }
    if (!persist) {
        return 0;
    }
    if (pthread_mutex_lock(&g_confLock) != 0) {
        SELF_LOG_ERROR("lock failed, strerr=%s.\n", strerror(errno));
        return 231;
    }
    int result = WriteModuleKeyLocked(id, level);
    if (result != 0) {
        SELF_LOG_ERROR("set module level to file failed, file=%s, module=%s, result=%d.\n", GetConfigPath(), inner,
                       result);
    }
    int r = ReloadLocked();
    if (result == 0) {
        result = r;
    }
    pthread_mutex_unlock(&g_confLock);
    if (PublishLevels() != 0 && result == 0) {
        result = 37;
    }
    return result;
}

int SetEventCommand(const char *arg)
{
    size_t n = std::strlen(arg);
    if (arg[0] != '[') {
        SELF_LOG_WARN("event level info has no '[', level=%s.\n", arg);
        return 31;
    }
    if (n < 2 || arg[n - 1] != ']') {
        SELF_LOG_WARN("event level info has no ']', level=%s.\n", arg);
        return 31;
    }
    char inner[32];
    if (n - 2 >= sizeof(inner)) {
        SELF_LOG_WARN("event level is invalid, level=%s.\n", arg);
        return 31;
    }
    std::memcpy(inner, arg + 1, n - 2);
    inner[n - 2] = '\0';
    Upper(inner);
    int on;
    if (std::strcmp(inner, "ENABLE") == 0) {
        on = 1;
    } else if (std::strcmp(inner, "DISABLE") == 0) {
        on = 0;
    } else {
        SELF_LOG_WARN("event level is invalid, level=%s.\n", inner);
        return 31;
    }
    if (pthread_mutex_lock(&g_confLock) != 0) {
        return 231;
    }
    int r = EditConfigLevel(GetConfigPath(), "enableEvent", on != 0 ? "1" : "0");
    if (r != 0) {
        SELF_LOG_ERROR("write event level to file failed, file=%s, result=%d.\n", GetConfigPath(), r);
    }
    int rr = ReloadLocked();
    pthread_mutex_unlock(&g_confLock);
    if (r != 0) {
        return r;
    }
    if (rr != 0) {
        return rr;
    }
    SetEventEnabled(on);
    return PublishLevels() == 0 ? 0 : 37;
}

struct TextCtx {
    char *modules;
    size_t size;
    int device;
    int format;
    int count;
    char global[16];
    char event[16];
    int err;
    bool full;                 // an entry did not fit the module part
    std::vector<size_t> ends;  // length of the module part after each whole entry
};

int BuildItem(const char *name, const char *value, void *p)
{
    TextCtx *c = static_cast<TextCtx *>(p);
    long l = 3;
    if (std::strcmp(name, "global_level") == 0) {
        if (!ValidLevelValue(value, &l)) {
            l = 3;
        }
        std::snprintf(c->global, sizeof(c->global), "%s", GetLevelName(static_cast<int>(l)));
        return 0;
    }
    if (std::strcmp(name, "enableEvent") == 0) {
        std::snprintf(c->event, sizeof(c->event), "%s", std::strcmp(value, "0") == 0 ? "DISABLE" : "ENABLE");
        return 0;
    }
    int id = FindModuleByName(name);
    if (id < 0 || c->full) {
        return 0;
    }
    int level;
    if (IsFirmwareModule(id)) {
        level = GetModuleDeviceLevel(c->device, id, 0x10000);
    } else {
        level = ValidLevelValue(value, &l) ? static_cast<int>(l) : 3;
    }
    char entry[24];
    int n = std::snprintf(entry, sizeof(entry), c->format == 1 ? "%s:%s," : "%s:%s ", name,
                          GetLevelName(level > 4 ? 3 : level));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(entry)) {
        SELF_LOG_ERROR("snprintf_s single module failed, strerr=%s.\n", strerror(errno));
        c->err = 7;
        return 7;
    }
    bool newline = c->format == 0 && ((c->count + 1) % 4) == 0;
    size_t used = c->ends.empty() ? 0 : c->ends.back();
    if (used + static_cast<size_t>(n) + (newline ? 1 : 0) + 1 > c->size) {
        // The rest of the table is left out, as a text longer than one reply.
        c->full = true;
        return 0;
    }
    std::memcpy(c->modules + used, entry, static_cast<size_t>(n) + 1);
    used += static_cast<size_t>(n);
    if (newline) {
        c->modules[used++] = '\n';
        c->modules[used] = '\0';
    }
    ++c->count;
    c->ends.push_back(used);
    return 0;
}

void *LevelThread(void *)
{
    if (LogOsSetThreadName("operateLogLevel") != 0) {
        SELF_LOG_WARN("can not set thread_name(operateLogLevel).\n");
    }
    if (PublishModuleNames() != 0) {
        SELF_LOG_ERROR("init module arr to shmem failed, Thread(operateLogLevel) quit.\n");
        return nullptr;
    }
    LoadLevelsFromConfig(true);
    ServeLevelCommands();
    SELF_LOG_ERROR("Thread(setLogLevel) quit, signal=%d.\n", GetReceivedSignal());
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------- store
void InitLevelStore()
{
    for (int i = 0; i < kModuleCount; ++i) {
        ModuleRow &m = g_modules[i];
        m.name = kModuleNames[i];
        m.firmware = false;
        for (int f : kFirmwareIds) {
            if (f == i) {
                m.firmware = true;
            }
        }
        m.level.store(m.firmware ? 255 : 3);
        for (auto &d : m.devLevel) {
            d.store(m.firmware ? 3 : 255);
        }
    }
    g_globalLevel.store(3);
    g_eventOn.store(true);
}

void SetGlobalLevel(int level) { g_globalLevel.store(level); }
int GetGlobalLevel(int queryFlag) { return (queryFlag & 0x1000000) != 0 ? 1 : g_globalLevel.load(); }
void SetEventEnabled(int value) { g_eventOn.store(value == 1); }
bool IsEventEnabled() { return g_eventOn.load(); }
bool IsFirmwareModule(int id) { return id >= 0 && id < kModuleCount && g_modules[id].firmware; }

void SetModuleLevelAll(int id, int level)
{
    if (id < 0 || id >= kModuleCount) {
        return;
    }
    g_modules[id].level.store(static_cast<uint8_t>(level));
    if (g_modules[id].firmware) {
        for (auto &d : g_modules[id].devLevel) {
            d.store(static_cast<uint8_t>(level));
        }
    }
}

int SetModuleLevel(int device, int id, int level)
{
    if (device < 0 || device > 3 || id < 0 || id >= kModuleCount) {
        return -1;
    }
    g_modules[id].level.store(static_cast<uint8_t>(level));
    if (g_modules[id].firmware) {
        g_modules[id].devLevel[device].store(static_cast<uint8_t>(level));
    }
    return 0;
}

int GetModuleLevel(int id, int queryFlag)
{
    if ((queryFlag & 0x1000000) != 0) {
        return 1;
    }
    if (id < 0 || id >= kModuleCount) {
        return 3;
    }
    return g_modules[id].firmware ? g_modules[id].devLevel[0].load() : g_modules[id].level.load();
}

int GetModuleDeviceLevel(int device, int id, int queryFlag)
{
    if ((queryFlag & 0x1000000) != 0) {
        return 1;
    }
    if (device < 0 || device > 3 || id < 0 || id >= kModuleCount) {
        return 3;
    }
    return g_modules[id].firmware ? g_modules[id].devLevel[device].load() : g_modules[id].level.load();
}

int FindModuleByName(const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    for (int i = 0; i < kModuleCount; ++i) {
        if (std::strcmp(kModuleNames[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

const char *GetModuleName(int id) { return (id >= 0 && id < kModuleCount) ? kModuleNames[id] : nullptr; }

int ParseLevelName(const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        return -1;
    }
    for (int i = 0; i < 17; ++i) {
        if (kLevelNames[i][0] != '\0' && std::strcmp(kLevelNames[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

const char *GetLevelName(int value)
{
    if ((value >= 0 && value <= 4) || value == 16) {
        return kLevelNames[value];
    }
    return "INVALID";
}

// ---------------------------------------------------------------- config
int LoadLevelsFromConfig(bool pushFirmware)
{
    char v[kConfValueMax] = {0};
    long l = 0;
    int r = LogConfigListGetValue("global_level", std::strlen("global_level"), v, sizeof(v) - 1);
    if (r != 0) {
        SELF_LOG_WARN("can not get config item, config_name=%s, ret=%d, use default=%d\n", "global_level", r,
                      GetGlobalLevel(0));
    } else if (LogStrToLong(v, &l) != 0) {
        SELF_LOG_ERROR("config value of %s is not a numeric string\n", "global_level");
        SELF_LOG_WARN("can not get allowed value, config_name=%s, ret=%d, use default=%d.\n", "global_level", 231,
                      GetGlobalLevel(0));
    } else if (l < 0 || l > 4) {
        SELF_LOG_ERROR("config value of %s is out of range\n", "global_level");
        SELF_LOG_WARN("can not get allowed value, config_name=%s, ret=%d, use default=%d.\n", "global_level", 231,
                      GetGlobalLevel(0));
    } else {
        SELF_LOG_INFO("%s = %s.\n", "global_level", v);
        SetGlobalLevel(static_cast<int>(l));
    }
    r = LogConfigListGetValue("enableEvent", std::strlen("enableEvent"), v, sizeof(v) - 1);
    if (r != 0) {
        SELF_LOG_WARN("can not get config item, config_name=%s, ret=%d, use default=%d, 0:disable, 1:enable.\n",
                      "enableEvent", r, IsEventEnabled() ? 1 : 0);
    } else if (LogStrToLong(v, &l) != 0 || (l != 0 && l != 1)) {
        SELF_LOG_WARN("can not get allowed value, config_name=%s, ret=%d, use default=%d, 0:disable, 1:enable.\n",
                      "enableEvent", 231, IsEventEnabled() ? 1 : 0);
    } else {
        SELF_LOG_INFO("event level = %d, 0:disable, 1:enable.\n", static_cast<int>(l));
        SetEventEnabled(static_cast<int>(l));
    }
    int global = GetGlobalLevel(0);
    for (int id = 0; id < kModuleCount; ++id) {
        SetModuleLevelAll(id, global);
        r = LogConfigListGetValue(kModuleNames[id], std::strlen(kModuleNames[id]), v, sizeof(v) - 1);
        if (r != 0) {
            SELF_LOG_INFO("no config_name=%s in config file, result=%d, use default_config_value=%s\n",
                          kModuleNames[id], r, GetLevelName(global));
            continue;
        }
        if (ValidLevelValue(v, &l)) {
            int origin = GetModuleLevel(id, 0);
            SetModuleLevelAll(id, static_cast<int>(l));
            SELF_LOG_INFO("module level changed, module=%s, origin=%s, current=%s.\n", kModuleNames[id],
                          GetLevelName(origin), GetLevelName(static_cast<int>(l)));
        }
    }
    r = PublishLevels();
    if (r != 0) {
        SELF_LOG_ERROR("update level info to shmm failed, ret=%d.\n", r);
    }
    if (pushFirmware && PushFirmwareLevels(-1) != 0) {
        SELF_LOG_ERROR("set device level failed.\n");
    }
    return r;
}

int PushFirmwareLevels(int deviceId)
{
    int ids[kMaxDevices], count = 0;
    int result = ListDeviceIds(ids, &count);
    if (result != 0) {
        return result;
    }
    for (int i = 0; i < count; ++i) {
        int d = ids[i];
        if (deviceId != -1 && d != deviceId) {
            continue;
        }
        int types[64], n = 0;
        int r = log_get_channel_type(d, types, &n, 64);
        if (r != 0 || n > 64 || n < 0) {
            SELF_LOG_ERROR("get device channel type failed, result=%d, device_id=%d, channel_type_number=%d, "
                           "max_channel_number=%d.\n",
                           r, d, n, 64);
            result = 30;
            continue;
        }
        for (int c = 0; c < n; ++c) {
            if (types[c] < 0 || types[c] > 41) {
                continue;
            }
            int mod = ChannelModule(types[c]);
            int level = mod >= 0 ? GetModuleDeviceLevel(d, mod, 0x10000) : GetGlobalLevel(0);
            if (level > 4) {
                level = GetGlobalLevel(0);
            }
            r = log_set_level(d, types[c], level);
            if (r != 0) {
                SELF_LOG_ERROR("set device level failed, result=%d, device_id=%d, channel_type=%d, level=%s.\n", r, d,
                               types[c], GetLevelName(level));
                result = 30;
            }
        }
    }
    SELF_LOG_INFO("Set device level finished, result=%d\n", result);
    return result;
}

int BuildLevelText(char *out, size_t size, int deviceId, int format)
{
    if (out == nullptr || size < 1025) {
        return 7;
    }
    char *modules = static_cast<char *>(std::calloc(1, 1824));
    if (modules == nullptr) {
        SELF_LOG_ERROR("calloc moduleLevel failed, strerr=%s.\n", strerror(errno));
        return 5;
    }
    TextCtx c{modules, 1824, deviceId, format, 0, "ERROR", "ENABLE", 0, false, {}};
    unsigned loads = g_configLoads.load();
    LogConfigListWalk(BuildItem, &c);
    if (c.err != 0) {
        std::free(modules);
        return c.err;
    }
    char head[96];
    int h = format == 1 ? std::snprintf(head, sizeof(head), "Global:%s,Event:%s,", c.global, c.event)
                        : std::snprintf(head, sizeof(head), "[global]\n%s\n[event]\n%s\n[module]\n", c.global,
                                        c.event);
    if (h < 0 || static_cast<size_t>(h) >= sizeof(head)) {
        std::free(modules);
        SELF_LOG_ERROR("construct result and copy to logLevelResult failed, strerr=%s.\n", strerror(ERANGE));
        return 7;
    }
    // The answer is one reply of the level queue. A table too long for it
    // ends after the last whole entry that fits, followed by the entry "...".
    static const char kMore[] = "...";
    size_t keep = c.ends.empty() ? 0 : c.ends.back();
    bool cut = c.full || static_cast<size_t>(h) + keep > kLevelTextMax;
    if (cut) {
        size_t room = kLevelTextMax - static_cast<size_t>(h) - (sizeof(kMore) - 1);
        size_t entries = 0;
        keep = 0;
        while (entries < c.ends.size() && c.ends[entries] <= room) {
            keep = c.ends[entries++];
        }
        if (g_cutReported.exchange(loads) != loads) {
            SELF_LOG_WARN("level text is longer than one reply of %zu characters, cut after %zu of %zu module "
                          "entries%s.\n",
                          kLevelTextMax, entries, c.ends.size(), c.full ? " and more" : "");
        }
    }
    std::memcpy(out, head, static_cast<size_t>(h));
    std::memcpy(out + h, modules, keep);
    size_t n = static_cast<size_t>(h) + keep;
    if (cut) {
        std::memcpy(out + n, kMore, sizeof(kMore) - 1);
        n += sizeof(kMore) - 1;
    }
    out[n] = '\0';
    std::free(modules);
    return 0;
}

// Sets key to the digit in a key = value file. The key is found on any
// line (the first one too), with blanks or tabs before it or around "=",
// as the reader accepts it; the later of two lines wins for the reader, so
// the last one is changed. A key that is not there is appended. The new
// text goes to a temporary file that is renamed over the old one, so a
// crash never leaves a cut file.
int EditConfigLevel(const char *file, const char *key, const char *digit)
{
    if (file == nullptr || key == nullptr || digit == nullptr) {
        return 22;
    }
    char real[PATH_MAX + 1];
    if (LogOsRealPath(file, real, sizeof(real)) != 0) {
        SELF_LOG_ERROR("get file realpath failed, file=%s, strerr=%s.\n", file, strerror(errno));
        return 62;
    }
    if (!IsConfigFileNameValid(real)) {
        SELF_LOG_WARN("file realpath is invalid, file=%s, realpath=%s.\n", file, real);
        return 61;
    }
    size_t klen = std::strlen(key);
    if (klen == 0 || klen > 1024) {
        SELF_LOG_WARN("config name is empty or to long. length=%zu.\n", klen);
        return 22;
    }
    int fd = open(real, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SELF_LOG_ERROR("open file failed, file=%s, strerr=%s.\n", real, strerror(errno));
        return 60;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SELF_LOG_ERROR("get file state failed, file=%s, strerr=%s.\n", real, strerror(errno));
        close(fd);
        return 16;
    }
    if (st.st_size < 1 || st.st_size > 10240) {
        SELF_LOG_WARN("file size is invalid, file=%s, file_size=%ld.\n", real, static_cast<long>(st.st_size));
        close(fd);
        return 16;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = read(fd, text.data(), text.size());
    close(fd);
    if (got != static_cast<ssize_t>(text.size())) {
        SELF_LOG_ERROR("read file failed, file=%s, result=%zu, strerr=%s.\n", real, static_cast<size_t>(got),
                       strerror(errno));
        SELF_LOG_ERROR("read file all to buffer failed, file=%s.\n", real);
        return 16;
    }
    // Find the value span of the last line that the reader takes as key:
    // optional blanks, the key, optional blanks, "=", optional blanks.
    size_t valueStart = std::string::npos, valueEnd = 0;
    bool sectionSeen = false;
    size_t pos = 0;
    while (pos < text.size() && !sectionSeen) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) {
            eol = text.size();
        }
        std::string_view line(text.data() + pos, eol - pos);
        if (!line.empty() && line[0] != '#' && line[0] != '\r') {
            if (line.find('[') != std::string_view::npos && line.find(']') != std::string_view::npos) {
                sectionSeen = true;  // the reader stops here: keys after it are not seen
                break;
            }
            size_t i = 0;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
                ++i;
            }
            if (line.compare(i, klen, key) == 0) {
                size_t j = i + klen;
                while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) {
                    ++j;
                }
                if (j < line.size() && line[j] == '=') {
                    ++j;
                    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) {
                        ++j;
                    }
                    size_t k = j;
                    while (k < line.size() && line[k] != '\r' && line[k] != '#' && line[k] != '\t') {
                        ++k;
                    }
                    valueStart = pos + j;
                    valueEnd = pos + k;
                }
            }
        }
        pos = eol + 1;
    }
    if (valueStart != std::string::npos) {
        text.replace(valueStart, valueEnd - valueStart, digit);
    } else if (!sectionSeen) {
        if (!text.empty() && text.back() != '\n') {
            text.push_back('\n');
        }
        text += std::string(key) + "=" + digit + "\n";
    } else {
        // Keys after a section line are not read: put the key before it.
        size_t at = pos;
        text.insert(at, std::string(key) + "=" + digit + "\n");
    }
    std::string tmp = std::string(real) + ".tmp";
    int wfd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (wfd < 0) {
        SELF_LOG_ERROR("open file failed, file=%s.\n", tmp.c_str());
        return 60;
    }
    ssize_t w = write(wfd, text.data(), text.size());
    bool ok = w == static_cast<ssize_t>(text.size()) && fsync(wfd) == 0;
    fchmod(wfd, st.st_mode & 07777);
    close(wfd);
    if (!ok || rename(tmp.c_str(), real) != 0) {
        SELF_LOG_ERROR("write to file failed, file=%s, result=%d, file_buffer_size=%d.\n", real,
                       static_cast<int>(w), static_cast<int>(text.size()));
        unlink(tmp.c_str());
        return 30;
    }
    return 0;
}

// ---------------------------------------------------------------- commands
const char *LevelResultText(int code)
{
    switch (code) {
        case 0: return "++OK++";
        case 4: return "malloc failed";
        case 7: return "str copy failed";
        case 31: return "level infomtion is illegal";
        case 60:
        case 61:
        case 62: return "open file 'slog.conf' failed, maybe the file doesn't exist or path is error";
        default: return "unknown error, please check log file";
    }
}

int HandleLevelCommand(const char *text, int deviceId, char *reply, size_t replySize)
{
    if (std::strcmp(text, "GetLogLevel") == 0 || std::strcmp(text, "GetLogLevelTableFormat") == 0) {
        int format = std::strcmp(text, "GetLogLevel") == 0 ? 0 : 1;
        char levels[1025] = {0};
        int r = BuildLevelText(levels, sizeof(levels), deviceId, format);
        SELF_LOG_INFO("get log level, phyDevId=%d, receive_data=%s, level_getting_result=%d, logLevelResult=%s\n",
                      deviceId, text, r, levels);
        std::snprintf(reply, replySize, "%s", r == 0 ? levels : LevelResultText(r));
        return r;
    }
    int r = 31;
    if (!StartsWith(text, "SetLogLevel")) {
        SELF_LOG_WARN("level data is invalid, default prefix is %s.\n", "SetLogLevel");
    } else if (std::strlen(text) < 14 || text[11] != '(' || !std::isdigit(static_cast<unsigned char>(text[12])) ||
               text[13] != ')') {
        SELF_LOG_WARN("level command is invalid, level_command=%s.\n", text);
    } else {
        const char *arg = text + 14;
        if (arg[0] == '\0') {
            SELF_LOG_WARN("level command is invalid, level_command=%s.\n", text);
        } else if (text[12] == '0') {
            r = SetGlobalCommand(arg, deviceId);
        } else if (text[12] == '1') {
            r = SetModuleCommand(arg, deviceId);
        } else if (text[12] == '2') {
            r = SetEventCommand(arg);
        } else {
            SELF_LOG_WARN("level command type is invalid, level_command=%s.\n", text);
        }
    }
    SELF_LOG_INFO("set log level, phyDevId=%d, receive_data=%s, level_setting_result=%d.\n", deviceId, text, r);
    std::snprintf(reply, replySize, "%s", LevelResultText(r));
    return r;
}

namespace {

unsigned g_replyFails = 0;

// Answers one request on the queue with the text of its result. A queue
// left full by a client that never reads its replies makes the reply wait,
// but only for a second and never past a stop request: the thread must go
// on serving and must end when the daemon stops.
void SendLevelReply(int queue, LogLevelMsg *msg, const char *reply)
{
    std::memset(msg, 0, sizeof(*msg));
    msg->type = 2;
    msg->devId = 0;
    // The reply and its terminator always fit the text area.
    size_t n = strnlen(reply, kLevelMsgTextSize - sizeof(msg->devId) - 1);
    std::memcpy(msg->text, reply, n);
    msg->text[n] = '\0';
    size_t size = sizeof(msg->devId) + n + 1;
    int r = LogLevelMsgQueueSend(queue, msg, size, 1);
    for (int waited = 0; r != 0 && errno == EAGAIN && waited < 1000 && GetReceivedSignal() == 0 &&
                         !LevelControlStopping();
         waited += 10) {
        LogOsSleep(10);
        r = LogLevelMsgQueueSend(queue, msg, size, 1);
    }
    if (r != 0 && (g_replyFails++ % 200) == 0) {
        SELF_LOG_ERROR("response message to daemon client error, strerr=%s, response=%s.\n", strerror(errno), reply);
    }
}

} // namespace

void ServeLevelCommands()
{
    int queue = -1;
    LogLevelMsg *msg = static_cast<LogLevelMsg *>(std::calloc(1, sizeof(LogLevelMsg)));
    if (msg == nullptr) {
        return;
    }
    unsigned recvFails = 0, openFails = 0;
    while (GetReceivedSignal() == 0 && !LevelControlStopping()) {
        if (queue < 0) {
            if (LogLevelMsgQueueOpen(&queue) != 0) {
                if ((openFails++ % 200) == 0) {
                    SELF_LOG_WARN("can not create message queue, then try to create again, strerr=%s.\n",
                                  strerror(errno));
                }
                queue = -1;
                LogOsSleep(1000);
                continue;
            }
        }
        // Waits without blocking for ever, so a recorded signal ends the loop.
        int r = LogLevelMsgQueueRecv(queue, msg, kLevelMsgTextSize, 1, 1);
        if (r == kLevelMsgTooLong) {
            // Taken off the queue cut: refused like any malformed command,
            // and the requests behind it are served.
            SELF_LOG_WARN("level command is invalid, level_command=%.64s.\n", msg->text);
            SendLevelReply(queue, msg, LevelResultText(31));
            continue;
        }
        if (r != 0) {
            if (errno == ENOMSG || errno == EINTR) {
                LogOsSleep(10);
                continue;
            }
            if ((recvFails++ % 200) == 0) {
                SELF_LOG_WARN("can not receive message, result=%d, strerr=%s.\n", r, strerror(errno));
            }
            queue = -1;
            LogOsSleep(10);
            continue;
        }
        char text[sizeof(msg->text)];
        std::memcpy(text, msg->text, sizeof(text));
        int dev = msg->devId;
        char reply[1025];
        HandleLevelCommand(text, dev, reply, sizeof(reply));
        SendLevelReply(queue, msg, reply);
    }
    std::free(msg);
    LogLevelMsgQueueRemove();
}

// The thread is joined at exit, so the level block it publishes to is
// removed only once it has stopped.
int StartLevelControl()
{
    LogThreadAttr a{0, 0, 0, 0, 0, 1, kThreadStack};
    g_levelStop.store(false);
    if (LogOsCreateThread(&g_levelThread, &a, LevelThread, nullptr) != 0) {
        SELF_LOG_ERROR("create task(setLevel) failed, strerr=%s, then quit ovrapin process.\n", strerror(errno));
        return -1;
    }
    g_levelRunning = true;
    return 0;
}

void StopLevelControl()
{
    if (!g_levelRunning) {
        return;
    }
    g_levelStop.store(true);
    (void)LogOsJoinThread(g_levelThread);
    g_levelRunning = false;
}
