// CPU maps of the devices (control and AI CPUs, from the device manager's
// device information), the AI CPU bitmaps of the virtual functions, the
// interrupt affinity hints and the boot-progress marks of the engines.
#include <linux/cpumask.h>
#include <linux/module.h>
#include <linux/string.h>

#include "drv_abstract.h"
#include "sys_internal.h"

// SYS_MAP_CPUS bounds both the cached per-device CPU maps and the bind tables. Code that fills
// them walks as many CPUs as a device reports, so it compares that number with this limit before
// the first store.
#define SYS_DEVS 2
#define SYS_VFS 9
#define SYS_MAP_CPUS 16
#define SYS_IRQ_TYPES 112
#define SYS_MASK_WORDS (OSAL_CPU_BITMAP_BYTES / sizeof(unsigned long))

// Byte offsets of the fields read from the device information record.
#define DEVINFO_SIZE 288
#define DEVINFO_CTRL_CPU_NUM 92
#define DEVINFO_CPU_BITMAP_ALT 96
#define DEVINFO_TS_CPU_NUM 104
#define DEVINFO_AI_CPU_NUM 108
#define DEVINFO_AI_CPU_BITMAP 124

// Doubles as the valid flag of the cached maps: zero means sys_get_cpu_id_by_index has yet to
// build them for that device. It is stored after the maps and their counts.
static u32 g_cpu_num[SYS_DEVS];
static u32 g_cpu_bitmap[SYS_DEVS];
static u32 g_ctl_cpu_num[SYS_DEVS];
static u32 g_ctl_cpu_map[SYS_DEVS][SYS_MAP_CPUS];
static u32 g_ai_cpu_num[SYS_DEVS];
static u32 g_ai_cpu_map[SYS_DEVS][SYS_MAP_CPUS];

// State of one virtual function. bind_index and bind_num are derived from vf_bitmap by
// sys_set_aicpu_bind_index, so storing a new bitmap leaves the old table in use until that
// function runs again. vfg_bitmap plays no part in the table.
struct sys_vf_bitmap {
    u32 vf_bitmap;
    u32 vfg_bitmap;
    u32 bind_index[SYS_MAP_CPUS];
    u32 bind_num;
};
static struct sys_vf_bitmap g_dvpp_vf_bitmap[SYS_DEVS][SYS_VFS];
// One static mask per core kind, core and interrupt type. Binding one source therefore doesn't
// overwrite the mask given for another, and the memory stays valid after sys_bind_irq_to_cpu
// returns.
static unsigned long g_irq_cpumask[SYS_CORE_KINDS][2][SYS_IRQ_TYPES][SYS_MASK_WORDS];
// One flag shared by the boot blocks: the result of the latest sys_bootdot_init_block call decides
// whether status updates go out.
static u32 boot_init_success;

// Runs at the end of module load. The two id maps are left as they are, because zero counts
// already make their entries unreachable.
void sys_cpu_maps_reset(void)
{
    memset(g_cpu_num, 0, sizeof(g_cpu_num));
    memset(g_cpu_bitmap, 0, sizeof(g_cpu_bitmap));
    memset(g_ctl_cpu_num, 0, sizeof(g_ctl_cpu_num));
    memset(g_ai_cpu_num, 0, sizeof(g_ai_cpu_num));
    memset(g_dvpp_vf_bitmap, 0, sizeof(g_dvpp_vf_bitmap));
    boot_init_success = 0;
}

// Copies the bytes instead of casting the pointer, since a byte buffer promises no u32 alignment.
// The word is taken in the CPU's own byte order.
static u32 devinfo_word(const u8 *info, u32 off)
{
    u32 v;
    memcpy(&v, info + off, sizeof(v));
    return v;
}

struct sys_devinfo_cpus {
    u32 ctrl_num;
    u32 ts_num;
    u32 ai_num;
    u32 ai_bitmap;
    u32 alt_bitmap;  // the CPU bitmap used when there are no AI CPUs
};

