// Firmware component upgrade: start, progress polling, retries, one device or
// all devices.
#include <stdlib.h>
#include <string.h>

#include "quesmir.h"

namespace {

enum : unsigned {
    kStateIdle = 0,
    kStateUpgrading = 1,
    kStateNotSupport = 2,
    kStateFailed = 3,
    kStateCrankback = 4,
    kStateWaitRestart = 5,
    kStateWaitSync = 6,
    kStateSynchronizing = 7,
};

// WaitUpgradeDone results.
enum { kWaitDone = 0, kWaitFailed = 1, kWaitNotSupported = 2, kWaitCrankback = 3, kWaitTimeout = 4 };

const int kVmNotSupported = -18;
const int kDeviceBusy = -19;

struct DeviceUpgradeRecord {
    uint32_t dev;
    uint8_t done;
    uint8_t schedule;
    uint8_t state;
    uint8_t started;
};
static_assert(sizeof(DeviceUpgradeRecord) == 8, "one record per device is 8 bytes");

int StartUpgrade(int dev, int component, const char *path, int r)
{
    if (path == nullptr) {
        return 1;
    }
    int ret = g_upgradeMgmt.upgrade_start(dev, component, path);
    if (ret == kVmNotSupported) {
        QSM_UPGRADE_MINOR("Upgrade firmware failed, VM not support for deviceId(%u), componentType(%u),"
                          "                   file(%s), result(%d)\n",
                          (unsigned)dev, (unsigned)component, path, ret);
        return 2;
    }
    if (ret == 0) {
        QSM_UPGRADE_MINOR("Upgrade firmware succeed, deviceId(%u), componentType(%u), file(%s)\n", (unsigned)dev,
                          (unsigned)component, path);
        return 0;
    }
    if (r == 1) {
        QSM_UPGRADE_MINOR("Upgrade firmware failed, deviceId(%u), componentType(%u), file(%s), result(%d)\n",
                          (unsigned)dev, (unsigned)component, path, ret);
    } else if (ret == kDeviceBusy) {
        QuesmirWait(10);
    }
    return 1;
}

// A device still upgrading at the end of the wait: it counts as failed and
// is not started again, since a new start over an upgrade that still runs
// is unsafe.
void ReportUpgradeTimeout(unsigned dev, unsigned schedule, int r)
{
    printf("{\"device_id\": %u, \"schedule\": %u%%, \"status\": %s, time %u}\n", dev, schedule, "timeout",
           (unsigned)(3 - r));
    QSM_UPGRADE_MINOR("Upgrade wait timeout, deviceId(%u), schedule(%u%%), limit(%u s)\n", dev, schedule,
                      QuesmirUpgradeLimit());
}

int WaitUpgradeDone(int dev, int r)
{
    unsigned long long start = QuesmirClockUs();
    for (;;) {
        unsigned char schedule = 0;
        unsigned char state = 0;
        if (g_upgradeMgmt.upgrade_get_state(dev, &schedule, &state) != 0) {
            return kWaitFailed;
        }
        switch (state) {
        case kStateUpgrading:
        case kStateSynchronizing:
            if (QuesmirWaitExpired(start)) {
                ReportUpgradeTimeout((unsigned)dev, schedule, r);
                return kWaitTimeout;
            }
            PrintUpgradeProgress(state, dev, schedule, true);
            QuesmirWait(5);
            continue;
        case kStateFailed:
            printf("{\"device_id\": %u, \"schedule\": %u%%, \"status\": %s, time %u}\n", (unsigned)dev,
                   (unsigned)schedule, UpgradeStateName(state), (unsigned)(3 - r));
            return kWaitFailed;
        case kStateCrankback:
            printf("{\"device_id\": %u, \"schedule\": %u%%, \"status\": %s}\n", (unsigned)dev, (unsigned)schedule,
                   UpgradeStateName(state));
            return kWaitCrankback;
        case kStateNotSupport:
            // The device ends the wait but upgraded nothing.
            PrintUpgradeProgress(state, dev, schedule, true);
            return kWaitNotSupported;
        case kStateIdle:
        case kStateWaitRestart:
        case kStateWaitSync:
            PrintUpgradeProgress(state, dev, schedule, true);
            return kWaitDone;
        default:
            return kWaitFailed;
        }
    }
}

int UpgradeOneDeviceAsync(int dev, int component, const char *path)
{
    if (CheckDeviceComponent(dev, component) != 0) {
        return 1;
    }
    int ret = StartUpgrade(dev, component, path, 1);
    if (ret == 2) {
        return 2;
    }
    if (ret != 0) {
        printf("\t{\"device\": %u, \"failed\"}\n", (unsigned)dev);
        return 1;
    }
    printf("\t{\"device\": %u, \"succeed\"}\n", (unsigned)dev);
    QSM_UPGRADE_MINOR("Async upgrade succeed, deviceId(%d), componentType(%u).\n", dev, (unsigned)component);
    return 0;
}

int UpgradeOneDevice(int dev, int component, const char *path, bool async)
{
    if (async) {
        return UpgradeOneDeviceAsync(dev, component, path);
    }
    if (CheckDeviceComponent(dev, component) != 0) {
        return 1;
    }
    for (int r = 2; r >= 0; r--) {
        int ret = StartUpgrade(dev, component, path, r);
        if (ret == 2) {
            return 2;
        }
        if (ret != 0) {
            continue;
        }
        int wait = WaitUpgradeDone(dev, r);
        if (wait == kWaitDone) {
            return 0;
        }
        if (wait == kWaitNotSupported) {
            return 1;
        }
        if (wait == kWaitCrankback || wait == kWaitTimeout) {
            break;
        }
    }
    printf("\t{\"device\": %u, \"failed\"}\n", (unsigned)dev);
    QSM_UPGRADE_MINOR("Upgrade failed, deviceId(%u), componentType(%u)\n", (unsigned)dev, (unsigned)component);
    return 1;
}

bool NeedsStart(unsigned state) { return state == kStateFailed || state == kStateCrankback || state >= 8; }

// timedOut[i]: device i was given up at the end of a wait; it stays failed.
void PollStartedDevices(DeviceUpgradeRecord *recs, uint8_t *timedOut, int count, int r, int *cycle)
{
    unsigned long long start = QuesmirClockUs();
    unsigned n = 0;
    for (;;) {
        for (int i = 0; i < count; i++) {
            DeviceUpgradeRecord &rec = recs[i];
            if (!rec.started) {
                rec.done = 1;
                QuesmirWait(1);
                n++;
                continue;
            }
            bool queried = false;
            if (!rec.done) {
                unsigned char schedule = 0;
                unsigned char state = 0;
                *cycle = g_upgradeMgmt.upgrade_get_state((int)rec.dev, &schedule, &state);
                if (*cycle == 0) {
                    rec.schedule = schedule;
                    rec.state = state;
                }
                queried = true;
            }
            if (*cycle == 0 && rec.state == kStateUpgrading) {
                rec.done = 0;
                if (n % 5 == 0) {
                    printf("{\"device_id\": %u, \"schedule\": %u%%, \"status\": %s}\n", rec.dev,
                           (unsigned)rec.schedule, UpgradeStateName(rec.state));
                }
            } else {
                rec.done = 1;
            }
            if (queried && rec.state == kStateFailed && WaitUpgradeDone((int)rec.dev, r) == kWaitTimeout) {
                timedOut[i] = 1;
            }
        }
        QuesmirWait(1);
        n++;
        bool all_done = true;
        for (int i = 0; i < count; i++) {
            all_done = all_done && recs[i].done;
        }
        if (all_done) {
            return;
        }
        if (QuesmirWaitExpired(start)) {
            for (int i = 0; i < count; i++) {
                if (!recs[i].done) {
                    ReportUpgradeTimeout(recs[i].dev, recs[i].schedule, r);
                    timedOut[i] = 1;
                    recs[i].done = 1;
                }
            }
            return;
        }
    }
}

int RunUpgradeCycles(DeviceUpgradeRecord *recs, uint8_t *timedOut, int count, int component, const char *path)
{
    int cycle = 1;
    for (int r = 2; r >= 0; r--) {
        for (int i = 0; i < count; i++) {
            DeviceUpgradeRecord &rec = recs[i];
            rec.started = 0;
            if (timedOut[i] || !NeedsStart(rec.state)) {
                continue;
            }
            if (CheckDeviceComponent((int)rec.dev, component) != 0) {
                return 1;
            }
            cycle = StartUpgrade((int)rec.dev, component, path, r);
            if (cycle == 2) {
                return 2;
            }
            if (cycle == 0) {
                rec.started = 1;
                rec.done = 0;
            }
        }
        PollStartedDevices(recs, timedOut, count, r, &cycle);
    }
    return cycle;
}

int UpgradeAllDevicesSync(const int *ids, int count, int component, const char *path)
{
    if (count < 1 || count > 0x1FFFFFFF) {
        printf("Invalid input: wrong count(%d).\n", count);
        QSM_UPGRADE_MINOR("Invalid input: wrong count(%d).\n\n", count);
        return 1;
    }
    DeviceUpgradeRecord *recs = (DeviceUpgradeRecord *)calloc((size_t)count, sizeof(DeviceUpgradeRecord));
    uint8_t *timedOut = (uint8_t *)calloc((size_t)count, 1);
    if (recs == nullptr || timedOut == nullptr) {
        free(recs);
        free(timedOut);
        Say("Allocate space failed.");
        QSM_UPGRADE_MINOR("Allocate space failed.\n\n");
        return 1;
    }
    for (int i = 0; i < count; i++) {
        recs[i].dev = (uint32_t)ids[i];
        recs[i].state = kStateFailed;
    }
    int r = RunUpgradeCycles(recs, timedOut, count, component, path);
    int result = 1;
    if (r == 2) {
        QSM_UPGRADE_MINOR("Repeat upgrade failed, vm not supported, type(%u), file(%s)\n", (unsigned)component, path);
        result = 2;
    } else if (r == 0) {
        bool all_ok = true;
        for (int i = 0; i < count; i++) {
            if (timedOut[i]) {
                printf("\t{\"device\": %u, \"failed\"}\n", recs[i].dev);
                all_ok = false;
                continue;
            }
            PrintUpgradeProgress(recs[i].state, (int)recs[i].dev, recs[i].schedule, true);
            all_ok = all_ok && UpgradeStateDone(recs[i].state);
        }
        if (all_ok) {
            QSM_UPGRADE_MINOR("Sync upgrade succeed, type(%u), file(%s)\n", (unsigned)component, path);
            QSM_UPGRADE_MINOR("SyncUpgrade end.\n\n");
            result = 0;
        } else {
            QSM_UPGRADE_MINOR("Sync upgrade failed, type(%u), file(%s)\n", (unsigned)component, path);
        }
    } else {
        for (int i = 0; i < count; i++) {
            const char *word = !timedOut[i] && UpgradeStateDone(recs[i].state) ? "succeed" : "failed";
            printf("\t{\"device\": %u, \"%s\"}\n", recs[i].dev, word);
            QSM_UPGRADE_MINOR("Repeat upgrade %s, deviceId(%d)\n", word, (int)recs[i].dev);
        }
    }
    free(recs);
    free(timedOut);
    return result;
}

int UpgradeAllDevices(int component, const char *path, bool async)
{
    int count = 0;
    int *ids = nullptr;
    if (GetDeviceList(&count, &ids) != 0) {
        free(ids);
        return 1;
    }
    int result = 0;
    if (async) {
        for (int i = 0; i < count && result == 0; i++) {
            result = UpgradeOneDeviceAsync(ids[i], component, path);
        }
    } else {
        QSM_UPGRADE_MINOR("SyncUpgrade start.\n\n");
        result = UpgradeAllDevicesSync(ids, count, component, path);
    }
    free(ids);
    return result;
}

} // namespace

