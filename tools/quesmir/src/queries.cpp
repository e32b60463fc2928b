// Operations after the device index: queries and settings of one device or
// of every device of the list.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "helvast.h"
#include "plenwick/dsmi.h"
#include "quesmir.h"
#include "varnok/host_flag.h"

namespace {

const char *const kCertItem = "ccpu_usr_cert_hash";
const unsigned kCertItemLen = 1024;
const char *const kCompatItem = "compatible_version_drv";
const char *const kVersionInfo = "/usr/local/Torvel/firmware/version.info";
const long kCertFileMax = 0x100000;

// The device list (free()d by the caller), or nullptr after the message.
int *DeviceListOr(const char *message, int *count)
{
    int *ids = nullptr;
    if (GetDeviceList(count, &ids) != 0) {
        free(ids);
        Say(message);
        return nullptr;
    }
    return ids;
}

// Runs one(dev) for every device of the list between "{" and "}". A failed
// device makes the result 1, or, with last_rules, the last device's result
// is the result.
template <typename Fn> int ForAllDevices(Fn one, bool last_rules = false)
{
    int count = 0;
    int *ids = DeviceListOr("Get device list failed.", &count);
    if (ids == nullptr) {
        return 1;
    }
    Say("{");
    int result = 0;
    for (int i = 0; i < count; i++) {
        int r = one(ids[i]);
        if (last_rules) {
            result = r;
        } else if (r != 0) {
            result = 1;
        }
    }
    Say("}");
    free(ids);
    return result;
}

int QuerySystemVersion(int dev)
{
    if (dev == QSM_ALL_DEVICES) {
        return ForAllDevices(QuerySystemVersion);
    }
    char version[QSM_VERSION_LEN] = {0};
    unsigned int len = 0;
    if (g_upgradeMgmt.get_version(dev, version, sizeof(version), &len) != 0) {
        Say("Can not get system version.");
        Say("Get system version failed.");
        return 1;
    }
    version[sizeof(version) - 1] = '\0';
    printf("Get system version(%s) succeed, deviceId(%u)\n", version, (unsigned)dev);
    printf("\t{\"device_id\":%u, \"version\":%s}\n", (unsigned)dev, version);
    return 0;
}

int ListDeviceComponents(int dev)
{
    if (dev == QSM_ALL_DEVICES) {
        return ForAllDevices(ListDeviceComponents);
    }
    int ids[QSM_COMPONENT_COUNT] = {0};
    unsigned int count = 0;
    if (GetDeviceComponents(dev, ids, &count) != 0) {
        return 1;
    }
    printf("\t{\"device_id\":%u, \"components\":", (unsigned)dev);
    bool first = true;
    for (unsigned int i = 0; i < count; i++) {
        const char *name = ComponentName(ids[i]);
        if (name != nullptr) {
            printf("%s%s", first ? "" : ",", name);
            first = false;
        }
    }
    printf("}\n");
    return 0;
}

int QueryUpgradeStatusOne(int dev)
{
    unsigned char schedule = 0;
    unsigned char state = 0;
    if (g_upgradeMgmt.upgrade_get_state(dev, &schedule, &state) != 0) {
        printf("Get upgrade state failed, deviceId(%u).\n", (unsigned)dev);
        return 1;
    }
    PrintUpgradeProgress(state, dev, schedule, false);
    return 0;
}

int QueryUpgradeStatus(int dev)
{
    if (dev != QSM_ALL_DEVICES) {
        return QueryUpgradeStatusOne(dev);
    }
    Say("{");
    int count = 0;
    int *ids = DeviceListOr("Get device list failed.", &count);
    if (ids == nullptr) {
        return 1;
    }
    int result = 0;
    for (int i = 0; i < count; i++) {
        if (QueryUpgradeStatusOne(ids[i]) != 0) {
            result = 1;
        }
    }
    free(ids);
    Say("}");
    return result;
}

int PrintComponentVersion(int dev, int component)
{
    char version[QSM_VERSION_LEN] = {0};
    unsigned int len = 0;
    int ret = (component == 20)
                  ? g_upgradeMgmt.get_version(dev, version, sizeof(version), &len)
                  : g_upgradeMgmt.get_component_static_version(dev, component, (unsigned char *)version,
                                                                sizeof(version), &len);
    if (ret != 0) {
        printf("Get component version failed for deviceId(%u), componentType(%u).\n", (unsigned)dev,
               (unsigned)component);
        return 1;
    }
    version[sizeof(version) - 1] = '\0';
    printf("Get component version(%s) succeed for deviceId(%u), componentType(%u).\n", version, (unsigned)dev,
           (unsigned)component);
    const char *name = ComponentName(component);
    if (name != nullptr) {
        printf("\t{\"device_id\":%u, \"component\":%s, \"version\":%s}\n", (unsigned)dev, name, version);
    }
    return 0;
}

int QueryComponentVersion(int dev, int component)
{
    if (dev == QSM_ALL_DEVICES) {
        return ForAllDevices([component](int d) { return QueryComponentVersion(d, component); });
    }
    if (component == QSM_ALL_COMPONENTS) {
        int ids[QSM_COMPONENT_COUNT] = {0};
        unsigned int count = 0;
        if (GetDeviceComponents(dev, ids, &count) != 0) {
            return 1;
        }
        for (unsigned int i = 0; i < count; i++) {
            if (ids[i] != 10) {
                (void)PrintComponentVersion(dev, ids[i]);
            }
        }
        return 0;
    }
    if (component == QSM_ALL_COMPONENTS_RESET) {
        printf("No corresponding component in deviceId(%u), componentType(%u).\n", (unsigned)dev,
               (unsigned)component);
        return 1;
    }
    if (CheckDeviceComponent(dev, component) != 0) {
        return 1;
    }
    return PrintComponentVersion(dev, component);
}

int HotResetAllDevices(int dev)
{
    if (dev != QSM_ALL_DEVICES) {
        printf("deviceId(%d) not support.\n", dev);
        return 1;
    }
    if (g_upgradeMgmt.hot_reset_soc(255) != 0) {
        printf("Hot reset device failed, deviceId(%d).\n", dev);
        return 1;
    }
    printf("Device[%d] hot reset success.\n", dev);
    return 0;
}

int SetHotResetFlag(int dev)
{
    if (dev != QSM_ALL_DEVICES) {
        printf("deviceId(%d) not support.\n", dev);
        return 1;
    }
    if (g_upgradeMgmt.power_set_all_device() != 0) {
        Say("Set device hot reset flag failed.");
        return 1;
    }
    QSM_INQUIRE_SUGGESTION("set hot reset flag succeed.\n");
    Say("Set device hot reset flag success.");
    return 0;
}

int QueryPhyMachFlag(int dev)
{
    if (dev == QSM_ALL_DEVICES) {
        return ForAllDevices(QueryPhyMachFlag, true);
    }
    uint32_t flag = 0;
    if (g_upgradeMgmt.get_host_phy_mach_flag((uint32_t)dev, &flag) != 0) {
        printf("Get device_id:%u host_flag failed.\n", (unsigned)dev);
        return 1;
    }
    if (flag == VARNOK_HOST_PHY_MACH) {
        unsigned int container = 0;
        if (dmanage_get_container_flag(&container) != 0) {
            printf("Get device_id:%u container flag failed.\n", (unsigned)dev);
            return 1;
        }
        if (container == 0) {
            printf("\t{\"device_id\":%u phy mach}\n", (unsigned)dev);
            return 0;
        }
    }
    printf("\t{\"device_id\":%u not a phy mach}\n", (unsigned)dev);
    return 2;
}

int QueryBootStatus(int dev)
{
    unsigned int status = 0;
    if (dev != QSM_ALL_DEVICES) {
        if (g_upgradeMgmt.get_device_boot_status(dev, &status) != 0) {
            printf("Get device_id:%u boot status failed.\n", (unsigned)dev);
            return 1;
        }
        printf("\t{\"device_id\":%u boot status:%d}\n", (unsigned)dev, (int)status);
        return 0;
    }
    int count = 0;
    int *ids = DeviceListOr("Get device list failed.", &count);
    if (ids == nullptr) {
        return 1;
    }
    Say("{");
    for (int i = 0; i < count; i++) {
        int ret = g_upgradeMgmt.get_device_boot_status(ids[i], &status);
        if (ret != 0) {
            printf("Get device_id:%d boot status failed.\n", ids[i]);
            free(ids);
            return ret;
        }
        printf("\t{\"device_id\":%d boot status:%d}\n", ids[i], (int)status);
    }
    free(ids);
    Say("}");
    return 0;
}

// The file's size with the read position kept; -1 after printing why.
long UpgradeGetFileSize(FILE *f)
{
    if (f == nullptr) {
        Say("Input para is null.");
        return -1;
    }
    long here = ftell(f);
    if (here < 0) {
        Say("Ftell failed.");
        return -1;
    }
    int ret = fseek(f, 0, SEEK_END);
    if (ret != 0) {
        printf("Fseek end failed. (errno=%d; ret=%d)\n", errno, ret);
        return -1;
    }
    long size = ftell(f);
    ret = fseek(f, here, SEEK_SET);
    if (size < 0) {
        Say("Ftell failed.");
        return -1;
    }
    if (ret != 0) {
        printf("Fseek set failed. (errno=%d; ret=%d)\n", errno, ret);
        return -1;
    }
    if (size < 1 || size > kCertFileMax) {
        printf("File size[%ld] is out of range.\n", size);
        return 0;
    }
    return size;
}

int ReadUserCertFile(const char *path, unsigned char **data, size_t *size)
{
    if (strnlen(path, PATH_MAX) >= PATH_MAX) {
        Say("Path length is invalid.");
        return 1;
    }
    char *real = (char *)calloc(PATH_MAX, 1);
    if (real == nullptr) {
        Say("Calloc for real path fail.");
        return 1;
    }
    if (realpath(path, real) == nullptr) {
        Say("Realpath fail.");
        free(real);
        return 1;
    }
    FILE *f = fopen(real, "rbe");
    if (f == nullptr) {
        printf("Fopen file[%s] failed, (errno=%d).\n", real, errno);
        free(real);
        return 1;
    }
    free(real);
    long fsize = UpgradeGetFileSize(f);
    if (fsize <= 0) {
        if (fsize == 0) {
            Say("UpgradeGetFileSize failed.");
        }
        fclose(f);
        return 1;
    }
    QSM_UPGRADE_SUGGESTION("User cert file_size=%u.\n", (unsigned)fsize);
    *data = (unsigned char *)calloc((size_t)fsize, 1);
    if (*data == nullptr) {
        Say("Calloc memory for file failed.");
        fclose(f);
        return 1;
    }
    size_t got = fread(*data, 1, (size_t)fsize, f);
    fclose(f);
    if (got != (size_t)fsize) {
        printf("Read file %s failed, want read size =0x%x, actual read size = 0x%x\n", path, (unsigned)fsize,
               (unsigned)got);
        free(*data);
        *data = nullptr;
        return 1;
    }
    *size = (size_t)fsize;
    return 0;
}

int SetOneUserCert(int dev, const unsigned char digest[32])
{
    unsigned char *item = (unsigned char *)calloc(kCertItemLen, 1);
    if (item == nullptr) {
        printf("Device[%u] alloc memory for user cert item fail.\n", (unsigned)dev);
        return 1;
    }
    int ret = memcpy_s(item, kCertItemLen, digest, 32);
    if (ret != EOK) {
        printf("Device[%u] copy user cert item fail, ret=%d.\n", (unsigned)dev, ret);
        free(item);
        return 1;
    }
    QSM_UPGRADE_MINOR("Set user cfg, device_index[%d], size=0x%x.\n", dev, 32U);
    ret = g_upgradeMgmt.set_user_config(dev, kCertItem, kCertItemLen, item);
    free(item);
    if (ret != 0) {
        printf("Device[%u] set user certificate hash fail, ret=%d\n", (unsigned)dev, ret);
        return 1;
    }
    printf("Device[%u] set user certificate info success.\n", (unsigned)dev);
    return 0;
}

int SetUserCertFromFile(int dev, const char *path)
{
    QSM_UPGRADE_MINOR("Set user cert, device_index[%d], file path is %s.\n", dev, path);
    unsigned char *data = nullptr;
    size_t size = 0;
    if (ReadUserCertFile(path, &data, &size) != 0) {
        printf("Read file and alloc memory failed, ret=%d.\n", 1);
        return 1;
    }
    const unsigned char *code = nullptr;
    uint32_t code_len = 0;
    unsigned char digest[32] = {0};
    int ret = GetCertPublicData(data, size, &code, &code_len);
    if (ret == 0) {
        ret = HashPublicData(code, code_len, digest);
    }
    free(data);
    if (ret != 0) {
        return 1;
    }
    if (dev != QSM_ALL_DEVICES) {
        return SetOneUserCert(dev, digest);
    }
    int count = 0;
    int *ids = DeviceListOr("Get device count fail.", &count);
    if (ids == nullptr) {
        return 1;
    }
    for (int i = 0; i < count; i++) {
        ret = SetOneUserCert(ids[i], digest);
        if (ret != 0) {
            Say("Set one device user cert fail.");
            break;
        }
    }
    free(ids);
    return ret;
}

int SetUserCert(int dev, int argc, char **argv, int at)
{
    if (at >= argc) {
        printf("Invalid input: null arg.");
        return 1;
    }
    if (strcmp(argv[at], "--path") != 0) {
        QSM_INQUIRE_SUGGESTION("User cert argument not valid.\n");
        Say("User cert argument not valid.");
        return 1;
    }
    if (at + 1 >= argc) {
        printf("Invalid input: null arg.");
        return 1;
    }
    if (at + 2 < argc) {
        SayIllegalCount();
        return 1;
    }
    int ret = SetUserCertFromFile(dev, argv[at + 1]);
    if (ret != 0) {
        QSM_INQUIRE_SUGGESTION("Set user certificate fail.\n");
        Say("Set user certificate info fail.");
    }
    return ret;
}

int SetCompatOne(int dev, const char *value)
{
    int ret = g_upgradeMgmt.set_user_config(dev, kCompatItem, (unsigned)strlen(value), (unsigned char *)value);
    if (ret != 0) {
        printf("Set device_id:%d driver compatible list of firmware failed\n", dev);
        QSM_UPGRADE_MINOR("device[%u] set drv_compatible_list of firmware fail, ret=%d\n\n", (unsigned)dev, ret);
        return 1;
    }
    printf("Set device_id:%d driver compatible list of firmware succeed\n", dev);
    QSM_INQUIRE_SUGGESTION("device[%u] set drv_compatible_list of firmware succeed\n\n", (unsigned)dev);
    return 0;
}

int SetCompatList(int dev)
{
    QSM_INQUIRE_SUGGESTION("get version.info of firmware succeed.\n");
    char path[RING_LOG_PATH_MAX] = {0};
    FILE *f = nullptr;
    if (TorvelRootPath(kVersionInfo, path, sizeof(path)) == 0) {
        f = fopen(path, "re");
    }
    if (f == nullptr) {
        printf("Fopen file[%s] failed.\n", kVersionInfo);
        QSM_UPGRADE_MINOR("fopen file[%s] failed.\n\n", kVersionInfo);
        return 1;
    }
    char value[1024] = {0};
    int result = 1;
    if (SearchVersionInfoField(f, kCompatItem, value, sizeof(value)) == 0) {
        if (dev != QSM_ALL_DEVICES) {
            result = SetCompatOne(dev, value);
        } else {
            int count = 0;
            int *ids = DeviceListOr("Get device list failed.", &count);
            if (ids != nullptr) {
                Say("{");
                result = 0;
                for (int i = 0; i < count; i++) {
                    if (SetCompatOne(ids[i], value) != 0) {
                        result = 1;
                    }
                }
                Say("}");
            }
            free(ids);
        }
    }
    fclose(f);
    return result;
}

int ParseComponentArgs(int dev, int argc, char **argv, int at)
{
    const char *name = argv[at];
    int component = ComponentIdOf(name);
    if (component == -2) {
        printf("No such component(%s).\n", name);
        return 1;
    }
    at++;
    if (at >= argc) {
        Say("Invalid input: null arg.");
        return 1;
    }
    bool async = false;
    if (strcmp(argv[at], "--version") == 0) {
        QSM_INQUIRE_SUGGESTION("Get component version succeed.\n");
        if (at + 1 < argc) {
            SayIllegalCount();
            return 1;
        }
        return QueryComponentVersion(dev, component);
    }
    if (strcmp(argv[at], "--async") == 0) {
        at++;
        if (at >= argc) {
            Say("Invalid input: null arg.");
            return 1;
        }
        if (strcmp(argv[at], "--path") != 0) {
            Say("Unknown argument after '--async'.");
            return 1;
        }
        async = true;
    } else if (strcmp(argv[at], "--path") != 0) {
        printf("Unknown argument. (device_id=%u)\n", (unsigned)dev);
        return 1;
    }
    at++;
    if (at >= argc) {
        Say("Invalid input: null argument.");
        return 1;
    }
    if (at + 1 < argc) {
        SayIllegalCount();
        return 1;
    }
    return UpgradeComponent(dev, component, argv[at], async);
}

struct SimpleOperation {
    const char *option;
    const char *logged;  // nullptr: nothing logged first
    bool with_device;    // the logged text names the device
    int (*run)(int dev);
};

const SimpleOperation kSimpleOperations[] = {
    {"--system_version", "get system version info succeed.", false, QuerySystemVersion},
    {"--components", "get components info succeed.", false, ListDeviceComponents},
    {"--status", "get status info succeed.", false, QueryUpgradeStatus},
    {"--hot_reset", "get status info succeed.", false, HotResetAllDevices},
    {"--phymachflag", "get host physical machine flag info succeed.", false, QueryPhyMachFlag},
    {"--boot_status", "get Device(0x%x) boot status info succeed.", true, QueryBootStatus},
    {"--hot_reset_flag", nullptr, false, SetHotResetFlag},
    {"--set_compat_list", nullptr, false, SetCompatList},
};

} // namespace