// Fills `out` only on success. On failure the driver's error code goes back unchanged and `out`
// stays uninitialised, so callers must test the result first.
static int sys_read_devinfo(u32 dev, struct sys_devinfo_cpus *out)
{
    u8 info[DEVINFO_SIZE];
    // Clearing the record first makes a field that the driver leaves unwritten read as 0 and not
    // as stack contents.
    memset(info, 0, sizeof(info));
    int ret = drval_devdrv_get_devinfo(dev, info);
    if (ret != 0) {
        SYS_LOG(3, "devdrv_get_devinfo error");
        return ret;
    }
    out->ctrl_num = devinfo_word(info, DEVINFO_CTRL_CPU_NUM);
    out->ts_num = devinfo_word(info, DEVINFO_TS_CPU_NUM);
    out->ai_num = devinfo_word(info, DEVINFO_AI_CPU_NUM);
    out->ai_bitmap = devinfo_word(info, DEVINFO_AI_CPU_BITMAP);
    out->alt_bitmap = devinfo_word(info, DEVINFO_CPU_BITMAP_ALT);
    return 0;
}

static bool chip_4_to_6(u32 t) { return t >= 4 && t <= 6; }

// Works out how many CPUs belong to a device and which of them are AI CPUs, as a bitmap local to
// the device (bit 0 is its first CPU). Chip type 0 takes both from the device record; types 4 to 6
// take the count from the kernel's view of the host. Other types are refused before the record is
// read.
int sys_get_cpu_info(u32 dev, u32 *cpu_num, u32 *bitmap)
{
    u32 chip = sys_drv_get_chip_type();
    if (chip != 0 && !chip_4_to_6(chip)) {
        SYS_LOG(3, "only selva is supported.");
        return (int)SYS_ERR_NOT_SUPPORT;
    }
    struct sys_devinfo_cpus c;
    int ret = sys_read_devinfo(dev, &c);
    if (ret != 0)
        return ret;
    u32 num, map;
    if (chip == 0) {
        // Control and AI CPUs are counted together: 2 control and 6 AI CPUs give 8.
        num = c.ctrl_num + c.ai_num;
        map = c.ai_bitmap;
    } else {
        // Splits the online CPUs evenly over the NUMA nodes, taking the node of the
        // highest-numbered CPU plus one as the node count. With 192 CPUs online and CPU 191 on
        // node 3, a device gets 192 / 4 = 48. With none online the node is taken as 0 and the
        // count is 0.
        u32 online = num_online_cpus();
        int node = online ? cpu_to_node((int)online - 1) : 0;
        num = online / (u32)(node + 1);
        map = c.ai_num ? c.ai_bitmap : c.alt_bitmap;
    }
    // Either output may be null; sys_get_vf_or_vfg_mask, for one, asks for the count alone.
    if (cpu_num)
        *cpu_num = num;
    if (bitmap)
        *bitmap = map;
    SYS_LOG(6, "aicpu num = %u, ctlcpu num = %u, ts_cpu_core_num = %u cpu_bimap = 0x%04x cpu_num = %u", c.ai_num,
            c.ctrl_num, c.ts_num, map, num);
    return 0;
}

