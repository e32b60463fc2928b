// The client's per-module level table and process attributes.
#include "internal.h"
#include "mestivo/capture.h"
#include "mestivo/dlog.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace mestivo {
namespace {

// Holds the client's own level per module, one event switch for all modules, the process
// attributes and the file-system root. CheckLogLevel reads the table through TableLevel when no
// daemon block is in force, and Deliver picks up the attributes through CurrentAttr. The values
// are separate atomics, so a reader running beside a setter can see some new and some old ones.
constexpr int kDefaultLevel = DLOG_ERROR;

struct Table {
    std::atomic<int> level[DLOG_MODULE_MAX];
    std::atomic<bool> events{true};
    Table()
    {
        for (auto &l : level) {
            l.store(kDefaultLevel);
        }
    }
};

Table &Levels()
{
    static Table t;
    return t;
}

std::atomic<int> g_attrType{0};
std::atomic<int> g_attrPid{0};
std::atomic<int> g_attrDevice{0};
std::atomic<int> g_attrMode{0};

} // namespace

// Reads the environment once, on the first call; later changes to TORVEL_ROOT have no effect.
const char *FsRoot()
{
    static const char *root = [] {
        static char buf[512];
        const char *r = std::getenv("TORVEL_ROOT");
        if (r == nullptr || r[0] == '\0' || std::strlen(r) >= sizeof(buf)) {
            r = "/";
        }
        std::strcpy(buf, r);
        size_t n = std::strlen(buf);
        // Trailing slashes go so that callers can append "/usr/...": "/tmp/x//" becomes "/tmp/x"
        // and "/" becomes "".
        while (n > 0 && buf[n - 1] == '/') {
            buf[--n] = '\0';
        }
        return buf;
    }();
    return root;
}

int TableLevel(int module, bool *eventEnabled)
{
    Table &t = Levels();
    // Filled before the range check, so the caller gets the switch even when the result is -1.
    if (eventEnabled != nullptr) {
        *eventEnabled = t.events.load(std::memory_order_relaxed);
    }
    if (module < 0 || module >= DLOG_MODULE_MAX) {
        return -1;
    }
    return t.level[module].load(std::memory_order_relaxed);
}

void ResetLevels()
{
    Table &t = Levels();
    for (auto &l : t.level) {
        l.store(kDefaultLevel);
    }
    t.events.store(true);
}

Attr CurrentAttr()
{
    // A pid of 0 stands for the calling process, asked for on each call, so a forked child reports
    // its own.
    return {g_attrType.load(), g_attrPid.load() != 0 ? g_attrPid.load() : static_cast<int>(getpid()),
            g_attrDevice.load(), g_attrMode.load()};
}

} // namespace mestivo

extern "C" int dlog_setlevel(int moduleId, int level, int enableEvent)
{
    // Module -1 means all modules. Checking everything first leaves the table untouched on a
    // refusal.
    if (level < DLOG_DEBUG || level > DLOG_NULL || moduleId < -1 || moduleId >= DLOG_MODULE_MAX) {
        return -1;
    }
    mestivo::Table &t = mestivo::Levels();
    if (moduleId == -1) {
        for (auto &l : t.level) {
            l.store(level);
        }
    } else {
        t.level[moduleId].store(level);
    }
    // The switch is global, even when only one module's level was set.
    t.events.store(enableEvent != 0);
    return 0;
}

extern "C" int dlog_getlevel(int moduleId, int *enableEvent)
{
    bool events = true;
    int level = mestivo::TableLevel(moduleId, &events);
    if (enableEvent != nullptr) {
        *enableEvent = events ? 1 : 0;
    }
    return level;
}

extern "C" int DlogSetAttr(LogAttr attr)
{
    if (attr.type != 0 && attr.type != 1) {
        return -1;
    }
    mestivo::g_attrType.store(attr.type);
    mestivo::g_attrPid.store(attr.pid);
    mestivo::g_attrDevice.store(attr.deviceId);
    mestivo::g_attrMode.store(attr.mode);
    return 0;
}