const char *UpgradeStateName(unsigned state)
{
    static const char *const names[] = {"idle",   "upgrading",        "not support",  "failed",
                                        "failed,crankback_intercept", "waitting_restart", "waitting_sync",
                                        "synchronizing"};
    return (state < sizeof(names) / sizeof(names[0])) ? names[state] : "wrong status";
}

bool UpgradeStateDone(unsigned state)
{
    return state == kStateIdle || state == kStateWaitRestart || state == kStateWaitSync;
}

void PrintUpgradeProgress(unsigned state, int dev, unsigned schedule, bool final)
{
    if (final && UpgradeStateDone(state)) {
        printf("\t{\"device\": %u, \"succeed\"}\n", (unsigned)dev);
        QSM_UPGRADE_MINOR("Upgrade succeed, DeviceId(%u), status(%s).\n", (unsigned)dev, UpgradeStateName(state));
    } else if (state == kStateUpgrading) {
        printf("\t{\"device\": %u, \"upgrading\", \"schedule\": %u%%}\n", (unsigned)dev, schedule);
        QSM_UPGRADE_MINOR("Upgrading, DeviceId(%u), status(%s), schedule(%u%%).\n", (unsigned)dev,
                          UpgradeStateName(state), schedule);
    } else {
        printf("\t{\"device\": %u, \"%s\"}\n", (unsigned)dev, UpgradeStateName(state));
    }
}