// Translates a position in the device's control (kind 0) or AI (kind 1) CPU list into a global CPU
// id. Failures answer 0, which is also the id of device 0's first CPU, so a caller can't tell the
// two apart by the value.
u32 sys_get_cpu_id_by_index(u32 dev, u32 index, u32 kind)
{
    u32 chip = sys_drv_get_chip_type();
    if (chip != 0 && !chip_4_to_6(chip)) {
        SYS_LOG(4, "only selva is supported!");
        return 0;
    }
    if (dev >= SYS_DEVS) {
        SYS_LOG(3, "device_id err:%d.", (int)dev);
        return 0;
    }
    // The maps are built on first use. A failed query leaves the count at 0, so the next call
    // tries again.
    if (g_cpu_num[dev] == 0) {
        u32 num = 0, map = 0;
        int ret = sys_get_cpu_info(dev, &num, &map);
        // More than 16 CPUs would run past the maps filled below, and zero would look like an
        // unbuilt cache.
        if (ret != 0 || num < 1 || num > SYS_MAP_CPUS) {
            SYS_LOG(3, "dev:%u get_cpu_info failed, ret=%d num:%u", dev, ret, num);
            return 0;
        }
        g_ctl_cpu_num[dev] = 0;
        g_ai_cpu_num[dev] = 0;
        // Walking down from the highest CPU puts the highest id at index 0. For device 1 with 8
        // CPUs and map 0xFC, the AI list becomes 15, 14, 13, 12, 11, 10 and the control list 9, 8.
        for (int n = (int)num - 1; n >= 0; n--) {
            u32 id = dev * num + (u32)n;
            if (map & (1u << n))
                g_ai_cpu_map[dev][g_ai_cpu_num[dev]++] = id;
            else
                g_ctl_cpu_map[dev][g_ctl_cpu_num[dev]++] = id;
        }
        g_cpu_bitmap[dev] = map;
        g_cpu_num[dev] = num;
    }
    const u32 *map;
    u32 cnt;
    if (kind == 0) {
        map = g_ctl_cpu_map[dev];
        cnt = g_ctl_cpu_num[dev];
    } else if (kind == 1) {
        map = g_ai_cpu_map[dev];
        cnt = g_ai_cpu_num[dev];
    } else {
        return 0;
    }
    // Indexes wrap round the list: with six entries, index 8 picks entry 2. The test on cnt avoids
    // a modulo by zero.
    u32 i = cnt ? index % cnt : index;
    // An empty map keeps the index as given: past the map it answers 0.
    return i < cnt ? map[i] : 0;
}

// Sets (atomic OR) the global bit dev x num + n of the mask for every CPU n
// of the device whose bit is set in `which`.
static void set_device_cpus(unsigned long *mask, u32 dev, u32 num, u32 which)
{
    const u32 word_bits = 8 * sizeof(unsigned long);
    // `which` has 32 bits, so the walk stops there even for a larger device; a wider shift would
    // be undefined.
    for (u32 n = 0; n < num && n < 32; n++) {
        u32 bit = dev * num + n;
        if (!(which & (1u << n)) || bit >= OSAL_CPU_BITMAP_BYTES * 8)
            continue;
        // For device 1 with 48 CPUs, local CPU 20 is global bit 68, which is bit 4 of word 1 with
        // 64-bit longs. The atomic OR keeps bits that others set in the same word at the same
        // time.
        __atomic_fetch_or(&mask[bit / word_bits], 1ul << (bit % word_bits), __ATOMIC_RELAXED);
    }
}

// Adds the device's control (kind 0) or AI (kind 1) CPUs to the mask. Bits already there are kept,
// so a caller wanting just these CPUs clears the mask first. A null mask or another kind returns 0
// with nothing set.
int sys_get_cpu_mask(u32 dev, unsigned long *mask, u32 kind)
{
    u32 chip = sys_drv_get_chip_type();
    if (chip != 0 && !chip_4_to_6(chip)) {
        SYS_LOG(4, "only selva is supported!");
        return (int)SYS_ERR_NOT_SUPPORT;
    }
    u32 num = 0, map = 0;
    int ret = sys_get_cpu_info(dev, &num, &map);
    if (ret != 0) {
        SYS_LOG(3, "call sys get cpu num failed, ret=%d.", ret);
        return -1;
    }
    if (num == 0 || !mask)
        return 0;
    // Control CPUs are the ones missing from the AI bitmap. The inverted map also has bits set
    // above the device's CPUs, and the `num` limit in set_device_cpus drops them: 8 CPUs with map
    // 0xFC leave 0x03.
    if (kind <= 1)
        set_device_cpus(mask, dev, num, kind ? map : ~map);
    return 0;
}

