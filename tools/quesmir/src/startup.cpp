// Start-up, the management-library binding, the component table, the
// command line and device selection.
#include <fcntl.h>
#include <pwd.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "helvast.h"
#include "plenwick/dsmi.h"
#include "quesmir.h"
#include "varnok/host_flag.h"

UpgradeMgmtTable g_upgradeMgmt;

namespace {

const char *const kComponentNames[QSM_COMPONENT_COUNT] = {
    "nve",     "xloader",       "m3fw",        "uefi",        "tee",            "kernel",
    "dtb",     "rootfs",        "imu",         "imp",         "aicpu",          "hboot1a",
    "hboot1b", "hboot2",        "ddr",         "lp",          "hsm",            "sil",
    "tvlink",  "RAWData",       "RO_SysDrv",   "RO_VKTApp",   "RO_ComIsolator", "RO_Cluster",
    "RO_Customized", "Sys_Base_Config", "Recovery", "tvlink2", "Logic_Bist",  "Memory_Bist",
    "atf",     "Usr_Base_Config", "RTC_CORE",  "RTC_CONFIG",
};

UpgradeComponentEntry *g_componentTable = nullptr;
int g_clockId = 100;

const char *const kUsage[] = {
    "Usage:\tquesmir [OPTIONS]",
    "\tExample:",
    "\tquesmir --viza_devices",
    "\tquesmir --device_index <dev_id> --system_version",
    "\tquesmir --device_index <dev_id> --components",
    "\tquesmir --device_index <dev_id> --status",
    "\tquesmir --device_index <dev_id> --component <type> --version",
    "\tquesmir --device_index <dev_id> --component <type> --path <firmware_path>",
    "\tquesmir --device_index <dev_id> --component <type> --async --path <firmware_path>",
    "\tquesmir --device_index <dev_id> --hot_reset",
    "\tquesmir --device_index <dev_id> --phymachflag",
    "\tquesmir --device_index <dev_id> --user_cert --path <user cert path> ",
    "\tquesmir --device_index <dev_id> --boot_status",
    "\tquesmir --device_index <dev_id> --hot_reset_flag",
    "\tquesmir --device_index <dev_id> --set_compat_list",
    "Options:",
    "  --viza_devices       list all VIZA devices.",
    "  --device_index       device index, -1 for all VIZA devices.",
    "  --system_version     query system version.",
    "  --status             query upgrade status.",
    "  --components         list all valid components.",
    "  --component          special component, -1 for all components,-9 for all components and reset password.",
    "  --version            the version of special component.",
    "  --path               firmware or user certificate path.",
    "  --async              upgrade VIZA device asynchronously.",
    "  --hot_reset          hot reset device system.",
    "  --phymachflag        query host physical machine flag.",
    "  --user_cert          ctrl cpu scenario set user certificate info.",
    "  --boot_status        get device boot status.",
    "  --hot_reset_flag     set flag before hot reset device system.",
    "  --set_compat_list    set the firmware compatibility list",
    "  --help               Help.",
};

// The kernel command line may carry "dpclk=100", which selects clock id 0.
void ReadKernelCmdlineClock(void)
{
    char path[RING_LOG_PATH_MAX] = {0};
    if (TorvelRootPath("/proc/cmdline", path, sizeof(path)) != 0) {
        return;
    }
    int fd = OpenByMode(path, O_RDONLY, 0);
    if (fd < 0) {
        printf("Open file error. (file=%s; fd=%d; clock_id=%d)\n", path, fd, g_clockId);
        return;
    }
    char buf[4096] = {0};
    ssize_t len = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (len <= 0) {
        printf("Read file error. (file=%s; length=%d; valid_range=[%d, %d]; clock_id=%d)\n", path, (int)len, 0,
               4095, g_clockId);
        return;
    }
    const char *at = strstr(buf, "dpclk=");
    if (at != nullptr && strtol(at + 6, nullptr, 10) == 100) {
        g_clockId = 0;
    }
}

int CheckUpgradeUser(void)
{
    struct passwd *pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_name == nullptr) {
        Say("Operating upgrade, but user invalid(null)");
    } else if (strcmp(pw->pw_name, "root") != 0) {
        printf("Operating upgrade, but user invalid(%s).\n", pw->pw_name);
    } else {
        return 0;
    }
    Say("Only root has the authentication to upgrade.");
    return -1;
}

