// The SoC resource manager: unit bitmaps per unified device id and kind.
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>

#include "../standin_journal/standin_journal.h"

#include "plimsor.h"

// Keeps one 64-bit unit bitmap per device id and resource kind in a static table and answers set
// and get calls from it. Both calls take the same path under one mutex: a due injected error
// first, then the argument checks, then the table, then a journal record with the outcome. The
// journal is initialised with that same mutex, so its records stand in the order in which the
// calls were carried out.
#define PLIMSOR_JOURNAL_MAX 4096

struct plimsor_res {
    // Tells a stored bitmap of 0 from none: after a set with 0, get succeeds and answers 0, where
    // an entry never set gives -ENODEV.
    bool set;
    u64 bitmap;
};

static DEFINE_MUTEX(plimsor_lock);
static struct plimsor_res plimsor_table[SOC_RESMNG_MAX_UDEVID][SOC_RES_KINDS];
static struct plimsor_journal_rec plimsor_journal_recs[PLIMSOR_JOURNAL_MAX];
static struct standin_journal plimsor_journal = STANDIN_JOURNAL_INIT(plimsor_journal_recs, &plimsor_lock);
static struct {
    int err;
    u32 count;
} plimsor_faults[PLIMSOR_CALLS];

// Journals the call with its outcome; under plimsor_lock.
static int plimsor_record(enum plimsor_call call, u32 udevid, u32 kind, u64 bitmap, int result)
{
    struct plimsor_journal_rec *r = (struct plimsor_journal_rec *)standin_journal_append_locked(&plimsor_journal);

    // Without a record only the journal entry is lost; the caller still gets its result.
    if (r) {
        r->call = call;
        r->udevid = udevid;
        r->kind = kind;
        r->bitmap = bitmap;
        r->result = result;
    }
    return result;
}

// Uses up one due failure, so plimsor_lock must be held. Armed with a count of 2, two calls get
// the error and the third gets 0.
static int plimsor_injected(enum plimsor_call call)
{
    if (!plimsor_faults[call].count)
        return 0;
    plimsor_faults[call].count--;
    return plimsor_faults[call].err;
}

int soc_resmng_dev_set_mia_res(u32 udevid, u32 kind, u64 bitmap, u32 len)
{
    int ret;

    mutex_lock(&plimsor_lock);
    // Comes before the argument checks, so a call with a bad id also consumes a due failure and
    // reports that error instead of -EINVAL.
    ret = plimsor_injected(PLIMSOR_SET);
    if (!ret && (udevid >= SOC_RESMNG_MAX_UDEVID || kind >= SOC_RES_KINDS || len != SOC_RES_BITMAP_LEN))
        ret = -EINVAL;
    if (!ret) {
        plimsor_table[udevid][kind].set = true;
        plimsor_table[udevid][kind].bitmap = bitmap;
    }
    plimsor_record(PLIMSOR_SET, udevid, kind, bitmap, ret);
    mutex_unlock(&plimsor_lock);
    return ret;
}
EXPORT_SYMBOL(soc_resmng_dev_set_mia_res);

int soc_resmng_dev_get_mia_res(u32 udevid, u32 kind, u64 *bitmap, u32 *len)
{
    // Stays 0 unless the lookup succeeds, which is why a failed get is journalled with bitmap 0.
    u64 value = 0;
    int ret;

    mutex_lock(&plimsor_lock);
    ret = plimsor_injected(PLIMSOR_GET);
    if (!ret && (udevid >= SOC_RESMNG_MAX_UDEVID || kind >= SOC_RES_KINDS || !bitmap || !len))
        ret = -EINVAL;
    // The table is indexed only while ret is 0, that is after the range check above has passed.
    if (!ret && !plimsor_table[udevid][kind].set)
        ret = -ENODEV;
    if (!ret) {
        value = plimsor_table[udevid][kind].bitmap;
        *bitmap = value;
        *len = SOC_RES_BITMAP_LEN;
    }
    plimsor_record(PLIMSOR_GET, udevid, kind, value, ret);
    mutex_unlock(&plimsor_lock);
    return ret;
}
EXPORT_SYMBOL(soc_resmng_dev_get_mia_res);

u32 plimsor_journal_count(void) { return standin_journal_count(&plimsor_journal); }
EXPORT_SYMBOL(plimsor_journal_count);

int plimsor_journal_get(u32 index, struct plimsor_journal_rec *out)
{
    return standin_journal_get(&plimsor_journal, index, out);
}
EXPORT_SYMBOL(plimsor_journal_get);

void plimsor_journal_clear(void) { standin_journal_clear(&plimsor_journal); }
EXPORT_SYMBOL(plimsor_journal_clear);

void plimsor_fail(enum plimsor_call call, int err, u32 count)
{
    // The cast turns a negative value into a large one, so one comparison covers both ends.
    if ((u32)call >= PLIMSOR_CALLS)
        return;
    mutex_lock(&plimsor_lock);
    plimsor_faults[call].err = err;
    // An err of 0 disarms the call, dropping failures still due.
    plimsor_faults[call].count = err ? count : 0;
    mutex_unlock(&plimsor_lock);
}
EXPORT_SYMBOL(plimsor_fail);

void plimsor_clear_dev(u32 udevid)
{
    if (udevid >= SOC_RESMNG_MAX_UDEVID)
        return;
    mutex_lock(&plimsor_lock);
    // The size is that of one device's row, so all its kinds go and other devices keep theirs.
    memset(plimsor_table[udevid], 0, sizeof(plimsor_table[udevid]));
    mutex_unlock(&plimsor_lock);
}
EXPORT_SYMBOL(plimsor_clear_dev);

static int __init plimsor_init(void)
{
    memset(plimsor_table, 0, sizeof(plimsor_table));
    memset(plimsor_faults, 0, sizeof(plimsor_faults));
    plimsor_journal.count = 0;
    return 0;
}

static void __exit plimsor_exit(void) {}

module_init(plimsor_init);
module_exit(plimsor_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("SoC resource manager");