// Guards the indexing of g_dvpp_vf_bitmap; both limits are exclusive, so devices 0 to 1 and
// functions 0 to 8 pass.
static int vf_range(u32 dev, u32 vf)
{
    if (dev >= SYS_DEVS) {
        SYS_LOG(3, "device_id %u is out of range[0, %u)", dev, SYS_DEVS);
        return -1;
    }
    if (vf >= SYS_VFS) {
        SYS_LOG(3, "vf_id %u is out of range[0, %u)", vf, SYS_VFS);
        return -1;
    }
    return 0;
}

int sys_set_vf_and_vfg_aicpu_bitmap(u32 dev, u32 vf, u32 vf_bitmap, u32 vfg_bitmap)
{
    if (vf_range(dev, vf) != 0)
        return -1;
    // Each bitmap is stored whole, but the pair is not stored as one unit, so a reader may meet a
    // new first value beside an old second one.
    __atomic_store_n(&g_dvpp_vf_bitmap[dev][vf].vf_bitmap, vf_bitmap, __ATOMIC_RELAXED);
    __atomic_store_n(&g_dvpp_vf_bitmap[dev][vf].vfg_bitmap, vfg_bitmap, __ATOMIC_RELAXED);
    SYS_LOG(6, "device %u, vf %u set vf bitmap %x, vfg bitmap %x", dev, vf, vf_bitmap, vfg_bitmap);
    return 0;
}

int sys_get_vf_or_vfg_aicpu_bitmap(u32 dev, u32 vf, u32 *bitmap, u32 is_vfg)
{
    if (!bitmap) {
        SYS_LOG(3, "aicpu_bitmap is nullptr");
        return -1;
    }
    if (vf_range(dev, vf) != 0)
        return -1;
    if (is_vfg > 1) {
        SYS_LOG(3, "is_vfg %u should be 0 or 1", is_vfg);
        return -1;
    }
    struct sys_vf_bitmap *e = &g_dvpp_vf_bitmap[dev][vf];
    *bitmap = __atomic_load_n(is_vfg ? &e->vfg_bitmap : &e->vf_bitmap, __ATOMIC_RELAXED);
    return 0;
}

int sys_get_vf_or_vfg_mask(u32 dev, u32 vf, unsigned long *mask, u32 is_vfg)
{
    if (!mask) {
        SYS_LOG(3, "mask is nullptr");
        return -1;
    }
    u32 bitmap = 0;
    int ret = sys_get_vf_or_vfg_aicpu_bitmap(dev, vf, &bitmap, is_vfg);
    if (ret != 0) {
        SYS_LOG(3, "sys_get_vf_or_vfg_aicpu_bitmap failed, ret = %d.", ret);
        return -1;
    }
    u32 num = 0;
    ret = sys_get_cpu_info(dev, &num, NULL);
    if (ret != 0) {
        SYS_LOG(3, "call sys get cpu num failed, ret = %d.", ret);
        return -1;
    }
    // Cleared only after the lookups have succeeded, so a failing call leaves the caller's mask as
    // it was.
    memset(mask, 0, OSAL_CPU_BITMAP_BYTES);
    set_device_cpus(mask, dev, num, bitmap);
    return 0;
}