int FillComponentTable(UpgradeComponentEntry *table)
{
    for (int i = 0; i < QSM_COMPONENT_COUNT; i++) {
        table[i].id = i;
        if (strcpy_s(table[i].name, sizeof(table[i].name), kComponentNames[i]) != EOK) {
            printf("Copy component string(%s) to array failed.\n", kComponentNames[i]);
            return -1;
        }
    }
    return 0;
}

int ListAllDevices(void)
{
    QSM_INQUIRE_SUGGESTION("get viza devices info succeed.\n");
    int count = 0;
    int *ids = nullptr;
    if (GetDeviceList(&count, &ids) != 0) {
        free(ids);
        if (count == 0) {
            printf("Get wrong device count(%d).\n", count);
        }
        return 1;
    }
    printf("{\"viza_devices\":");
    for (int i = 0; i < count - 1; i++) {
        printf("%d, ", ids[i]);
    }
    printf("%d }\n", ids[count - 1]);
    free(ids);
    return 0;
}

bool MatchesDeviceIndex(const char *text)
{
    regex_t re;
    if (regcomp(&re, "^(0|[1-9][0-9]*|-1)$", REG_EXTENDED | REG_NOSUB) != 0) {
        return false;
    }
    bool ok = regexec(&re, text, 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

} // namespace

void SayIllegalCount(void)
{
    Say("Illegal number of parameter!");
    PrintUpgradeUsage(stdout);
}

void BindUpgradeMgmtTable(void)
{
    g_upgradeMgmt.upgrade_start = dsmi_upgrade_start;
    g_upgradeMgmt.upgrade_get_state = dsmi_upgrade_get_state;
    g_upgradeMgmt.get_version = dsmi_get_version;
    g_upgradeMgmt.get_component_count = dsmi_get_component_count;
    g_upgradeMgmt.get_component_list = dsmi_get_component_list;
    g_upgradeMgmt.get_device_count = dsmi_get_device_count;
    g_upgradeMgmt.list_device = dsmi_list_device;
    g_upgradeMgmt.get_component_static_version = dsmi_upgrade_get_component_static_version;
    g_upgradeMgmt.hot_reset_soc = dsmi_hot_reset_soc;
    g_upgradeMgmt.set_user_config = dsmi_set_user_config;
    g_upgradeMgmt.get_user_config = dsmi_get_user_config;
    g_upgradeMgmt.get_device_boot_status = dsmi_get_device_boot_status;
    g_upgradeMgmt.get_host_phy_mach_flag = drvGetHostPhyMachFlag;
    g_upgradeMgmt.power_set_all_device = dms_power_set_all_device;
}

int InitUpgradeTables(void)
{
    BindUpgradeMgmtTable();
    g_componentTable = (UpgradeComponentEntry *)calloc(QSM_COMPONENT_COUNT, sizeof(UpgradeComponentEntry));
    if (g_componentTable == nullptr) {
        Say("Allocate space for comptr failed.");
        return -1;
    }
    (void)FillComponentTable(g_componentTable);
    QSM_UPGRADE_MINOR("Firmware Upgrade init succeed\n");
    return 0;
}

void FreeUpgradeTables(void)
{
    free(g_componentTable);
    g_componentTable = nullptr;
}

const char *ComponentName(int id)
{
    if (g_componentTable == nullptr || id < 0 || id >= QSM_COMPONENT_COUNT || g_componentTable[id].name[0] == '\0') {
        return nullptr;
    }
    return g_componentTable[id].name;
}

int ComponentIdOf(const char *name)
{
    if (strcmp(name, "-1") == 0) {
        return QSM_ALL_COMPONENTS;
    }
    if (strcmp(name, "-9") == 0) {
        return QSM_ALL_COMPONENTS_RESET;
    }
    for (int i = 0; i < QSM_COMPONENT_COUNT; i++) {
        const char *n = ComponentName(i);
        if (n != nullptr && strcmp(n, name) == 0) {
            return i;
        }
    }
    return -2;
}

void PrintUpgradeUsage(FILE *stream)
{
    if (stream == nullptr) {
        fprintf(stderr, "stream is null.\n");
        return;
    }
    for (const char *line : kUsage) {
        fprintf(stream, "%s\n", line);
    }
    QSM_INQUIRE_SUGGESTION("get help info succeed.\n");
}

int GetDeviceList(int *count, int **ids)
{
    *ids = nullptr;
    if (g_upgradeMgmt.get_device_count(count) != 0) {
        Say("Get device count failed.");
        *count = 0;
        return -1;
    }
    if (*count < 1) {
        printf("Get wrong device count(%d).\n", *count);
        return -1;
    }
    if (*count > QSM_MAX_DEVICES) {
        printf("Get wrong devices, count(%d).\n", *count);
        *count = 0;
        return -1;
    }
    *ids = (int *)malloc((size_t)*count * sizeof(int));
    if (*ids == nullptr) {
        Say("Allocate memory for devlist failed.");
        return -1;
    }
    if (memset_s(*ids, (size_t)*count * sizeof(int), 0, (size_t)*count * sizeof(int)) != EOK) {
        Say("Clear memory for devlist failed.");
        return -1;
    }
    if (g_upgradeMgmt.list_device(*ids, *count) != 0) {
        Say("Get deviceId list failed.");
        return -1;
    }
    return 0;
}

bool IsKnownDevice(int dev)
{
    if (dev == QSM_ALL_DEVICES) {
        return true;
    }
    int count = 0;
    int *ids = nullptr;
    if (GetDeviceList(&count, &ids) != 0) {
        free(ids);
        Say("Get deviceId list failed.");
        return false;
    }
    bool found = false;
    for (int i = 0; i < count && !found; i++) {
        found = ids[i] == dev;
    }
    free(ids);
    if (!found) {
        printf("DeviceId(%u) is out of range.\n", (unsigned)dev);
    }
    return found;
}

int ParseUpgradeArgs(int argc, char **argv)
{
    if (argc < 2) {
        printf("Lack parameters, argc(%d).\n", argc);
        return 1;
    }
    const char *first = argv[1];
    if (strcmp(first, "--help") == 0) {
        if (argc == 2) {
            PrintUpgradeUsage(stdout);
            return 0;
        }
        SayIllegalCount();
        return 1;
    }
    if (strcmp(first, "--viza_devices") == 0) {
        if (argc == 2) {
            return ListAllDevices();
        }
        SayIllegalCount();
        return 1;
    }
    if (strcmp(first, "--device_index") == 0) {
        if (argc < 3) {
            Say("Invalid input: null arg");
            return 1;
        }
        const char *text = argv[2];
        if (!MatchesDeviceIndex(text)) {
            Say("Invalid deviceId.");
            return 1;
        }
        if (strlen(text) > 8) {
            Say("input device string should be less than 8 digits.");
            return 1;
        }
        int dev = (int)(uint32_t)strtoul(text, nullptr, 10);
        if (!IsKnownDevice(dev)) {
            return 1;
        }
        return DispatchDeviceOperation(dev, argc, argv, 3);
    }
    Say("Unknown argument.");
    return 1;
}

int QuesmirMain(int argc, char **argv)
{
    // Progress lines are read by people and scripts while the upgrade runs.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    RingLogSetVariant(&g_ring_log_quesmir);
    (void)MkdirLogPath();
    ReadKernelCmdlineClock();
    if (CheckUpgradeUser() != 0) {
        return -1;
    }
    if (InitUpgradeTables() != 0) {
        return -1;
    }
    int result = ParseUpgradeArgs(argc, argv);
    FreeUpgradeTables();
    return result;
}
