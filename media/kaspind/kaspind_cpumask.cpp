// CPU masks of the media engines' interrupts, threads and timers: from the
// device tree's affinity hints or from the system module's CPU layout,
// by chip type, into the device information record.
#include <linux/bitops.h>
#include <linux/of.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "kaspind_internal.h"

// The property's u32 elements, each checked below 1024.
static int cpu_property(const char *hint, const char *engine, const char *prop, struct device_node **out, int *count)
{
    // This search covers the whole device tree and takes a reference on the node it returns, which
    // the next lookup gives back.
    struct device_node *hint_np = of_find_node_by_name(NULL, hint);
    if (!hint_np) {
        COMM_LOG(3, "get affinity_hint_node_name failed.");
        return -1;
    }
    // The search goes on through the rest of the tree after the hint node and isn't limited to its
    // children. From here np holds the only reference, so a failed lookup leaves nothing to
    // release.
    struct device_node *np = of_find_node_by_name(hint_np, engine);  // drops hint_np
    if (!np) {
        COMM_LOG(3, "get module_node_name \"%s\" failed.", engine);
        return -1;
    }
    // A missing property or a length that is no multiple of four bytes gives a negative count. A
    // count of zero passes as success, and each caller deals with it.
    int n = of_property_count_u32_elems(np, prop);
    if (n < 0) {
        COMM_LOG(3, "property \"%s\" has no valid cpu, errcode=%d", prop, n);
        of_node_put(np);
        return -1;
    }
    *out = np;
    *count = n;
    // The reference on the node passes to the caller, which must call of_node_put on every way
    // out. On failure nothing is held and the outputs are untouched.
    return 0;
}

// Reads element i and adds offset, writing *cpu only on success. The range check subtracts instead
// of adding, so a huge offset can't wrap round: with v = 1000, an offset of 23 gives CPU 1023 and
// passes, while 24 is refused because 24 >= 1024 - 1000.
static int read_cpu(struct device_node *np, const char *prop, int i, u32 offset, u32 *cpu)
{
    u32 v = 0;
    int ret = of_property_read_u32_index(np, prop, (u32)i, &v);
    if (ret != 0) {
        COMM_LOG(3, "get cpu failed, errcode=%d", ret);
        return -1;
    }
    // A bitmap holds CPUs 0 to 1023; a larger number would write past it.
    if (v >= DVPP_CPU_MAX || offset >= DVPP_CPU_MAX - v) {
        COMM_LOG(3, "property \"%s\" cpu %u out of range", prop, v + offset);
        return -1;
    }
    *cpu = v + offset;
    return 0;
}

// Returns 0 with the CPUs of the property set in bitmap, which must have room for
// DVPP_CPUMASK_BYTES. If the node or property lookup fails, the bitmap keeps its old content; if a
// later element is bad, the bits set before it remain, so a caller can't take the mask as empty
// after -1.
int dvpp_parse_dts_cpu_mask(unsigned long *bitmap, const char *hint, const char *engine, const char *prop, u32 offset)
{
    struct device_node *np = nullptr;
    int n = 0;
    if (cpu_property(hint, engine, prop, &np, &n) != 0)
        return -1;
    // Clearing comes before the zero-count exit, so an empty property yields an empty mask and not
    // the bits of an earlier parse.
    memset(bitmap, 0, DVPP_CPUMASK_BYTES);
    if (n == 0) {
        COMM_LOG(6, "bind_core_num = %d, no cpu need bind.", n);
        of_node_put(np);
        return 0;
    }
    for (int i = 0; i < n; i++) {
        u32 cpu = 0;
        if (read_cpu(np, prop, i, offset, &cpu) != 0) {
            of_node_put(np);
            return -1;
        }
        set_bit(cpu, bitmap);
        // The log shows the low 32 bits of the first word only, so a CPU numbered 32 or higher
        // doesn't appear in the printed mask.
        COMM_LOG(6, "property \"%s\" cpu %d bind parse finish mask %x", prop, (int)cpu, (u32)bitmap[0]);
    }
    of_node_put(np);
    return 0;
}

// Yields one CPU number where dvpp_parse_dts_cpu_mask yields a set. Each element overwrites *out,
// so the last one stands: a property of 2 and 5 leaves 5. An empty property returns 0 and leaves
// *out as it was.
int dvpp_parse_dts_cpu_index(u32 *out, const char *hint, const char *engine, const char *prop)
{
    struct device_node *np = nullptr;
    int n = 0;
    if (cpu_property(hint, engine, prop, &np, &n) != 0)
        return -1;
    for (int i = 0; i < n; i++) {
        u32 cpu = 0;
        if (read_cpu(np, prop, i, 0, &cpu) != 0) {
            of_node_put(np);
            return -1;
        }
        *out = cpu;
        COMM_LOG(6, "cpu %d bind timer parse finish!(in parse func)", (int)cpu);
    }
    of_node_put(np);
    return 0;
}