// Rebuilds the function's bind table from its stored vf_bitmap, highest CPU first. For device 0
// with 8 CPUs and bitmap 0x2C, the entries become 5, 3, 2 and bind_num 3. The bitmap has to be set
// before this call.
int sys_set_aicpu_bind_index(u32 dev, u32 vf)
{
    if (vf_range(dev, vf) != 0)
        return -1;
    u32 num = 0;
    int ret = sys_get_cpu_info(dev, &num, NULL);
    if (ret != 0) {
        SYS_LOG(3, "call sys get cpu num failed, ret = %d.", ret);
        return -1;
    }
    // Keeps the entries written below inside bind_index and the shifts below 32.
    if (num > SYS_MAP_CPUS) {
        SYS_LOG(3, "cpu_num %u is bigger than %u.", num, SYS_MAP_CPUS);
        return -1;
    }
    u32 bitmap = 0;
    if (sys_get_vf_or_vfg_aicpu_bitmap(dev, vf, &bitmap, 0) != 0) {
        SYS_LOG(3, "sys_get_vf_or_vfg_aicpu_bitmap fail");
        return -1;
    }
    struct sys_vf_bitmap *e = &g_dvpp_vf_bitmap[dev][vf];
    u32 cnt = 0;
    for (int n = (int)num - 1; n >= 0; n--) {
        if (!(bitmap & (1u << n)))
            continue;
        // A channel being made reads the table beside this rewrite: each
        // entry is stored whole, so it reads the old or the new CPU.
        u32 id = dev * num + (u32)n;
        __atomic_store_n(&e->bind_index[cnt], id, __ATOMIC_RELAXED);
        SYS_LOG(6, "device %u, vf %u aicpu_bind_index[%u] = %u", dev, vf, cnt, id);
        cnt++;
    }
    // The count goes out last with release order, pairing with the acquire load in
    // sys_get_irq_aicpu_id_by_index: a reader that sees the new count also sees the entries stored
    // before it.
    __atomic_store_n(&e->bind_num, cnt, __ATOMIC_RELEASE);
    return 0;
}

u32 sys_get_irq_aicpu_id_by_index(u32 dev, u32 vf, u32 index)
{
    // Neither end is checked by the callers: outside the table the answer
    // is 0, as for the other failures here.
    if (dev >= SYS_DEVS || vf >= SYS_VFS)
        return 0;
    const struct sys_vf_bitmap *e = &g_dvpp_vf_bitmap[dev][vf];
    u32 cnt = __atomic_load_n(&e->bind_num, __ATOMIC_ACQUIRE);
    if (cnt > SYS_MAP_CPUS)
        cnt = SYS_MAP_CPUS;
    // Indexes wrap round the table, so with three entries index 4 picks entry 1. With a count of 0
    // entry 0 is read, which is 0 from sys_cpu_maps_reset until a rebuild writes it.
    return __atomic_load_n(&e->bind_index[cnt ? index % cnt : 0], __ATOMIC_RELAXED);
}

// Each 64-bit argument packs two values. The low half of ip_core is the core kind and the high
// half the core number; the low half of irq_type is the interrupt number and the high half the
// type. An ip_core of 0x100000002 means kind 2, core 1.
int sys_bind_irq_to_cpu(u64 ip_core, u64 irq_type, u32 cpu)
{
    u32 kind = (u32)ip_core;
    u32 core = (u32)(ip_core >> 32);
    u32 irq = (u32)irq_type;
    u32 type = (u32)(irq_type >> 32);
    if (cpu >= num_online_cpus()) {
        SYS_LOG(3, "cpu %u is out of online_cpu_num, bind irq to it failed.", cpu);
        return -1;
    }
    if (kind >= SYS_CORE_KINDS) {
        SYS_LOG(3, "ip type %d is invalid.", (int)kind);
        return -1;
    }
    if (core > 1) {
        SYS_LOG(3, "core_id %u is invalid.", core);
        return -1;
    }
    if (type >= SYS_IRQ_TYPES) {
        SYS_LOG(3, "irq_type type %d is invalid.", (int)type);
        return -1;
    }
    unsigned long *mask = g_irq_cpumask[kind][core][type];
    // Drops the CPU of an earlier binding, so the hint names one CPU and not a growing set.
    memset(mask, 0, OSAL_CPU_BITMAP_BYTES);
    if (cpu < OSAL_CPU_BITMAP_BYTES * 8)
        mask[cpu / (8 * sizeof(unsigned long))] |= 1ul << (cpu % (8 * sizeof(unsigned long)));
    int ret = osal_irq_set_affinity_hint(irq, mask);
    if (ret < 0) {
        SYS_LOG(3, "irq %u set affinity_hint failed. errcode=%d", irq, ret);
        return -1;
    }
    return 0;
}

