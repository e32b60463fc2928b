// The virtual-device manager: virtual functions of physical devices, their
// SoC resource records, split modes and total AI cores.
#include <linux/bitops.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>

#include "../standin_journal/standin_journal.h"

#include "polvarik.h"

// Tracks which virtual functions exist on each physical device and what each one owns. Creating a
// function stores its record in slot vfid - 1 and sets the matching bit; destroying it clears
// both. Use is not kept as a running total but worked out from the records of the set bits
// whenever a creation or an enquiry needs it. One mutex guards devices, faults and journal, and
// the four main operations bracket their work with polvarik_enter and polvarik_leave, so each is
// journalled with its outcome.
#define POLVARIK_JOURNAL_MAX 4096

struct polvarik_dev {
    // Zero after loading, and every template needs at least one core, so creation answers -EBUSY
    // until a total is set.
    u32 total_cores;
    u32 split_mode;
    // A bitmap of the AI CPUs the device has, not a count.
    u16 aicpu_total;
    u32 v40_total;
    u32 six_total[6];
    u32 vf_bitmap;  // bit vfid - 1: created
    // A slot means something only while its bit in vf_bitmap is set. It holds the creation record
    // alone, without the free and total parts of the longer enquiry record.
    u8 rec[VMNG_MAX_VF][VMNG_CREATE_REC_LEN];
};

static DEFINE_MUTEX(polvarik_lock);
static struct polvarik_dev polvarik_devs[VMNG_MAX_DEV];
static struct polvarik_journal_rec polvarik_journal_recs[POLVARIK_JOURNAL_MAX];
static struct standin_journal polvarik_journal = STANDIN_JOURNAL_INIT(polvarik_journal_recs, &polvarik_lock);
static struct {
    int err;
    u32 count;
} polvarik_faults[POLVARIK_CALLS];

// Indexed by template type, so the type must be checked against VMNG_DTYPE_MAX first.
static const u32 polvarik_dtype_cores[VMNG_DTYPE_MAX + 1] = {1, 2, 4, 8, 16};

// Copies bytes because a record is a plain byte buffer that need not be aligned for a u32. The
// offset is not checked here; the callers pass the fixed record offsets.
static u32 rd32(const u8 *rec, u32 off)
{
    u32 v;
    memcpy(&v, rec + off, sizeof(v));
    return v;
}

static u64 rd64(const u8 *rec, u32 off)
{
    u64 v;
    memcpy(&v, rec + off, sizeof(v));
    return v;
}

static void wr32(u8 *rec, u32 off, u32 v) { memcpy(rec + off, &v, sizeof(v)); }
static void wr16(u8 *rec, u32 off, u16 v) { memcpy(rec + off, &v, sizeof(v)); }
static void wr64(u8 *rec, u32 off, u64 v) { memcpy(rec + off, &v, sizeof(v)); }

// Journals a call and answers an injected failure when one is due (0 when
// none); under polvarik_lock.
static int polvarik_enter(enum polvarik_call call, u32 dev_id, u32 fid, u32 value)
{
    struct polvarik_journal_rec *r;
    int err = 0;

    // A due failure is used up before the caller checks its arguments, so even a call with bad
    // arguments consumes one.
    if (polvarik_faults[call].count) {
        polvarik_faults[call].count--;
        err = polvarik_faults[call].err;
    }
    r = (struct polvarik_journal_rec *)standin_journal_append_locked(&polvarik_journal);
    if (r) {
        r->call = call;
        r->dev_id = dev_id;
        r->fid = fid;
        r->value = value;
        r->result = err;
    }
    return err;
}

// Records the outcome of the call journalled last.
static int polvarik_leave(int result)
{
    // The last record belongs to this call because the lock has been held since polvarik_enter;
    // releasing it in between would let another call's record be overwritten.
    struct polvarik_journal_rec *r = (struct polvarik_journal_rec *)standin_journal_last_locked(&polvarik_journal);

    if (r)
        r->result = result;
    return result;
}

// Needs polvarik_lock. Reads the core count that creation wrote into each stored record, so a
// change to that field changes what is considered free.
static u32 polvarik_used_cores(const struct polvarik_dev *d)
{
    u32 used = 0;
    u32 i;

    for (i = 0; i < VMNG_MAX_VF; i++)
        if (d->vf_bitmap & (1u << i))
            used += rd32(d->rec[i], VMNG_SOC_AICORE);
    return used;
}