// ---------------------------------------------------------------- core interrupts
int dts_irq_cpumask_bind(u32 type)
{
    struct dvpp_device_info *info = dts_get_device_info();
    if (!info) {
        COMM_LOG(3, "g_dvpp_dts_device_info is null");
        return -1;
    }
    const char *engine, *fmt;
    // Each type selects a node name and a property pattern. The two numbers are the subsystem id
    // and the index within it, so module 1 of VPC subsystem 0 reads "vpc_0_1_nor_irq_cpu".
    switch (type) {
    case DVPP_NODE_VPC:
        engine = "dvpp_vpc_nor_cpu";
        fmt = "vpc_%u_%u_nor_irq_cpu";
        break;
    case DVPP_NODE_VDEC:
        engine = "dvpp_vdec_nor_cpu";
        fmt = "vdec_%u_%u_nor_irq_cpu";
        break;
    case DVPP_NODE_VENC:
        engine = "dvpp_venc_nor_cpu";
        fmt = "venc_%u_%u_nor_irq_cpu";
        break;
    case DVPP_NODE_NSC:
        engine = "dvpp_nsc_nor_cpu";
        fmt = "nsc_%u_%u_nor_irq_cpu";
        break;
    default:
        // An unknown type counts as success with nothing bound, as does a type without subsystem
        // info below. Only a missing device record returns -1.
        COMM_LOG(3, "not support node type %d", (int)type);
        return 0;
    }
    struct dvpp_subsys_info *t = device_subsys_info_get_by_type(info, type);
    if (!t) {
        COMM_LOG(7, "get subsys info fail");
        return 0;
    }
    for (u32 i = 0; i < t->module_num && i < DVPP_MODULE_MAX; i++) {
        struct dvpp_module_info *m = &t->module_info[i];
        char prop[64];
        snprintf(prop, sizeof(prop), fmt, m->subsys_id, m->idx_in_subsys);
        // A mask from an earlier call is reused, so binding the same type again doesn't allocate a
        // second one.
        if (!m->irq_cpumask)
            m->irq_cpumask = (unsigned long *)kzalloc(DVPP_CPUMASK_BYTES, GFP_KERNEL);
        if (!m->irq_cpumask) {
            COMM_LOG(3, "osal_kmalloc failed.");
            continue;
        }
        // A failed parse is logged and the loop goes on to the next module. The mask stays
        // attached to its module, all zero if it was newly allocated and the lookup failed.
        if (dvpp_parse_dts_cpu_mask(m->irq_cpumask, "irq_affinity_hint", engine, prop, 0) != 0)
            COMM_LOG(3, "type %d, subsys %u, idx_in_subsys %u get cpumask failed.", (int)type, m->subsys_id,
                     m->idx_in_subsys);
        else
            COMM_LOG(6, "type %d, subsys %u, idx_in_subsys %u get cpumask 0x%x.", (int)type, m->subsys_id,
                     m->idx_in_subsys, (u32)m->irq_cpumask[0]);
    }
    return 0;
}

// ---------------------------------------------------------------- threads and timers
enum mask_source { SRC_EMPTY, SRC_DTS, SRC_KIND1, SRC_KIND1_ELSE_0 };

// Asks the system module for a mask through its function table. The table and its entry are
// checked on each call, and -1 is returned if either is absent.
static int sys_cpu_mask(u32 dev, unsigned long *bitmap, u32 kind)
{
    void **t = dvpp_sys_table();
    if (!t || !t[SYS_GET_CPU_MASK])
        return -1;
    return ((int (*)(u32, unsigned long *, u32))t[SYS_GET_CPU_MASK])(dev, bitmap, kind);
}

// Fills the mask from the chosen source and passes on that source's result. SRC_EMPTY writes
// nothing and succeeds, which relies on the caller handing in a zeroed bitmap.
static int fill_mask(unsigned long *bitmap, u32 dev, enum mask_source src, const char *engine, const char *prop)
{
    switch (src) {
    case SRC_DTS:
        return dvpp_parse_dts_cpu_mask(bitmap, "dvpp_thread_affinity_hint", engine, prop, 0);
    case SRC_KIND1:
        return sys_cpu_mask(dev, bitmap, 1);
    // Kind 0 is asked only when kind 1 succeeds but leaves the first word empty. An error from
    // kind 1 is returned at once, without the second try.
    case SRC_KIND1_ELSE_0: {
        int ret = sys_cpu_mask(dev, bitmap, 1);
        if (ret != 0 || bitmap[0] != 0)
            return ret;
        memset(bitmap, 0, DVPP_CPUMASK_BYTES);
        return sys_cpu_mask(dev, bitmap, 0);
    }
    default:
        return 0;
    }
}

