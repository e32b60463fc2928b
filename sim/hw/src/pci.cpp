#include "hw/pci.h"

#include "hw/dma.h"
#include "hw/regbank.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {
// Configuration-space layout.
constexpr unsigned kCfgSize = 4096;
constexpr unsigned kCommand = 0x04, kStatus = 0x06, kBar0 = 0x10, kCapPtr = 0x34;
constexpr uint16_t kCmdIo = 0x1, kCmdMem = 0x2, kCmdMaster = 0x4, kCmdIntxDisable = 0x400;
constexpr uint16_t kStatusIntx = 0x8, kStatusCapList = 0x10;
constexpr unsigned kExp = HW_PCI_CAP_EXP_OFFSET, kMsi = HW_PCI_CAP_MSI_OFFSET, kMsix = HW_PCI_CAP_MSIX_OFFSET;
constexpr unsigned kSriov = HW_PCI_EXT_SRIOV_OFFSET;
constexpr unsigned kSriovCtrl = kSriov + 0x08, kSriovNumVf = kSriov + 0x10, kSriovVfBar0 = kSriov + 0x24;
constexpr uint16_t kMsixEnable = 0x8000, kMsixMaskAll = 0x4000;

// The MMIO and I/O windows BARs are placed in, above anything the tests'
// own register banks use.
constexpr uint64_t kMmioBase = 0x4000000000ULL, kMmioEnd = 0x8000000000ULL;
constexpr uint64_t kMmio32Base = 0xe0000000ULL, kMmio32End = 0xf0000000ULL;  // 32-bit BARs
constexpr uint64_t kIoBase = 0x2000, kIoEnd = 0x10000;
}  // namespace

struct hw_pci_dev {
    hw_pci_desc desc{};
    std::string name;
    uint8_t cfg[kCfgSize] = {};
    uint8_t wmask[kCfgSize] = {};
    hw_regbank *banks[6] = {};
    uint64_t bar_addr[6] = {};
    uint64_t vf_bar_base[6] = {};
    hw_dma_port *port = nullptr;
    bool present = true;
    uint32_t msix_pending[64] = {};  // pending bits while the function is masked (2048 vectors)
    std::mutex lock;                 // configuration space and the state above
    std::shared_mutex sink_lock;     // held shared by deliveries, exclusively to change the sink
    hw_pci_irq_fn sink = nullptr;
    void *sink_ctx = nullptr;
    hw_pci_dev *pf = nullptr;
    std::vector<hw_pci_dev *> vfs;
};

namespace {
std::mutex g_pci_lock;  // the device list and the windows
std::vector<hw_pci_dev *> g_devs;
uint64_t g_mmio_next = kMmioBase, g_mmio32_next = kMmio32Base, g_io_next = kIoBase;

bool pow2(uint64_t v) { return v && !(v & (v - 1)); }

void put(hw_pci_dev *d, unsigned off, uint64_t v, unsigned width)
{
    for (unsigned i = 0; i < width; i++)
        d->cfg[off + i] = (uint8_t)(v >> (8 * i));
}
uint32_t get(const hw_pci_dev *d, unsigned off, unsigned width)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < width; i++)
        v |= (uint32_t)d->cfg[off + i] << (8 * i);
    return v;
}
// Sets which bits of a register the host may write.
void wm(hw_pci_dev *d, unsigned off, uint64_t mask, unsigned width)
{
    for (unsigned i = 0; i < width; i++)
        d->wmask[off + i] = (uint8_t)(mask >> (8 * i));
}

bool check_bars(const hw_pci_bar *bars)
{
    for (int i = 0; i < 6; i++) {
        const hw_pci_bar &b = bars[i];
        if (!b.size)
            continue;
        if (!pow2(b.size) || b.size < ((b.flags & HW_PCI_BAR_IO) ? 4u : 16u))
            return false;
        if (b.flags & HW_PCI_BAR_IO) {
            if (b.flags & (HW_PCI_BAR_64 | HW_PCI_BAR_PREFETCH) || b.size > 256)
                return false;
        } else if (b.flags & HW_PCI_BAR_64) {
            if (i == 5 || bars[i + 1].size)
                return false;
            i++;
        } else if (b.size > (1ULL << 31)) {
            return false;
        }
    }
    return true;
}

// Takes `size` bytes (naturally aligned) from a window; 0 when full.
uint64_t window_take(uint64_t *next, uint64_t end, uint64_t size)
{
    uint64_t a = (*next + size - 1) & ~(size - 1);
    if (a + size > end || a + size < a)
        return 0;
    *next = a + size;
    return a;
}