// Creation refuses overlapping bitmaps, so this union has one owner per bit.
static u16 polvarik_used_aicpu(const struct polvarik_dev *d)
{
    u16 used = 0;
    u32 i;

    for (i = 0; i < VMNG_MAX_VF; i++)
        if (d->vf_bitmap & (1u << i))
            used |= (u16)rd32(d->rec[i], VMNG_SOC_AICPU);
    return used;
}

int vmngh_create_container_vdev(u32 dev_id, u32 dtype, u32 *vfid, void *record)
{
    struct polvarik_dev *d;
    u8 *rec = (u8 *)record;
    u32 want;
    u32 cores;
    u16 aicpu;
    int ret;

    mutex_lock(&polvarik_lock);
    // Runs before the arguments are checked, so a null vfid is journalled as 0xFFFFFFFF instead of
    // being read.
    ret = polvarik_enter(POLVARIK_CREATE, dev_id, vfid ? *vfid : 0xFFFFFFFFu, dtype);
    if (ret)
        goto out;
    if (dev_id >= VMNG_MAX_DEV || dtype > VMNG_DTYPE_MAX || !vfid || !rec || *vfid > VMNG_MAX_VF) {
        ret = -EINVAL;
        goto out;
    }
    d = &polvarik_devs[dev_id];
    want = *vfid;
    if (want == 0) {
        // Finds the lowest clear bit: with functions 1, 2 and 4 present (bitmap 0xB), want stops
        // at 3.
        for (want = 1; want <= VMNG_MAX_VF; want++)
            if (!(d->vf_bitmap & (1u << (want - 1))))
                break;
        // The loop ran to 17 without a break, so all 16 functions are taken.
        if (want > VMNG_MAX_VF) {
            ret = -EBUSY;
            goto out;
        }
    } else if (d->vf_bitmap & (1u << (want - 1))) {
        ret = -EBUSY;
        goto out;
    }
    cores = polvarik_dtype_cores[dtype];
    aicpu = (u16)rd32(rec, VMNG_SOC_AICPU);
    // With 32 cores in total and 28 in use, a 4-core template just fits and an 8-core one (36) is
    // refused. AI CPUs are compared bit by bit: asking for 0x0C while 0x06 is owned collides on
    // 0x04, and a bit the device does not have is refused too.
    if (polvarik_used_cores(d) + cores > d->total_cores || (aicpu & polvarik_used_aicpu(d)) ||
        (aicpu & (u16)~d->aicpu_total)) {
        ret = -EBUSY;
        goto out;
    }
    // The template name stays within its 16 bytes, terminated.
    rec[VMNG_SOC_NAME + VMNG_TEMPLATE_NAME_LEN - 1] = 0;
    // An empty name gets one from the core count, such as "vir04" for 4 cores.
    if (!rec[VMNG_SOC_NAME])
        snprintf((char *)rec + VMNG_SOC_NAME, VMNG_TEMPLATE_NAME_LEN, "vir%02u", cores);
    // The template decides the core count; whatever the caller put in this field is replaced.
    wr32(rec, VMNG_SOC_AICORE, cores);
    if (!rd32(rec, VMNG_SOC_V456))
        wr32(rec, VMNG_SOC_V456, cores);
    // Copied after the edits above, so the stored record and the caller's are the same. Refusals
    // jump out before the first edit and leave the caller's record and *vfid as they were.
    memcpy(d->rec[want - 1], rec, VMNG_CREATE_REC_LEN);
    d->vf_bitmap |= 1u << (want - 1);
    *vfid = want;
out:
    polvarik_leave(ret);
    mutex_unlock(&polvarik_lock);
    return ret;
}
EXPORT_SYMBOL(vmngh_create_container_vdev);

int vmngh_destory_container_vdev(u32 dev_id, u32 vfid)
{
    int ret;

    mutex_lock(&polvarik_lock);
    ret = polvarik_enter(POLVARIK_DESTROY, dev_id, vfid, 0);
    if (ret)
        goto out;
    if (dev_id >= VMNG_MAX_DEV || vfid == 0 || vfid > VMNG_MAX_VF) {
        ret = -EINVAL;
        goto out;
    }
    if (!(polvarik_devs[dev_id].vf_bitmap & (1u << (vfid - 1)))) {
        ret = -ENODEV;
        goto out;
    }
    // Clearing the bit is what frees the cores and AI CPUs, since use is computed from set bits
    // only.
    polvarik_devs[dev_id].vf_bitmap &= ~(1u << (vfid - 1));
    memset(polvarik_devs[dev_id].rec[vfid - 1], 0, VMNG_CREATE_REC_LEN);
out:
    polvarik_leave(ret);
    mutex_unlock(&polvarik_lock);
    return ret;
}
EXPORT_SYMBOL(vmngh_destory_container_vdev);