// The thread-mask source of an engine (0 decoder, 1 encoder, 2 VPC) by
// chip type.
static enum mask_source thread_source(u32 engine, u32 chip_type)
{
    static const enum mask_source table[3][7] = {
        // chip type: 0          1        2        3        4                 5                 6
        {SRC_KIND1, SRC_DTS, SRC_DTS, SRC_DTS, SRC_KIND1_ELSE_0, SRC_KIND1_ELSE_0, SRC_DTS},  // decoder
        {SRC_KIND1, SRC_DTS, SRC_DTS, SRC_DTS, SRC_EMPTY, SRC_KIND1_ELSE_0, SRC_DTS},         // encoder
        {SRC_KIND1, SRC_DTS, SRC_DTS, SRC_DTS, SRC_EMPTY, SRC_EMPTY, SRC_EMPTY},              // VPC
    };
    // Chip types of 7 and above fall outside the table and get an empty mask. The engine index
    // isn't checked, so callers must pass 0, 1 or 2. For example, engine 1 on chip type 5 gives
    // SRC_KIND1_ELSE_0.
    return chip_type < 7 ? table[engine][chip_type] : SRC_EMPTY;
}

// Allocates a mask into the slot and fills it by engine and chip type. The old pointer is
// overwritten without being freed, so the slot must be empty on entry. The record owns the mask
// until dvpp_module_cpu_mask_uninit frees it.
static int set_thread_mask(unsigned long **slot, u32 dev, u32 engine, const char *dts_engine, const char *prop,
                           const char *name)
{
    // The query's result is ignored, so if it leaves the variable unwritten the device is handled
    // as chip type 0.
    u32 chip_type = 0;
    (void)dvpp_get_chip_type(&chip_type);
    *slot = (unsigned long *)kzalloc(DVPP_CPUMASK_BYTES, GFP_KERNEL);
    if (!*slot) {
        COMM_LOG(3, "osal_kmalloc failed.");
        return -1;
    }
    int ret = fill_mask(*slot, dev, thread_source(engine, chip_type), dts_engine, prop);
    // Only negative results are failures; a positive one from the system module is accepted. On
    // failure the mask stays in the slot, and dvpp_module_cpu_mask_init releases it through its
    // uninit call.
    if (ret < 0) {
        COMM_LOG(3, "thread get cpumask failed, set the irq cpumask to it");
        return ret;
    }
    COMM_LOG(6, "set_%s_thread_cpu_mask, mask = %x", name, (u32)(*slot)[0]);
    return 0;
}

// dev indexes the record's slots without a check here; dvpp_module_cpu_mask_init bounds it first.
// The same holds for the encoder and VPC variants.
int dvpp_set_vdec_thread_cpu_mask(struct dvpp_device_info *info, u32 dev)
{
    return set_thread_mask(&info->vdec_thread_cpumask[dev], dev, 0, "dvpp_vdec_thread", "vdec_thread_cpu", "vdec");
}
int dvpp_set_venc_thread_cpu_mask(struct dvpp_device_info *info, u32 dev)
{
    return set_thread_mask(&info->venc_thread_cpumask[dev], dev, 1, "dvpp_venc_thread", "venc_thread_cpu", "venc");
}
int dvpp_set_vpc_thread_cpu_mask(struct dvpp_device_info *info, u32 dev)
{
    return set_thread_mask(&info->vpc_thread_cpumask[dev], dev, 2, "dvpp_vpc_thread", "vpc_thread_cpu", "vpc");
}

// The timer CPU: the device tree on the chip types whose tree carries the
// hints, else the system module's first control CPU.
static int set_timer_cpu(u32 *out, bool from_dts, const char *engine, const char *prop, const char *fail,
                         const char *name)
{
    if (from_dts) {
        if (dvpp_parse_dts_cpu_index(out, "dvpp_timer_affinity_hint", engine, prop) != 0) {
            COMM_LOG(3, "%s", fail);
            return -1;
        }
    } else {
        // This branch can't fail: without the table or its entry, the timer goes to CPU 0.
        void **t = dvpp_sys_table();
        *out = t && t[SYS_GET_CPU_ID_BY_INDEX] ? ((u32(*)(u32, u32, u32))t[SYS_GET_CPU_ID_BY_INDEX])(0, 0, 0) : 0;
    }
    COMM_LOG(6, "%s timer bind cpu_index parse timer_index = %d.", name, (int)*out);
    return 0;
}