// Writes a BAR register (its address and read-only type bits) and its
// write mask at `off`; 64-bit BARs take two registers.
void lay_bar(hw_pci_dev *d, unsigned off, const hw_pci_bar &b, uint64_t addr)
{
    uint32_t type = (b.flags & HW_PCI_BAR_IO) ? 0x1 : ((b.flags & HW_PCI_BAR_64) ? 0x4 : 0) | ((b.flags & HW_PCI_BAR_PREFETCH) ? 0x8 : 0);
    uint32_t lowbits = (b.flags & HW_PCI_BAR_IO) ? 0x3 : 0xf;
    put(d, off, (addr & ~(uint64_t)lowbits) | type, 4);
    wm(d, off, ~(uint32_t)(b.size - 1) & ~lowbits, 4);
    if (b.flags & HW_PCI_BAR_64) {
        put(d, off + 4, addr >> 32, 4);
        wm(d, off + 4, ~(uint32_t)((b.size - 1) >> 32), 4);
    }
}

void build_config(hw_pci_dev *d)
{
    const hw_pci_desc &x = d->desc;
    put(d, 0x00, x.vendor, 2);
    put(d, 0x02, x.device, 2);
    wm(d, kCommand, kCmdIo | kCmdMem | kCmdMaster | 0x40 | 0x100 | kCmdIntxDisable, 2);
    put(d, kStatus, kStatusCapList, 2);
    put(d, 0x08, x.revision, 1);
    put(d, 0x09, x.class_code, 3);
    wm(d, 0x0c, 0xff, 1);  // cache line size
    put(d, 0x2c, x.subvendor, 2);
    put(d, 0x2e, x.subdevice, 2);
    wm(d, 0x3c, 0xff, 1);  // interrupt line
    put(d, 0x3d, d->pf ? 0 : x.irq_pin, 1);
    for (int i = 0; i < 6; i++)
        if (x.bars[i].size)
            lay_bar(d, kBar0 + 4 * i, x.bars[i], d->bar_addr[i]);

    // Capabilities: PCI Express (endpoint), then MSI, then MSI-X.
    put(d, kCapPtr, kExp, 1);
    unsigned last = kExp;
    put(d, kExp, 0x10, 1);
    put(d, kExp + 2, 0x0002, 2);  // version 2, endpoint
    if (x.msi_vectors) {
        put(d, last + 1, kMsi, 1);
        last = kMsi;
        unsigned mmc = 0;
        while ((1u << mmc) < x.msi_vectors)
            mmc++;
        put(d, kMsi, 0x05, 1);
        put(d, kMsi + 2, (mmc << 1) | 0x80 | 0x100, 2);  // 64-bit, per-vector masking
        wm(d, kMsi + 2, 0x71, 2);
        wm(d, kMsi + 4, 0xfffffffc, 4);
        wm(d, kMsi + 8, 0xffffffff, 4);
        wm(d, kMsi + 0xc, 0xffff, 2);
        wm(d, kMsi + 0x10, x.msi_vectors == 32 ? 0xffffffffu : (1u << x.msi_vectors) - 1, 4);
    }
    if (x.msix_vectors) {
        put(d, last + 1, kMsix, 1);
        last = kMsix;
        put(d, kMsix, 0x11, 1);
        put(d, kMsix + 2, x.msix_vectors - 1, 2);
        wm(d, kMsix + 2, kMsixEnable | kMsixMaskAll, 2);
        put(d, kMsix + 4, (x.msix_table_offset & ~7u) | (x.msix_bar & 7u), 4);
        put(d, kMsix + 8, (x.msix_pba_offset & ~7u) | (x.msix_bar & 7u), 4);
    }

    if (x.sriov.total_vfs) {
        const hw_pci_sriov &s = x.sriov;
        put(d, kSriov, 0x0010 | (1u << 16), 4);
        wm(d, kSriovCtrl, 0x19, 2);  // VF Enable, VF MSE, ARI hierarchy
        put(d, kSriov + 0x0c, s.total_vfs, 2);
        put(d, kSriov + 0x0e, s.total_vfs, 2);
        wm(d, kSriovNumVf, 0xffff, 2);
        put(d, kSriov + 0x14, s.first_vf_offset ? s.first_vf_offset : 1, 2);
        put(d, kSriov + 0x16, s.vf_stride ? s.vf_stride : 1, 2);
        put(d, kSriov + 0x1a, s.vf_device, 2);
        put(d, kSriov + 0x1c, 0x553, 4);
        put(d, kSriov + 0x20, 1, 4);
        wm(d, kSriov + 0x20, 0xffffffff, 4);
        for (int i = 0; i < 6; i++)
            if (s.bars[i].size)
                lay_bar(d, kSriovVfBar0 + 4 * i, s.bars[i], d->vf_bar_base[i]);
    }
}