int vmngh_enquire_soc_resource(u32 dev_id, u32 fid, void *record)
{
    struct polvarik_dev *d;
    u8 *rec = (u8 *)record;
    u64 used_v40 = 0;
    u64 used_six[6] = {0};
    u32 i, k;
    int ret;

    mutex_lock(&polvarik_lock);
    ret = polvarik_enter(POLVARIK_ENQUIRE, dev_id, fid, 0);
    if (ret)
        goto out;
    // Unlike in destroy, fid 0 is valid here and means the whole device.
    if (dev_id >= VMNG_MAX_DEV || fid > VMNG_MAX_VF || !rec) {
        ret = -EINVAL;
        goto out;
    }
    d = &polvarik_devs[dev_id];
    if (fid && !(d->vf_bitmap & (1u << (fid - 1)))) {
        ret = -ENODEV;
        goto out;
    }
    // Clears the full enquiry length, so fields not filled below read as 0. A refused call has not
    // touched the record.
    memset(rec, 0, VMNG_SOC_RES_LEN);
    if (fid) {
        memcpy(rec, d->rec[fid - 1], VMNG_CREATE_REC_LEN);
    } else {
        // The physical function stands for the whole device.
        wr64(rec, VMNG_SOC_V40, d->v40_total);
        wr32(rec, VMNG_SOC_V456, d->total_cores);
        wr32(rec, VMNG_SOC_AICPU, d->aicpu_total);
        // Six u32 values from 528 end at 552, right where the core count written next begins.
        for (k = 0; k < 6; k++)
            wr32(rec, VMNG_SOC_SIX + 4 * k, d->six_total[k]);
        wr32(rec, VMNG_SOC_AICORE, d->total_cores);
    }
    // Sums over all functions even when one was asked for, because the free part describes the
    // device.
    for (i = 0; i < VMNG_MAX_VF; i++) {
        if (!(d->vf_bitmap & (1u << i)))
            continue;
        used_v40 += rd64(d->rec[i], VMNG_SOC_V40);
        for (k = 0; k < 6; k++)
            used_six[k] += rd32(d->rec[i], VMNG_SOC_SIX + 4 * k);
    }
    // Creation does not compare this value or the six with the device totals, so their sums can
    // exceed them. With a total of 100 and 130 in use the answer is 0, not a wrapped number.
    wr32(rec, VMNG_SOC_FREE_V40, used_v40 >= d->v40_total ? 0 : (u32)(d->v40_total - used_v40));
    // A total of 0xFF with 0x0F owned leaves 0xF0 free.
    wr16(rec, VMNG_SOC_FREE_AICPU, (u16)(d->aicpu_total & ~polvarik_used_aicpu(d)));
    for (k = 0; k < 6; k++)
        wr32(rec, VMNG_SOC_FREE_SIX + 4 * k,
             used_six[k] >= d->six_total[k] ? 0 : (u32)(d->six_total[k] - used_six[k]));
    wr32(rec, VMNG_SOC_TOTAL_V40, d->v40_total);
    wr16(rec, VMNG_SOC_TOTAL_AICPU, d->aicpu_total);
    for (k = 0; k < 6; k++)
        wr32(rec, VMNG_SOC_TOTAL_SIX + 4 * k, d->six_total[k]);
out:
    polvarik_leave(ret);
    mutex_unlock(&polvarik_lock);
    return ret;
}
EXPORT_SYMBOL(vmngh_enquire_soc_resource);

u32 vmng_get_device_split_mode(u32 dev_id)
{
    u32 mode;

    // A device out of range reads as not split; this query is neither journalled nor open to
    // injected failures.
    if (dev_id >= VMNG_MAX_DEV)
        return VMNG_SPLIT_NONE;
    mutex_lock(&polvarik_lock);
    mode = polvarik_devs[dev_id].split_mode;
    mutex_unlock(&polvarik_lock);
    return mode;
}
EXPORT_SYMBOL(vmng_get_device_split_mode);

int vmngh_set_total_core_num(u32 dev_id, u32 total)
{
    int ret;

    mutex_lock(&polvarik_lock);
    ret = polvarik_enter(POLVARIK_SET_TOTAL, dev_id, 0, total);
    if (!ret && dev_id >= VMNG_MAX_DEV)
        ret = -EINVAL;
    // The new total is not compared with the cores in use. Lowering it below them keeps the
    // existing functions and only makes further creations fail.
    if (!ret)
        polvarik_devs[dev_id].total_cores = total;
    polvarik_leave(ret);
    mutex_unlock(&polvarik_lock);
    return ret;
}
EXPORT_SYMBOL(vmngh_set_total_core_num);

