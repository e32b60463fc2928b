// Status lists of safety interrupts read from the register models, handed
// to the fault-management stand-in's interrupt entry.
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/string.h>

#include "dfm.h"
#include "dfm_hwirq.h"

// Turns a descriptor's hardware records into a status list and raises the interrupt with it. Each
// record's window is mapped, its registers are read and filtered by mask, and its optional
// clear-write is issued; the collected entries then go to dfm_test_raise_safety_irq. Fields are
// copied out by byte offset with memcpy, so the records need no C type or alignment.
template <typename T> static T rec_get(const u8 *rec, size_t off)
{
    T v;
    memcpy(&v, rec + off, sizeof(v));
    return v;
}

int dfm_hwirq_raise(u32 dev_id, u32 index, const void *desc_arg, u32 *entries_out)
{
    const u8 *desc = (const u8 *)desc_arg;
    if (!desc)
        return -EINVAL;
    u32 nrec = rec_get<u32>(desc, 32);
    const u8 *recs = rec_get<const u8 *>(desc, 64);
    // A count of zero with a null pointer is accepted: the interrupt is then raised with an empty
    // list.
    if (nrec && !recs)
        return -EINVAL;
    struct dfm_status_entry entries[DFM_HWIRQ_MAX_ENTRIES] = {};
    // The windows stay mapped until the handler has returned, because reg_base in the entries
    // points into them.
    void __iomem *maps[DFM_HWIRQ_MAX_ENTRIES] = {};
    u32 n = 0, nmaps = 0;
    int ret = 0;
    for (u32 r = 0; r < nrec && !ret; r++) {
        const u8 *rec = recs + (size_t)r * DFM_HW_REC_SIZE;
        u64 phys = rec_get<u64>(rec, DFM_HW_PHYS_BASE);
        u64 size = rec_get<u64>(rec, DFM_HW_WIN_SIZE);
        if (nmaps == DFM_HWIRQ_MAX_ENTRIES) {
            ret = -EINVAL;
            break;
        }
        void __iomem *base = ioremap(phys, size);
        if (!base) {
            ret = -ENXIO;
            break;
        }
        maps[nmaps++] = base;
        u32 seen[3];
        u32 nseen = 0;
        for (u32 p = 0; p < 3; p++) {
            // The pairs start at 56, 64 and 72, each with its mask four bytes further on, and end
            // where DFM_HW_DO_WRITE (80) begins.
            u32 off = rec_get<u32>(rec, DFM_HW_REG_PAIRS + 8 * p);
            u32 mask = rec_get<u32>(rec, DFM_HW_REG_PAIRS + 8 * p + 4);
            bool dup = false;
            for (u32 i = 0; i < nseen; i++)
                dup = dup || seen[i] == off;
            if (dup || off + 4 > size)
                continue;
            // Noted before the value is tested, so the first pair naming an offset decides with
            // its mask and a later pair with the same offset is skipped.
            seen[nseen++] = off;
            u32 v = readl((u8 __iomem *)base + off);
            // The mask only selects; the entry keeps the full value. With mask 0x0F, a value of
            // 0x30 is skipped, while 0x31 is listed as 0x31.
            if ((mask ? v & mask : v) == 0)
                continue;
            if (n == DFM_HWIRQ_MAX_ENTRIES)
                break;
            struct dfm_status_entry *e = &entries[n++];
            e->emu_id = rec_get<u32>(rec, DFM_HW_EMU_ID);
            e->report_code = rec_get<u32>(rec, DFM_HW_REPORT_CODE);
            e->phys_base = phys;
            e->reg_base = (u64)(uintptr_t)base;
            e->reg_offset = off;
            e->reg_value = v;
        }
        // The write follows the reads, since clearing first could wipe the status being collected.
        u32 woff = rec_get<u32>(rec, DFM_HW_WRITE_OFFSET);
        if (rec_get<u8>(rec, DFM_HW_DO_WRITE) == 1 && woff + 4 <= size)
            writel(rec_get<u32>(rec, DFM_HW_WRITE_VALUE), (u8 __iomem *)base + woff);
    }
    // After an error the handler is not called, though clear-writes of earlier records have
    // already been made.
    if (!ret)
        ret = dfm_test_raise_safety_irq(dev_id, index, entries, n);
    for (u32 i = 0; i < nmaps; i++)
        iounmap(maps[i]);
    if (entries_out)
        *entries_out = n;
    return ret;
}
EXPORT_SYMBOL(dfm_hwirq_raise);

static int __init dfm_hwirq_init(void) { return 0; }
static void __exit dfm_hwirq_exit(void) {}
module_init(dfm_hwirq_init);
module_exit(dfm_hwirq_exit);
MODULE_LICENSE("GPL");
