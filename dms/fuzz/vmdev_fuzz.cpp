// Fuzzes the virtual-device records host tools hand to the device manager
// and the sub-device events of the unified-device module, over two model
// devices brought to ready. An input is a run of operations, each a kind
// byte and the bytes of its record:
//   0 create (224 bytes), 1 destroy (8), 2 query (1056), 3 the resource
//   record of a virtual device (280), 4 a sub-device for the host or a
//   virtual machine created or removed (ids from 8 bytes), 5 a guest's
//   request to the host on one of the VFs.
// Each input ends with every virtual device and sub-device it made gone.
//
// Each model device offers two VFs, bound by the VF owner, whose message
// devices carry the requests of the virtual machines' guests to the
// virtual-machine unit. A guest request is a selector byte (bit 0 the
// device, bit 1 the VF, bit 2 the common rather than the VPC group, bit 3
// a record of its own length), then either the record's command or
// control type and its argument area, or the input and output lengths
// (u16 each, up to one past the largest) and the request's bytes.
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
#include <hw/accel_vf.h>
#include <hw/pci.h>
#include <linux/delay.h>
#include <linux/pci.h>
#include <linux/pci_regs.h>

#include "fuzz_devices.h"

#include "devdrv_manager.h"
#include "devdrv_manager_query.h"
#include "device_probe.h"
#include "plimsor.h"
#include "yorbane.h"
#include "../../sim/crellin/crellin.h"
#include "../delmire/vmng_msg.h"