u32 polvarik_journal_count(void) { return standin_journal_count(&polvarik_journal); }
EXPORT_SYMBOL(polvarik_journal_count);

int polvarik_journal_get(u32 index, struct polvarik_journal_rec *out)
{
    return standin_journal_get(&polvarik_journal, index, out);
}
EXPORT_SYMBOL(polvarik_journal_get);

void polvarik_journal_clear(void) { standin_journal_clear(&polvarik_journal); }
EXPORT_SYMBOL(polvarik_journal_clear);

void polvarik_fail(enum polvarik_call call, int err, u32 count)
{
    if ((u32)call >= POLVARIK_CALLS)
        return;
    mutex_lock(&polvarik_lock);
    polvarik_faults[call].err = err;
    // An err of 0 cancels failures still due.
    polvarik_faults[call].count = err ? count : 0;
    mutex_unlock(&polvarik_lock);
}
EXPORT_SYMBOL(polvarik_fail);

void polvarik_set_split_mode(u32 dev_id, u32 mode)
{
    if (dev_id >= VMNG_MAX_DEV)
        return;
    mutex_lock(&polvarik_lock);
    polvarik_devs[dev_id].split_mode = mode;
    mutex_unlock(&polvarik_lock);
}
EXPORT_SYMBOL(polvarik_set_split_mode);

int polvarik_set_device_res(u32 dev_id, u16 aicpu_bitmap, u32 v40, const u32 six[6])
{
    if (dev_id >= VMNG_MAX_DEV)
        return -EINVAL;
    mutex_lock(&polvarik_lock);
    polvarik_devs[dev_id].aicpu_total = aicpu_bitmap;
    polvarik_devs[dev_id].v40_total = v40;
    // A null `six` sets all six totals to 0. Records of functions already created stay as they
    // are.
    for (int k = 0; k < 6; k++)
        polvarik_devs[dev_id].six_total[k] = six ? six[k] : 0;
    mutex_unlock(&polvarik_lock);
    return 0;
}
EXPORT_SYMBOL(polvarik_set_device_res);

u32 polvarik_total_core_num(u32 dev_id)
{
    u32 n;

    if (dev_id >= VMNG_MAX_DEV)
        return 0;
    mutex_lock(&polvarik_lock);
    n = polvarik_devs[dev_id].total_cores;
    mutex_unlock(&polvarik_lock);
    return n;
}
EXPORT_SYMBOL(polvarik_total_core_num);

u32 polvarik_vf_bitmap(u32 dev_id)
{
    u32 b;

    if (dev_id >= VMNG_MAX_DEV)
        return 0;
    mutex_lock(&polvarik_lock);
    // A snapshot: functions may come and go once the lock is released.
    b = polvarik_devs[dev_id].vf_bitmap;
    mutex_unlock(&polvarik_lock);
    return b;
}
EXPORT_SYMBOL(polvarik_vf_bitmap);

u32 polvarik_vf_core_num(u32 dev_id, u32 vfid)
{
    u32 n = 0;

    if (dev_id >= VMNG_MAX_DEV || vfid == 0 || vfid > VMNG_MAX_VF)
        return 0;
    mutex_lock(&polvarik_lock);
    if (polvarik_devs[dev_id].vf_bitmap & (1u << (vfid - 1)))
        n = rd32(polvarik_devs[dev_id].rec[vfid - 1], VMNG_SOC_AICORE);
    mutex_unlock(&polvarik_lock);
    return n;
}
EXPORT_SYMBOL(polvarik_vf_core_num);

int polvarik_vf_register(void);
void polvarik_vf_unregister(void);

static int __init polvarik_init(void)
{
    // State is cleared before the driver is registered, because registration can probe matching
    // devices at once. A failed registration becomes the result of the module's init.
    memset(polvarik_devs, 0, sizeof(polvarik_devs));
    memset(polvarik_faults, 0, sizeof(polvarik_faults));
    polvarik_journal.count = 0;
    return polvarik_vf_register();
}

// Unregistering the driver also runs its remove callback for the functions still bound.
static void __exit polvarik_exit(void) { polvarik_vf_unregister(); }

module_init(polvarik_init);
module_exit(polvarik_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("virtual-device manager");
