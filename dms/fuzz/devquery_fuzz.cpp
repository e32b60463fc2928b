// Fuzzes the records host tools hand to the device queries, over two model
// devices brought to ready:
//   mode 0  an ioctl record as it stands (device information, resources,
//           dump requests, BAR reads, IPC notify, share, group heads, pid
//           queries, peer-to-peer, virtual-device information)
//   mode 1  the same with the record's buffer addresses pointed at mapped
//           user memory, so the requests reach the devices
//   mode 2  the product, black-box and kernel-log feature inputs
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <sim/pci.h>

#include <fcntl.h>
#include <linux/ktime.h>
#include <linux/module.h>

#include <devdrv_interface.h>
#include <devdrv_pci_ids.h>
#include <grottel.h>
#include <hw/accel.h>
#include <hw/pci.h>

#include "fuzz_devices.h"

#include "devdrv_manager.h"
#include "devdrv_manager_query.h"
#include "device_probe.h"
#include "yorbane.h"

namespace {

const char *const kModules[] = {
    "tamsolt",  "brackwen", "grottel",      "wexlan",  "yorbane",
    "lindrove", "ravelund", "polvarik",     "plimsor", "skelvin",
    "crellin",  "corvesh",  "sarnvik_host", "delmire", "gornesh_devprobe"};
constexpr int kDevs = 2;

// The slots of the device queries (pre-reset and rescan left out: they
// take a device off the link).
const uint8_t kSlots[] = {1,   3,   7,   17,  18,  20,  21,  34,  39,  48,  50,  52,  59,  65,  66,  67,  68,
                          95,  99,  108, 109, 110, 111, 113, 133, 139, 143, 150, 151, 153, 154, 163, 175, 182,
                          185, 188, 190, 191, 197, 198, 199, 204, 205};
// Where a slot's record holds user buffer addresses.
struct ptr_field {
    uint8_t slot;
    uint16_t off;
};
const ptr_field kPtrs[] = {{34, 16}, {39, 16}, {198, 16}, {139, 8}, {139, 24}};

constexpr size_t kRecMax = 1024;
constexpr size_t kScratch = 1 << 20;
alignas(4096) uint8_t g_rec[kRecMax];
alignas(4096) uint8_t g_scratch[kScratch];
alignas(4096) uint8_t g_feature_buf[0x1400000];
bool g_ready;
struct file *g_node;
hw_accel *g_acc[kDevs];


int ipc_user(struct devdrv_manager_context *, void __user *, void *) { return 0; }
int ipc_kernel(struct devdrv_manager_context *, void *) { return 0; }
int set_info(u32, void *, u32) { return 0; }
int get_info(u32, void *, u32 *len)
{
    *len = 8;
    return 0;
}
int pids(u32, u32, u32, u32 *list, u32 cnt)
{
    for (u32 i = 0; i < cnt && i < 80; i++)
        list[i] = 1 + i;
    return 80;
}

bool setup()
{
    if (!fuzz_devices::begin("devquery_fuzz") || !fuzz_devices::make_accels(g_acc, kDevs) ||
        !fuzz_devices::load_modules("devquery_fuzz", kModules))
        return false;
    if (!fuzz_devices::plug_in(g_acc, kDevs))
        return false;
    // Log areas for the dumps to reach.
    for (int i = 0; i < kDevs; i++) {
        uint8_t p[20] = {};
        uint32_t size = 0x10000;
        uint64_t addr = 0x100000000ULL + 0xd0000;
        memcpy(p + 4, &size, 4);
        memcpy(p + 8, &addr, 8);
        hw_accel_send(g_acc[i], 28, p, sizeof(p));
        hw_accel_send(g_acc[i], 29, p, sizeof(p));
    }
    sim_run_pending();
    struct devdrv_host_drv_ops *ops = SIM_KSYM(devdrv_manager_get_drv_ops)();
    ops->ipc_notify_create = ipc_user;
    ops->ipc_notify_open = ipc_user;
    ops->ipc_notify_close = ipc_kernel;
    ops->ipc_notify_destroy = ipc_kernel;
    ops->ipc_notify_set_pid = ipc_kernel;
    ops->ipc_notify_record = ipc_kernel;
    SIM_KSYM(dms_register_set_dev_info_handler)(0, set_info);
    SIM_KSYM(dms_register_get_svm_dev_info_handler)(0, get_info);
    SIM_KSYM(devdrv_manager_get_process_pids_register)(pids);
    g_node = sim_open("/dev/pellary_manager", O_RDWR);
    if (!g_node)
        return false;
    sim_user_map(g_rec, sizeof(g_rec));
    sim_user_map(g_scratch, sizeof(g_scratch));
    sim_user_map(g_feature_buf, sizeof(g_feature_buf));
    return true;
}

void feature(uint8_t which, const uint8_t *p, size_t n)
{
    static uint8_t in[64], out[64];
    memset(in, 0, sizeof(in));
    memcpy(in, p, n < sizeof(in) ? n : sizeof(in));
    u32 in_len = n < sizeof(in) ? (u32)n : (u32)sizeof(in);
    u32 out_len = which & 0x10 ? 64 : 4;
    switch (which % 4) {
    case 0:
        SIM_KSYM(dms_feature_request)(0x49, 0, nullptr, in, in_len, out, out_len);
        break;
    case 1:
        SIM_KSYM(dms_feature_request)(0x49, 1, nullptr, in, in_len, out, out_len);
        break;
    case 2: {
        // The dump request's address points at the record buffer.
        uint64_t a = (uint64_t)(uintptr_t)g_rec;
        if (which & 0x20)
            memcpy(in, &a, 8);
        memcpy(g_rec, p, n < kRecMax ? n : kRecMax);
        if (which & 0x40) {
            uint64_t b = (uint64_t)(uintptr_t)g_scratch;
            memcpy(g_rec + 16, &b, 8);
        }
        SIM_KSYM(dms_feature_request)(0x4F, 1, nullptr, in, in_len, out, out_len);
        break;
    }
    case 3: {
        uint64_t a = (uint64_t)(uintptr_t)g_feature_buf;
        if (which & 0x20)
            memcpy(in, &a, 8);
        SIM_KSYM(dms_feature_request)(0x53, 0, nullptr, in, in_len, out, out_len);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_ready = setup();
    atexit([] { std::thread([] { sim_reset(); }).join(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready || size < 4)
        return 0;
    uint8_t mode = data[0] % 3;
    const uint8_t *p = data + 4;
    size_t n = size - 4;
    if (mode == 2) {
        feature(data[1], p, n);
        sim_run_pending();
        return 0;
    }
    uint8_t slot = kSlots[data[1] % sizeof(kSlots)];
    // The command's upper bits are the caller's: any of them.
    unsigned cmd = DEVDRV_MANAGER_CMD(slot) | ((unsigned)(data[2] & 0x3) << 30) | ((unsigned)data[3] << 16);
    if (!(data[2] & 0x4))
        cmd = DEVDRV_MANAGER_CMD(slot);
    memset(g_rec, 0, kRecMax);
    memcpy(g_rec, p, n < kRecMax ? n : kRecMax);
    if (mode == 1) {
        uint64_t a = (uint64_t)(uintptr_t)g_scratch;
        for (const auto &f : kPtrs)
            if (f.slot == slot)
                memcpy(g_rec + f.off, &a, 8);
        // A group head's parameter block lies in the scratch memory too.
        if (slot == 139)
            memcpy(g_scratch, p, n < 16 ? n : 16);
    }
    sim_ioctl(g_node, cmd, (unsigned long)g_rec);
    sim_run_pending();
    return 0;
}
