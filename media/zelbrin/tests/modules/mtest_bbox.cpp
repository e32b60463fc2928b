// Records black-box reports in place of the media common module.
#include <linux/module.h>
#include <linux/spinlock.h>

#include "mtest_bbox.h"

static DEFINE_SPINLOCK(g_bbox_lock);
static u64 g_codes[MTEST_BBOX_MAX];
static u32 g_ids[MTEST_BBOX_MAX];
static u32 g_count;

// Called from timer context with the reporter's lock held: no sleeping.
void dvpp_report_black_box(u64 code, u32 vpu_id)
{
    unsigned long flags;
    spin_lock_irqsave(&g_bbox_lock, flags);
    if (g_count < MTEST_BBOX_MAX) {
        // The store stops at the array bound but the count below goes on. After 70 reports g_count
        // is 70 while the arrays hold the first 64, so a reader can tell that six were dropped.
        g_codes[g_count] = code;
        g_ids[g_count] = vpu_id;
    }
    g_count++;
    spin_unlock_irqrestore(&g_bbox_lock, flags);
}
EXPORT_SYMBOL(dvpp_report_black_box);

u32 mtest_bbox_reports(u64 *codes, u32 *vpu_ids, u32 max)
{
    unsigned long flags;
    spin_lock_irqsave(&g_bbox_lock, flags);
    u32 n = g_count;
    // Either output pointer may be null. With 70 reports and max 100 the copy ends at 64, yet 70
    // is returned, so callers must bound their own loop as well.
    for (u32 i = 0; i < n && i < max && i < MTEST_BBOX_MAX; i++) {
        if (codes)
            codes[i] = g_codes[i];
        if (vpu_ids)
            vpu_ids[i] = g_ids[i];
    }
    spin_unlock_irqrestore(&g_bbox_lock, flags);
    return n;
}
EXPORT_SYMBOL(mtest_bbox_reports);

void mtest_bbox_clear(void)
{
    unsigned long flags;
    spin_lock_irqsave(&g_bbox_lock, flags);
    // Old entries stay in the arrays; later reports overwrite them from index 0.
    g_count = 0;
    spin_unlock_irqrestore(&g_bbox_lock, flags);
}
EXPORT_SYMBOL(mtest_bbox_clear);

static int __init mtest_bbox_init(void) { return 0; }
static void __exit mtest_bbox_exit(void) {}
module_init(mtest_bbox_init);
module_exit(mtest_bbox_exit);
MODULE_LICENSE("GPL");