// These are the chip types for which thread_source gives SRC_DTS to the decoder and encoder. A
// chip type added there with device-tree hints needs a matching look here.
static bool dts_chip(u32 chip_type) { return chip_type == 1 || chip_type == 2 || chip_type == 3 || chip_type == 6; }

int dvpp_set_vdec_timer_cpu_mask(struct dvpp_device_info *info)
{
    u32 ct = 0;
    (void)dvpp_get_chip_type(&ct);
    return set_timer_cpu(&info->vdec_timer_cpu, dts_chip(ct), "dvpp_vdec_timer", "vdec_timer_cpu",
                         "vdec timer get cpu_index failed", "vdec");
}
int dvpp_set_venc_timer_cpu_mask(struct dvpp_device_info *info)
{
    u32 ct = 0;
    (void)dvpp_get_chip_type(&ct);
    return set_timer_cpu(&info->venc_timer_cpu, dts_chip(ct), "dvpp_venc_timer", "venc_timer_cpu",
                         "venc timer get cpu_index failed", "venc");
}
int dvpp_set_vpc_timer_cpu_mask(struct dvpp_device_info *info)
{
    u32 ct = 0;
    (void)dvpp_get_chip_type(&ct);
    // Chip type 6 is left out for VPC, whose timer then takes the system module's CPU. The thread
    // table likewise gives VPC no device-tree source on that type.
    return set_timer_cpu(&info->vpc_timer_cpu, dts_chip(ct) && ct != 6, "dvpp_vpc_timer", "vpc_timer_cpu",
                         "vpc timer get cpu_index failed", "vpc");
}

// ---------------------------------------------------------------- module start and stop
static struct dvpp_device_info *own_device_info(void)
{
    // The record is reached through the registered function table, and a missing table or entry
    // gives null just as a null record does.
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM);
    struct dvpp_device_info *info =
        t && t[DVPP_COMM_GET_DEVICE_INFO] ? ((struct dvpp_device_info * (*)(void)) t[DVPP_COMM_GET_DEVICE_INFO])()
                                          : nullptr;
    if (!info)
        COMM_LOG(3, "get dvpp device info error!");
    return info;
}

int dvpp_module_cpu_mask_init(void)
{
    struct dvpp_device_info *info = own_device_info();
    if (!info)
        return -1;
    // The record has thread-mask slots for two devices.
    if (g_device_num > DVPP_DEV_MAX) {
        COMM_LOG(3, "device num %u out of support num %u", g_device_num, (u32)DVPP_DEV_MAX);
        return -1;
    }
    // A thread-mask failure ends the load and frees the masks of all devices. If VPC fails on
    // device 1, device 0's three masks and device 1's decoder and VPC masks go together.
    for (u32 d = 0; d < g_device_num; d++) {
        if (dvpp_set_vdec_thread_cpu_mask(info, d) != 0) {
            COMM_LOG(3, "vdec set device %u thread cpu mask failed.", d);
            // The load fails and has no unload: the masks go now.
            dvpp_module_cpu_mask_uninit();
            return -1;
        }
        if (dvpp_set_vpc_thread_cpu_mask(info, d) != 0) {
            COMM_LOG(3, "vpc set device %u thread cpumask failed.", d);
            // The load fails and has no unload: the masks go now.
            dvpp_module_cpu_mask_uninit();
            return -1;
        }
        if (dvpp_set_venc_thread_cpu_mask(info, d) != 0) {
            COMM_LOG(3, "venc set device %u thread cpumask failed.", d);
            // The load fails and has no unload: the masks go now.
            dvpp_module_cpu_mask_uninit();
            return -1;
        }
    }
    // Timer failures are only logged, unlike thread-mask failures, and the load still succeeds.
    if (dvpp_set_vdec_timer_cpu_mask(info) != 0)
        COMM_LOG(3, "vdec set timer cpu mask failed.");
    if (dvpp_set_venc_timer_cpu_mask(info) != 0)
        COMM_LOG(3, "venc set timer cpumask failed.");
    if (dvpp_set_vpc_timer_cpu_mask(info) != 0)
        COMM_LOG(3, "vpc set timer cpumask failed.");
    return 0;
}

void dvpp_module_cpu_mask_uninit(void)
{
    struct dvpp_device_info *info = own_device_info();
    if (!info)
        return;
    // The loop covers every slot whatever g_device_num is, so it also suits a half-finished init:
    // kfree ignores null, and clearing each slot makes a second call harmless. Interrupt masks
    // held by the module records aren't freed here.
    for (u32 d = 0; d < DVPP_DEV_MAX; d++) {
        unsigned long **slots[] = {&info->vdec_thread_cpumask[d], &info->venc_thread_cpumask[d],
                                   &info->vpc_thread_cpumask[d]};
        for (unsigned long **s : slots) {
            kfree(*s);
            *s = nullptr;
        }
    }
}