// Passes the caller's mask on by pointer without copying it here, so its size and lifetime remain
// the caller's concern.
int sys_bind_irq_to_cpu_mask(u32 irq, const void *mask)
{
    if (!mask) {
        SYS_LOG(3, "mask is NULL");
        return -1;
    }
    int ret = osal_irq_set_affinity_hint(irq, mask);
    if (ret < 0) {
        SYS_LOG(3, "irq %u set affinity_hint failed. errcode=%d", irq, ret);
        return -1;
    }
    return 0;
}

// A null mask withdraws the hint. Unlike the two bind functions, this one returns the error code
// itself and treats positive values as failures too.
int sys_unbind_irq_to_cpu(u32 irq)
{
    int ret = osal_irq_set_affinity_hint(irq, NULL);
    if (ret != 0)
        SYS_LOG(3, "unbind irq %u fail with error %x.", irq, (unsigned int)ret);
    return ret;
}

// Chip types with boot-progress marks. This is a different set from chip_4_to_6: type 4 is absent
// and types 1 to 3 are present. On other chips both bootdot functions return silently.
static bool bootdot_chip(void)
{
    switch (sys_drv_get_chip_type()) {
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
        return true;
    default:
        return false;
    }
}

// Packs a into the upper 16 bits and the low bytes of b and c below it: 2, 3 and 0x105 give
// 0x00020305.
static u32 bootdot_status(u32 a, u32 b, u32 c) { return a << 16 | (b & 0xFF) << 8 | (c & 0xFF); }

void sys_bootdot_init_block(u32 block, u64 exception_id, u32 a, u32 b, u32 c)
{
    if (!bootdot_chip())
        return;
    u32 status = bootdot_status(a, b, c);
    if (osal_bootdot_init_blk(block, 0, (u32)exception_id, status) == 0) {
        __atomic_store_n(&boot_init_success, 1, __ATOMIC_RELEASE);
        SYS_LOG(7, "dvpp init block success. exception_id:0x%llx expect_status:0x%x", (unsigned long long)exception_id,
                status);
    } else {
        __atomic_store_n(&boot_init_success, 0, __ATOMIC_RELEASE);
        SYS_LOG(3, "dvpp init block fail. exception_id:0x%llx expect_status:0x%x", (unsigned long long)exception_id,
                status);
    }
}

void sys_bootdot_set_block_status(u32 block, u32 a, u32 b, u32 c)
{
    if (!bootdot_chip())
        return;
    u32 status = bootdot_status(a, b, c);
    // Status updates are dropped unless the latest block initialisation succeeded.
    if (!__atomic_load_n(&boot_init_success, __ATOMIC_ACQUIRE)) {
        SYS_LOG(4, "boot_init_blk failed, unable to update blk status. current_status:0x%x", status);
        return;
    }
    if (osal_bootdot_set_blk(block, 0, status) == 0)
        SYS_LOG(7, "dvpp set block status success. current_status:0x%x", status);
    else
        SYS_LOG(3, "dvpp set block status fail. current_status:0x%x", status);
}

// Uses the same bitmap choice as the chip 4 to 6 path of sys_get_cpu_info, but refuses chip type
// 0, which that function accepts.
int sys_get_aicpu_bitmap(u32 dev, u32 *bitmap)
{
    if (!chip_4_to_6(sys_drv_get_chip_type())) {
        SYS_LOG(3, "not supported.");
        return (int)SYS_ERR_NOT_SUPPORT;
    }
    struct sys_devinfo_cpus c;
    int ret = sys_read_devinfo(dev, &c);
    if (ret != 0)
        return ret;
    u32 map = c.ai_num ? c.ai_bitmap : c.alt_bitmap;
    if (bitmap)
        *bitmap = map;
    SYS_LOG(6, "aicpu num = %u, ctlcpu num = %u, ts_cpu_core_num = %u cpu_bimap = 0x%04x ", c.ai_num, c.ctrl_num,
            c.ts_num, map);
    return 0;
}
