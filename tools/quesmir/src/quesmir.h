// quesmir: host firmware upgrade tool. Internal interfaces shared by its units.
#ifndef QUESMIR_H
#define QUESMIR_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ring_log.h"

#define QSM_COMPONENT_COUNT 34
#define QSM_COMPONENT_NAME_MAX 16
#define QSM_MAX_DEVICES 64
#define QSM_VERSION_LEN 64
#define QSM_ALL_DEVICES (-1)
#define QSM_ALL_COMPONENTS (-1)
#define QSM_ALL_COMPONENTS_RESET (-9)

// Operation-log line: "<module> <LEVEL> root <time> 127.0.0.1 Firmware <text>".
#define QSM_LOG_(module, level, fmt, ...)                                                       \
    do {                                                                                        \
        char qsm_ts_[128] = {0};                                                                \
        GetTimeStamp(sizeof(qsm_ts_), qsm_ts_);                                                 \
        PrintLog("%s " level " %s %s %s Firmware " fmt, module, "root", qsm_ts_, "127.0.0.1", \
                 ##__VA_ARGS__);                                                                \
    } while (0)
#define QSM_UPGRADE_MINOR(fmt, ...) QSM_LOG_("UPGRADE", "MINOR", fmt, ##__VA_ARGS__)
#define QSM_UPGRADE_SUGGESTION(fmt, ...) QSM_LOG_("UPGRADE", "SUGGESTION", fmt, ##__VA_ARGS__)
#define QSM_INQUIRE_SUGGESTION(fmt, ...) QSM_LOG_("INQUIRE", "SUGGESTION", fmt, ##__VA_ARGS__)

// The management-library entry points, bound once at start and called only
// through this table, so that another binding can be put in place without
// touching the callers.
struct UpgradeMgmtTable {
    int (*upgrade_start)(int dev, int component, const char *path);
    int (*upgrade_get_state)(int dev, unsigned char *schedule, unsigned char *state);
    int (*get_version)(int dev, char *buf, unsigned int len, unsigned int *ret_len);
    int (*get_component_count)(int dev, unsigned int *count);
    int (*get_component_list)(int dev, int *ids, unsigned int count);
    int (*get_device_count)(int *count);
    int (*list_device)(int *ids, int count);
    int (*get_component_static_version)(int dev, int component, unsigned char *buf, unsigned int len,
                                        unsigned int *ret_len);
    int (*hot_reset_soc)(int dev);
    int (*set_user_config)(int dev, const char *name, unsigned int len, unsigned char *data);
    int (*get_user_config)(int dev, const char *name, unsigned int len, unsigned char *data);
    int (*get_device_boot_status)(int dev, unsigned int *status);
    int (*get_host_phy_mach_flag)(uint32_t dev, uint32_t *flag);
    int (*power_set_all_device)(void);
};
extern UpgradeMgmtTable g_upgradeMgmt;

struct UpgradeComponentEntry {
    int32_t id;
    char name[QSM_COMPONENT_NAME_MAX + 1];
};

// Start-up and command line.
int QuesmirMain(int argc, char **argv);
void BindUpgradeMgmtTable(void);
int InitUpgradeTables(void);
void FreeUpgradeTables(void);
// Table name of a component id, nullptr outside the table.
const char *ComponentName(int id);
// Id of a component name, or of "-1" / "-9"; -2 when unknown.
int ComponentIdOf(const char *name);
void PrintUpgradeUsage(FILE *stream);
int ParseUpgradeArgs(int argc, char **argv);
// Device list: 0 and *ids (free()d by the caller in every case), or -1.
int GetDeviceList(int *count, int **ids);
bool IsKnownDevice(int dev);
// A line on standard output (the text and a line end).
void Say(const char *text);
void SayIllegalCount(void);

// Component upgrade.
int UpgradeComponent(int dev, int component, const char *path, bool async);
int CheckDeviceComponent(int dev, int component);
// Components of a device: 0 with *count ids in ids[QSM_COMPONENT_COUNT], or 1.
int GetDeviceComponents(int dev, int *ids, unsigned int *count);
void PrintUpgradeProgress(unsigned state, int dev, unsigned schedule, bool final);
const char *UpgradeStateName(unsigned state);
bool UpgradeStateDone(unsigned state);

// Queries and settings.
int DispatchDeviceOperation(int dev, int argc, char **argv, int at);

// Readers of outside files (also driven by the fuzz targets).
// Looks for the field in a version.info stream: 0 and the value (rest of the
// line after the first "=" following the name, line end included), or -1
// after printing why.
int SearchVersionInfoField(FILE *f, const char *field, char *value, size_t cap);
// The code of a signed user-certificate file: 0 with *code / *code_len
// pointing into data, or 1 after printing why.
int GetCertPublicData(const unsigned char *data, size_t size, const unsigned char **code, uint32_t *code_len);
// SHA-256 of data: 0, or 1 after printing why.
int HashPublicData(const unsigned char *data, size_t len, unsigned char digest[32]);

// The one wait of the tool, in seconds of its build's unit.
void QuesmirWait(unsigned seconds);
// The longest one wait for an upgrade may last, in the tool's seconds, and
// whether that much has passed since a moment of QuesmirClockUs.
unsigned QuesmirUpgradeLimit(void);
unsigned long long QuesmirClockUs(void);
bool QuesmirWaitExpired(unsigned long long startUs);

#endif