namespace {

const char *const kModules[] = {"tamsolt", "brackwen", "grottel", "wexlan", "yorbane",          "lindrove",
                                "ravelund", "polvarik", "plimsor", "skelvin", "crellin", "corvesh", "sarnvik_host", "delmire",
                                "gornesh_devprobe"};
constexpr int kDevs = 2;
constexpr unsigned kVfs = 2;
constexpr u32 kVpcChanType = 7;  // VPC type 5: the forwarded ioctls
constexpr u32 kCommonChanType = 1;
constexpr u32 kCommonType = 5;
hw_accel_vf *g_guest[kDevs][kVfs];
uint8_t g_req[ACCEL_VF_MAX_LEN];
constexpr size_t kRecMax = 1056;
alignas(4096) uint8_t g_rec[4096];
bool g_ready;
struct file *g_node;
hw_accel *g_acc[kDevs];
bool g_mia[UDA_MAX_UDEVID];

int guest_request(const uint8_t *p, size_t n);

// The hypervisor makes each device's VFs and attaches their guests; then
// the host enables SR-IOV and the VF owner binds them, which brings up a
// virtual-machine instance on each (holding its virtual-device slot).
bool enable_vfs()
{
    for (int i = 0; i < kDevs; i++) {
        pci_dev *pf = sim_pci_find(hw_accel_pci(g_acc[i]));
        hw_pci_dev *hw = hw_accel_pci(g_acc[i]);
        if (!pf) {
            fprintf(stderr, "vmdev_fuzz: device %d is not on the bus\n", i);
            return false;
        }
        hw_pci_config_write(hw, pf->sriov_cap + PCI_SRIOV_NUM_VF, kVfs, 2);
        hw_pci_config_write(hw, pf->sriov_cap + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE, 2);
        for (unsigned k = 0; k < kVfs; k++) {
            hw_pci_dev *hv = hw_pci_vf(hw, k);
            g_guest[i][k] = hv ? hw_accel_vf_attach(hv) : nullptr;
            u64 handle = ((u64)pci_iov_virtfn_bus(pf, (int)k) << 8) | (u64)pci_iov_virtfn_devfn(pf, (int)k);
            if (!g_guest[i][k] || SIM_KSYM(crellin_attach_guest)(handle, g_guest[i][k], 0)) {
                fprintf(stderr, "vmdev_fuzz: no guest on VF %u of device %d\n", k, i);
                return false;
            }
        }
        int ret = pci_enable_sriov(pf, kVfs);
        if (ret) {
            fprintf(stderr, "vmdev_fuzz: SR-IOV of device %d not enabled (%d)\n", i, ret);
            return false;
        }
    }
    // Every instance answers a health request.
    for (uint8_t sel : {8, 9, 10, 11}) {
        uint8_t req[5] = {sel, 164, 0, 0, 0};
        int st = guest_request(req, sizeof(req));
        if (st != ACCEL_VF_ST_DONE) {
            fprintf(stderr, "vmdev_fuzz: guest %u got status %d\n", sel, st);
            return false;
        }
    }
    return true;
}

bool setup()
{
    if (!fuzz_devices::begin("vmdev_fuzz") || !fuzz_devices::make_accels(g_acc, kDevs, kVfs) ||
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
    long made = sim_ioctl(g_node, DEVDRV_MANAGER_CMD(158), (unsigned long)g_rec);
    if (made != 0) {
        fprintf(stderr, "vmdev_fuzz: no virtual device made (%ld)\n", made);
        for (const auto &l : sim_printk_lines())
            fprintf(stderr, "  %s\n", l.text.c_str());
        return false;
    }
    uint32_t id;
    memcpy(&id, g_rec + 4, 4);
    memset(g_rec, 0, 8);
    memcpy(g_rec + 4, &id, 4);
    return sim_ioctl(g_node, DEVDRV_MANAGER_CMD(159), (unsigned long)g_rec) == 0 && enable_vfs();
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

// The first receive channel of a group on (dev, fid), or -1.
int rx_chan(u32 dev, u32 fid, u32 chan_type)
{
    struct vmng_msg_dev *d = SIM_KSYM(vmngh_get_msg_dev_by_id)(dev, fid);
    if (!d)
        return -1;
    int c = (int)SIM_KSYM(vmngh_get_msg_cluster_res)(d, chan_type)->rx_base;
    SIM_KSYM(vmngh_put_msg_dev)(d);
    return c;
}

// A guest's request, waited for until its status is final (bounded): the
// status, or -1 when it could not be posted.
int guest_request(const uint8_t *p, size_t n)
{
    uint8_t h[5] = {};
    memcpy(h, p, n < sizeof(h) ? n : sizeof(h));
    size_t body = n > sizeof(h) ? n - sizeof(h) : 0;
    u32 dev = h[0] & 1, fid = ((h[0] >> 1) & 1) + 1;
    bool common = h[0] & 4;
    u32 in, out;
    size_t at = 0;
    if (h[0] & 8) {
        in = out = common ? ACCEL_VF_CTRL_MSG_BYTES : ACCEL_VF_IOCTL_MSG_BYTES;
        at = common ? 8 : 152;
    } else {
        in = (u32)(h[1] | h[2] << 8) % (ACCEL_VF_MAX_LEN + 2);
        out = (u32)(h[3] | h[4] << 8) % (ACCEL_VF_MAX_LEN + 2);
    }
    memset(g_req, 0, in < sizeof(g_req) ? in : sizeof(g_req));
    if (h[0] & 8) {
        // A record of its own length: its command (or control type) from
        // the second byte, the rest of the input in its argument area.
        if (common)
            g_req[0] = h[1] % 8;
        else
            g_req[4] = h[1];
        if (body > in - at)
            body = in - at;
    }
    memcpy(g_req + at, p + sizeof(h), body < sizeof(g_req) - at ? body : sizeof(g_req) - at);
    int chan = rx_chan(dev, fid, common ? kCommonChanType : kVpcChanType);
    hw_accel_vf *g = g_guest[dev][fid - 1];
    if (chan < 0 || hw_accel_vf_post(g, (unsigned)chan, 0, common ? kCommonType : 0, g_req, in, out))
        return -1;
    for (int t = 0; t < 10000; t++) {
        u32 real = 0;
        int st = hw_accel_vf_wait(g, (unsigned)chan, g_req, sizeof(g_req), &real, 0);
        if (st != -ETIMEDOUT)
            return st;
        msleep(1);
    }
    fprintf(stderr, "vmdev_fuzz: a guest request got no final status\n");
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_ready = setup();
    if (!g_ready) {
        fprintf(stderr, "vmdev_fuzz: the devices did not come up\n");
        abort();
    }
    // The VFs go first, with their guests: the VF owner's teardown calls
    // into the message module, which the reset may unload before it.
    atexit([] {
        std::thread([] {
            for (int i = 0; i < kDevs; i++) {
                pci_dev *pf = sim_pci_find(hw_accel_pci(g_acc[i]));
                for (unsigned k = 0; k < kVfs; k++) {
                    if (pf)
                        SIM_KSYM(crellin_detach_guest)(((u64)pci_iov_virtfn_bus(pf, (int)k) << 8) |
                                                       (u64)pci_iov_virtfn_devfn(pf, (int)k));
                    hw_accel_vf_detach(g_guest[i][k]);
                    g_guest[i][k] = nullptr;
                }
                if (pf)
                    pci_disable_sriov(pf);
            }
            sim_reset();
        }).join();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready)
        return 0;
    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t kind = data[at] % 6;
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
        case 5:
            (void)guest_request(p, n);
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