int DispatchDeviceOperation(int dev, int argc, char **argv, int at)
{
    if (at >= argc) {
        Say("Invalid input: null arg.");
        return 1;
    }
    const char *op = argv[at];
    for (const SimpleOperation &s : kSimpleOperations) {
        if (strcmp(op, s.option) != 0) {
            continue;
        }
        if (s.logged != nullptr) {
            if (s.with_device) {
                QSM_INQUIRE_SUGGESTION("get Device(0x%x) boot status info succeed.\n", (unsigned)dev);
            } else {
                QSM_INQUIRE_SUGGESTION("%s\n", s.logged);
            }
        }
        if (at + 1 < argc) {
            SayIllegalCount();
            return 1;
        }
        return s.run(dev);
    }
    if (strcmp(op, "--user_cert") == 0) {
        QSM_INQUIRE_SUGGESTION("Device(0x%x) set user certificate start.\n", (unsigned)dev);
        return SetUserCert(dev, argc, argv, at + 1);
    }
    if (strcmp(op, "--component") == 0) {
        if (at + 1 >= argc) {
            Say("Invalid input: null arg.");
            return 1;
        }
        return ParseComponentArgs(dev, argc, argv, at + 1);
    }
    printf("Unknown argument, deviceId(%u)\n", (unsigned)dev);
    return 1;
}