// BAR banks decode while the device is present and the host enabled the
// space (memory or I/O) in the command register; a VF's BARs decode while
// it exists (its PF's VF Memory Space Enable makes it). The caller holds
// d->lock.
void update_decode(hw_pci_dev *d)
{
    uint16_t cmd = (uint16_t)get(d, kCommand, 2);
    for (int i = 0; i < 6; i++) {
        if (!d->banks[i])
            continue;
        bool io = d->desc.bars[i].flags & HW_PCI_BAR_IO;
        bool on = d->present && (d->pf || (cmd & (io ? kCmdIo : kCmdMem)));
        hw_regbank_set_present(d->banks[i], on);
    }
}

// Makes a model; for a VF, `pf` is its PF and `index` its number, and its
// BARs are the slices of the PF's VF BAR windows.
hw_pci_dev *create(const hw_pci_desc &desc, hw_pci_dev *pf, unsigned index)
{
    if (!check_bars(desc.bars) || (desc.sriov.total_vfs && !check_bars(desc.sriov.bars)))
        return nullptr;
    if (desc.msi_vectors && (!pow2(desc.msi_vectors) || desc.msi_vectors > 32))
        return nullptr;
    if (desc.msix_vectors > 2048 || desc.msix_bar > 5 || desc.irq_pin > 4)
        return nullptr;
    auto *d = new hw_pci_dev;
    d->desc = desc;
    d->name = desc.name ? desc.name : "pci";
    d->desc.name = d->name.c_str();
    d->pf = pf;
    if (pf)
        d->name += "-vf" + std::to_string(index);
    bool ok = true;
    {
        std::lock_guard<std::mutex> g(g_pci_lock);
        for (int i = 0; i < 6 && ok; i++) {
            const hw_pci_bar &b = desc.bars[i];
            if (!b.size)
                continue;
            if (pf)
                d->bar_addr[i] = pf->vf_bar_base[i] + (uint64_t)index * b.size;
            else if (b.flags & HW_PCI_BAR_IO)
                d->bar_addr[i] = window_take(&g_io_next, kIoEnd, b.size);
            else if (b.flags & HW_PCI_BAR_64)
                d->bar_addr[i] = window_take(&g_mmio_next, kMmioEnd, b.size);
            else
                d->bar_addr[i] = window_take(&g_mmio32_next, kMmio32End, b.size);
            ok = d->bar_addr[i] != 0;
        }
        for (int i = 0; i < 6 && ok && desc.sriov.total_vfs; i++) {
            const hw_pci_bar &b = desc.sriov.bars[i];
            if (b.size) {
                uint64_t n = b.size * desc.sriov.total_vfs;
                d->vf_bar_base[i] = (b.flags & HW_PCI_BAR_64) ? window_take(&g_mmio_next, kMmioEnd, n)
                                                              : window_take(&g_mmio32_next, kMmio32End, n);
                ok = d->vf_bar_base[i] != 0;
            }
        }
    }
    for (int i = 0; i < 6 && ok; i++) {
        if (!desc.bars[i].size)
            continue;
        std::string bank = d->name + "-bar" + std::to_string(i);
        d->banks[i] = hw_regbank_create(bank.c_str(), d->bar_addr[i], desc.bars[i].size);
        ok = d->banks[i] != nullptr;
    }
    if (!ok) {
        for (auto *b : d->banks)
            hw_regbank_destroy(b);
        delete d;
        return nullptr;
    }
    d->port = hw_dma_port_create(d->name.c_str());
    build_config(d);
    update_decode(d);
    std::lock_guard<std::mutex> g(g_pci_lock);
    g_devs.push_back(d);
    return d;
}

void destroy(hw_pci_dev *d)
{
    for (auto *vf : d->vfs)
        destroy(vf);
    d->vfs.clear();
    {
        std::lock_guard<std::mutex> g(g_pci_lock);
        for (size_t i = 0; i < g_devs.size(); i++)
            if (g_devs[i] == d) {
                g_devs.erase(g_devs.begin() + (long)i);
                break;
            }
        if (g_devs.empty()) {
            g_mmio_next = kMmioBase;
            g_mmio32_next = kMmio32Base;
            g_io_next = kIoBase;
        }
    }
    for (auto *b : d->banks)
        hw_regbank_destroy(b);
    hw_dma_port_destroy(d->port);
    delete d;
}