int GetDeviceComponents(int dev, int *ids, unsigned int *count)
{
    if (g_upgradeMgmt.get_component_count(dev, count) != 0) {
        printf("Get component count failed, deviceId(%u).\n", (unsigned)dev);
    } else if (*count < 1 || *count > QSM_COMPONENT_COUNT) {
        printf("componentNum(%u) invalid, deviceId(%u).\n", *count, (unsigned)dev);
    } else if (g_upgradeMgmt.get_component_list(dev, ids, *count) != 0) {
        printf("Get component table failed, deviceId(%u).\n", (unsigned)dev);
    } else {
        return 0;
    }
    Say("Get components failed.");
    return 1;
}

int CheckDeviceComponent(int dev, int component)
{
    if (component == QSM_ALL_COMPONENTS || component == QSM_ALL_COMPONENTS_RESET) {
        return 0;
    }
    int ids[QSM_COMPONENT_COUNT] = {0};
    unsigned int count = 0;
    if (GetDeviceComponents(dev, ids, &count) != 0) {
        return 1;
    }
    for (unsigned int i = 0; i < count; i++) {
        if (ids[i] == component) {
            return 0;
        }
    }
    printf("No corresponding component in deviceId(%u), componentType(%u).\n", (unsigned)dev, (unsigned)component);
    return 1;
}

int UpgradeComponent(int dev, int component, const char *path, bool async)
{
    if (dev == QSM_ALL_DEVICES) {
        return UpgradeAllDevices(component, path, async);
    }
    return UpgradeOneDevice(dev, component, path, async);
}
