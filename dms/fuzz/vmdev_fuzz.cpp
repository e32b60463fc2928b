// Fuzzes the virtual-device records host tools hand to the device manager
// and the sub-device events of the unified-device module, over two model
// devices brought to ready. An input is a run of operations, each a kind
// byte and the bytes of its record:
//   0 create (224 bytes), 1 destroy (8), 2 query (1056), 3 the resource
//   record of a virtual device (280), 4 a sub-device for the host or a
//   virtual machine created or removed (ids from 8 bytes).
// Each input ends with every virtual device and sub-device it made gone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <sim/pci.h>

#include <fcntl.h>
#include <linux/module.h>

#include <hw/accel.h>
#include <hw/pci.h>

#include "fuzz_devices.h"

#include "devdrv_manager.h"
#include "devdrv_manager_query.h"
#include "device_probe.h"
#include "plimsor.h"
#include "yorbane.h"

namespace {

const char *const kModules[] = {"tamsolt", "brackwen", "grottel", "wexlan", "yorbane",          "lindrove",
                                "ravelund", "polvarik", "plimsor", "skelvin", "crellin", "corvesh", "gornesh_devprobe"};
constexpr int kDevs = 2;
constexpr size_t kRecMax = 1056;
alignas(4096) uint8_t g_rec[4096];
bool g_ready;
struct file *g_node;
hw_accel *g_acc[kDevs];
bool g_mia[UDA_MAX_UDEVID];

bool setup()
{
    if (!fuzz_devices::begin("vmdev_fuzz") || !fuzz_devices::make_accels(g_acc, kDevs) ||
        !fuzz_devices::load_modules("vmdev_fuzz", kModules))
        return false;
    for (int i = 0; i < kDevs; i++) {
        uint32_t cores = 32;
        hw_accel_ready_set(g_acc[i], 0x70, &cores, 4);
    }
    if (!fuzz_devices::plug_in(g_acc, kDevs))
        return false;
    g_node = sim_open("/dev/pellary_manager", O_RDWR);
    if (!g_node)
        return false;
    sim_user_map(g_rec, sizeof(g_rec));
    // The devices are ready when a virtual device can be made and removed.
    memset(g_rec, 0, 224);
    uint32_t any = 0xFFFFFFFFu;
    memcpy(g_rec + 4, &any, 4);
    g_rec[8] = 1;
    if (sim_ioctl(g_node, DEVDRV_MANAGER_CMD(158), (unsigned long)g_rec) != 0)
        return false;
    uint32_t id;
    memcpy(&id, g_rec + 4, 4);
    memset(g_rec, 0, 8);
    memcpy(g_rec + 4, &id, 4);
    return sim_ioctl(g_node, DEVDRV_MANAGER_CMD(159), (unsigned long)g_rec) == 0;
}

void ioctl_rec(unsigned nr, const uint8_t *p, size_t n, size_t len)
{
    memset(g_rec, 0, len);
    memcpy(g_rec, p, n < len ? n : len);
    sim_ioctl(g_node, DEVDRV_MANAGER_CMD(nr), (unsigned long)g_rec);
}

void sub_device(const uint8_t *p, size_t n)
{
    uint8_t b[8] = {};
    memcpy(b, p, n < sizeof(b) ? n : sizeof(b));
    u32 udevid = UDA_VDEV_BASE + b[0] % (UDA_MAX_UDEVID - UDA_VDEV_BASE);
    if (g_mia[udevid]) {
        SIM_KSYM(yorbane_mia_remove)(udevid);
        g_mia[udevid] = false;
        return;
    }
    u64 bitmap;
    memcpy(&bitmap, b, sizeof(bitmap));
    SIM_KSYM(soc_resmng_dev_set_mia_res)(udevid, SOC_RES_AICORE, bitmap >> 8, SOC_RES_BITMAP_LEN);
    // Physical ids and sub-device indexes past what the host has, too.
    g_mia[udevid] = SIM_KSYM(yorbane_mia_create)(udevid, b[1] % 70, b[2] % 20, b[3] & 1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_ready = setup();
    if (!g_ready) {
        fprintf(stderr, "vmdev_fuzz: the devices did not come up\n");
        abort();
    }
    atexit([] { std::thread([] { sim_reset(); }).join(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        return 0;
    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t kind = data[at] % 5;
        size_t n = data[at + 1] * 8u;
        at += 2;
        if (n > size - at)
            n = size - at;
        const uint8_t *p = data + at;
        at += n;
        switch (kind) {
        case 0:
            ioctl_rec(158, p, n, 224);
            break;
        case 1:
            ioctl_rec(159, p, n, 8);
            break;
        case 2:
            ioctl_rec(160, p, n, kRecMax);
            break;
        case 3: {
            ioctl_rec(0xAF, p, n, sizeof(devdrv_resource_info));
            // Owner type 1 selects the virtual devices.
            reinterpret_cast<devdrv_resource_info *>(g_rec)->owner_type = DEVDRV_RESOURCE_OWNER_VDEV;
            sim_ioctl(g_node, DEVDRV_MANAGER_CMD(0xAF), (unsigned long)g_rec);
            break;
        }
        case 4:
            sub_device(p, n);
            break;
        }
    }
    for (u32 udevid = 0; udevid < UDA_MAX_UDEVID; udevid++)
        if (g_mia[udevid]) {
            SIM_KSYM(yorbane_mia_remove)(udevid);
            g_mia[udevid] = false;
        }
    for (u32 d = 0; d < kDevs; d++) {
        uint8_t req[8] = {};
        uint32_t all = 0xFFFF;
        memcpy(req, &d, 4);
        memcpy(req + 4, &all, 4);
        memcpy(g_rec, req, sizeof(req));
        sim_ioctl(g_node, DEVDRV_MANAGER_CMD(159), (unsigned long)g_rec);
    }
    return 0;
}