int deliver(hw_pci_dev *d, hw_pci_irq_kind kind, unsigned vector)
{
    std::shared_lock<std::shared_mutex> g(d->sink_lock);
    if (!d->sink)
        return -ENODEV;
    return d->sink(d->sink_ctx, kind, vector);
}

struct pending_irq {
    hw_pci_irq_kind kind;
    unsigned vector;
};
// After a configuration write: the vectors the host has just unmasked that
// were pending (the caller holds d->lock and delivers them after it).
void collect_unmasked(hw_pci_dev *d, std::vector<pending_irq> *out)
{
    uint16_t cmd = (uint16_t)get(d, kCommand, 2);
    if (d->desc.msix_vectors) {
        uint16_t ctrl = (uint16_t)get(d, kMsix + 2, 2);
        if ((ctrl & kMsixEnable) && !(ctrl & kMsixMaskAll))
            for (unsigned v = 0; v < d->desc.msix_vectors; v++)
                if (d->msix_pending[v / 32] & (1u << (v % 32))) {
                    d->msix_pending[v / 32] &= ~(1u << (v % 32));
                    out->push_back({HW_PCI_IRQ_MSIX, v});
                }
    }
    if (d->desc.msi_vectors && (get(d, kMsi + 2, 2) & 1)) {
        uint32_t mask = get(d, kMsi + 0x10, 4), pend = get(d, kMsi + 0x14, 4);
        for (unsigned v = 0; v < 32; v++)
            if ((pend & (1u << v)) && !(mask & (1u << v))) {
                pend &= ~(1u << v);
                out->push_back({HW_PCI_IRQ_MSI, v});
            }
        put(d, kMsi + 0x14, pend, 4);
    }
    uint16_t status = (uint16_t)get(d, kStatus, 2);
    if ((status & kStatusIntx) && !(cmd & kCmdIntxDisable)) {
        put(d, kStatus, status & ~kStatusIntx, 2);
        out->push_back({HW_PCI_IRQ_INTX, 0});
    }
}

// VF Enable turned on: one VF model per VF the host asked for.
void vfs_enable(hw_pci_dev *pf)
{
    unsigned n = get(pf, kSriovNumVf, 2);
    if (n > pf->desc.sriov.total_vfs)
        n = pf->desc.sriov.total_vfs;
    for (unsigned i = 0; i < n; i++) {
        hw_pci_desc vd = pf->desc;
        vd.device = pf->desc.sriov.vf_device;
        std::memcpy(vd.bars, pf->desc.sriov.bars, sizeof(vd.bars));
        vd.msix_vectors = pf->desc.sriov.vf_msix_vectors;
        vd.msi_vectors = pf->desc.sriov.vf_msi_vectors;
        vd.irq_pin = 0;
        vd.sriov = hw_pci_sriov{};
        hw_pci_dev *vf = create(vd, pf, i);
        if (vf)
            pf->vfs.push_back(vf);
    }
}
}  // namespace

hw_pci_dev *hw_pci_dev_create(const hw_pci_desc *desc) { return desc ? create(*desc, nullptr, 0) : nullptr; }
void hw_pci_dev_destroy(hw_pci_dev *dev)
{
    if (dev)
        destroy(dev);
}
void hw_pci_destroy_all(void)
{
    std::vector<hw_pci_dev *> roots;
    {
        std::lock_guard<std::mutex> g(g_pci_lock);
        for (auto *d : g_devs)
            if (!d->pf)
                roots.push_back(d);
    }
    for (auto *d : roots)
        destroy(d);
}
const hw_pci_desc *hw_pci_dev_desc(const hw_pci_dev *dev) { return &dev->desc; }
hw_regbank *hw_pci_bar_bank(hw_pci_dev *dev, int bar) { return bar >= 0 && bar < 6 ? dev->banks[bar] : nullptr; }
uint64_t hw_pci_bar_address(const hw_pci_dev *dev, int bar) { return bar >= 0 && bar < 6 ? dev->bar_addr[bar] : 0; }
hw_dma_port *hw_pci_dma_port(hw_pci_dev *dev) { return dev->port; }

uint32_t hw_pci_config_read(hw_pci_dev *dev, unsigned offset, unsigned width)
{
    uint32_t ones = width >= 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
    if ((width != 1 && width != 2 && width != 4) || offset + width > kCfgSize)
        return ones;
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->present ? get(dev, offset, width) : ones;
}

void hw_pci_config_write(hw_pci_dev *dev, unsigned offset, uint32_t value, unsigned width)
{
    if ((width != 1 && width != 2 && width != 4) || offset + width > kCfgSize)
        return;
    std::vector<pending_irq> unmasked;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        if (!dev->present)
            return;
        bool vfe_before = dev->desc.sriov.total_vfs && (get(dev, kSriovCtrl, 2) & 1);
        for (unsigned i = 0; i < width; i++) {
            uint8_t m = dev->wmask[offset + i], v = (uint8_t)(value >> (8 * i));
            dev->cfg[offset + i] = (uint8_t)((dev->cfg[offset + i] & ~m) | (v & m));
        }
        if (dev->desc.sriov.total_vfs) {
            bool vfe = get(dev, kSriovCtrl, 2) & 1;
            if (vfe && !vfe_before) {
                vfs_enable(dev);
            } else if (!vfe && vfe_before) {
                for (auto *vf : dev->vfs)
                    destroy(vf);
                dev->vfs.clear();
            }
        }
        update_decode(dev);
        collect_unmasked(dev, &unmasked);
    }
    for (auto &p : unmasked)
        deliver(dev, p.kind, p.vector);
}

bool hw_pci_bus_master(hw_pci_dev *dev)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->present && (get(dev, kCommand, 2) & kCmdMaster);
}
bool hw_pci_memory_enabled(hw_pci_dev *dev)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->present && (get(dev, kCommand, 2) & kCmdMem);
}

void hw_pci_set_irq_sink(hw_pci_dev *dev, hw_pci_irq_fn fn, void *ctx)
{
    std::unique_lock<std::shared_mutex> g(dev->sink_lock);
    dev->sink = fn;
    dev->sink_ctx = ctx;
}

int hw_pci_raise(hw_pci_dev *dev, unsigned vector)
{
    hw_pci_irq_kind kind;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        if (!dev->present)
            return -ENODEV;
        uint16_t msix = dev->desc.msix_vectors ? (uint16_t)get(dev, kMsix + 2, 2) : 0;
        uint16_t msi = dev->desc.msi_vectors ? (uint16_t)get(dev, kMsi + 2, 2) : 0;
        if (msix & kMsixEnable) {
            if (vector >= dev->desc.msix_vectors)
                return -EINVAL;
            if (msix & kMsixMaskAll) {
                dev->msix_pending[vector / 32] |= 1u << (vector % 32);
                return 0;
            }
            kind = HW_PCI_IRQ_MSIX;
        } else if (msi & 1) {
            if (vector >= (1u << ((msi >> 4) & 7)))
                return -EINVAL;
            if (get(dev, kMsi + 0x10, 4) & (1u << vector)) {
                put(dev, kMsi + 0x14, get(dev, kMsi + 0x14, 4) | (1u << vector), 4);
                return 0;
            }
            kind = HW_PCI_IRQ_MSI;
        } else {
            if (vector != 0)
                return -EINVAL;
            if (!get(dev, 0x3d, 1))
                return -EIO;
            if (get(dev, kCommand, 2) & kCmdIntxDisable) {
                put(dev, kStatus, get(dev, kStatus, 2) | kStatusIntx, 2);
                return 0;
            }
            kind = HW_PCI_IRQ_INTX;
        }
    }
    return deliver(dev, kind, vector);
}

unsigned hw_pci_num_vfs(hw_pci_dev *pf)
{
    std::lock_guard<std::mutex> g(pf->lock);
    return (unsigned)pf->vfs.size();
}
hw_pci_dev *hw_pci_vf(hw_pci_dev *pf, unsigned index)
{
    std::lock_guard<std::mutex> g(pf->lock);
    return index < pf->vfs.size() ? pf->vfs[index] : nullptr;
}
hw_pci_dev *hw_pci_physfn(hw_pci_dev *vf) { return vf->pf; }

void hw_pci_set_present(hw_pci_dev *dev, bool present)
{
    std::vector<hw_pci_dev *> vfs;
    {
        std::lock_guard<std::mutex> g(dev->lock);
        dev->present = present;
        update_decode(dev);
        vfs = dev->vfs;
    }
    // The VFs leave with their PF.
    for (auto *vf : vfs)
        hw_pci_set_present(vf, present);
}
bool hw_pci_present(hw_pci_dev *dev)
{
    std::lock_guard<std::mutex> g(dev->lock);
    return dev->present;
}
