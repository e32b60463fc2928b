// The black-box stand-in: registrations with their reserved areas,
// registered exceptions, reports and dump requests, with failure injection.
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <hw/regbank.h>

#include "dulvarn.h"

// Keeps modules by id, exceptions and reports in arrival order, and the last dump completion, so
// that tests can see what a client told the black box. The bbox_ calls check for an injected
// failure and then change these tables; the dulvarn_test_ calls read them, set up failures or
// areas, and start dumps. One spin lock guards the shared state while the calls run. It is
// released before banks are destroyed and before a dump callback runs, as the completion path
// takes it again.
#define DULVARN_MAX_EXCEPTIONS 256
#define DULVARN_MAX_REPORTS 128

// A module's own area is reserved memory as on the device: a bank at a
// physical address of its own, so the module maps it with `ioremap` as it
// would the real one.
#define DULVARN_AREA_PHYS(id) (0x5B0000000000ull + (u64)(id) * BBOX_AREA_SIZE)

// One registration. The area's address and length are stored apart from the bank, so they can be
// reported for a test's bank as well, which is not destroyed here.
struct dulvarn_module {
    struct bbox_module_ops ops;
    struct hw_regbank *area;  // owned, or null when the area is a test's bank
    u64 area_phys;
    u32 area_len;
};
static struct dulvarn_module *dulvarn_modules[BBOX_MODULE_MAX];
// Parallel to dulvarn_exception_records: index i in both is the same exception, and the first
// dulvarn_exception_count places are valid. Both must be shifted together.
static u32 dulvarn_exceptions[DULVARN_MAX_EXCEPTIONS];
static u8 dulvarn_exception_records[DULVARN_MAX_EXCEPTIONS][BBOX_EXCEPTION_RECORD_SIZE];
static int dulvarn_exception_count;
static u8 dulvarn_reports[DULVARN_MAX_REPORTS][BBOX_REPORT_SIZE];
static int dulvarn_report_count;
static u8 dulvarn_completion[BBOX_COMPLETION_SIZE];
static bool dulvarn_completed;
// One injection shared by all the bbox_ calls: whichever call comes next uses up the skip or the
// count.
static int dulvarn_fail_err, dulvarn_fail_count, dulvarn_fail_skip;
// In force while dulvarn_next_area_len is not zero. A registration reads the pair without
// resetting it.
static u64 dulvarn_next_area_phys;
static u32 dulvarn_next_area_len;
// Reports come from timers and interrupts: the state is under a spin lock.
static DEFINE_SPINLOCK(dulvarn_lock);
// Returns the saved interrupt state, which the caller keeps in a local and passes to
// dulvarn_lock_give. The lock does not nest, so a holder must not call a function that takes it.
static unsigned long dulvarn_lock_take(void)
{
    unsigned long flags;
    spin_lock_irqsave(&dulvarn_lock, flags);
    return flags;
}
static void dulvarn_lock_give(unsigned long flags) { spin_unlock_irqrestore(&dulvarn_lock, flags); }

// The injected failure for this call, or 1 (no failure); under the lock.
static bool dulvarn_take_failure(int *err)
{
    // True means the call must fail with *err; on false *err is left unset. With skip 2 and count
    // 1, two calls pass, the third fails and the fourth passes again.
    if (dulvarn_fail_count <= 0)
        return false;
    if (dulvarn_fail_skip > 0) {
        dulvarn_fail_skip--;
        return false;
    }
    dulvarn_fail_count--;
    *err = dulvarn_fail_err;
    return true;
}

// Stores a copy of the ops under the module id and reports the area's physical address and length
// through result. On failure result is untouched, and both the record and the bank made for this
// call are released.
int bbox_register_module(const struct bbox_module_ops *ops, struct bbox_module_result *result)
{
    // Checked before the injection, so a bad call does not use up an injected failure. The id is a
    // u32 here and needs the range check; the u8 ids elsewhere cannot exceed the 256-slot table.
    if (!ops || !result || !ops->ops_dump || ops->module_id >= BBOX_MODULE_MAX)
        return -EINVAL;
    int err;
    // Made before the lock is taken; the area goes again when a test hands
    // out its own. The bank cannot be made while the module is registered
    // (its area is still there): that case answers -EEXIST below.
    struct dulvarn_module *m = (struct dulvarn_module *)kzalloc(sizeof(*m), GFP_KERNEL);
    // GFP_KERNEL allocation may sleep, which is not allowed under a spin lock. For id 10 the bank
    // lies at 0x5B0000000000 + 10 * 0x40000 = 0x5B0000280000.
    struct hw_regbank *area = hw_regbank_create("bbox_module_area", DULVARN_AREA_PHYS(ops->module_id), BBOX_AREA_SIZE);
    unsigned long dulvarn_flags = dulvarn_lock_take();
    if (dulvarn_take_failure(&err)) {
        dulvarn_lock_give(dulvarn_flags);
        kfree(m);
        if (area)
            hw_regbank_destroy(area);
        return err;
    }
    if (dulvarn_modules[ops->module_id] || !m || !area) {
        // Read while the lock is still held, so the answer fits the state that led into this
        // branch. An existing registration takes precedence over a failed allocation.
        bool exists = dulvarn_modules[ops->module_id] != NULL;
        dulvarn_lock_give(dulvarn_flags);
        kfree(m);
        if (area)
            hw_regbank_destroy(area);
        return exists ? -EEXIST : -ENOMEM;
    }
    bool own = dulvarn_next_area_len == 0;
    m->ops = *ops;
    // Null marks the area as a test's bank, which tells unregistering and module exit to leave it
    // alone.
    m->area = own ? area : NULL;
    m->area_phys = own ? DULVARN_AREA_PHYS(ops->module_id) : dulvarn_next_area_phys;
    m->area_len = own ? BBOX_AREA_SIZE : dulvarn_next_area_len;
    dulvarn_modules[ops->module_id] = m;
    result->log_addr = m->area_phys;
    result->log_len = m->area_len;
    dulvarn_lock_give(dulvarn_flags);
    // The bank made above was not handed out, so nothing else refers to it.
    if (!own)
        hw_regbank_destroy(area);
    return 0;
}
EXPORT_SYMBOL(bbox_register_module);

// The slot is emptied under the lock and the record freed after it, so later lookups no longer
// find a record that is going away. An injected failure leaves the module registered.
int bbox_unregister_module(u8 module_id)
{
    int err;
    unsigned long dulvarn_flags = dulvarn_lock_take();
    if (dulvarn_take_failure(&err)) {
        dulvarn_lock_give(dulvarn_flags);
        return err;
    }
    struct dulvarn_module *m = dulvarn_modules[module_id];
    dulvarn_modules[module_id] = NULL;
    dulvarn_lock_give(dulvarn_flags);
    if (!m)
        return -ENOENT;
    if (m->area)
        hw_regbank_destroy(m->area);
    kfree(m);
    return 0;
}
EXPORT_SYMBOL(bbox_unregister_module);

// Answers 1 for success and 0 for failure, unlike the errno style of its neighbours, so an
// injected error also comes back as 0.
int bbox_register_exception(const void *exception_record)
{
    if (!exception_record)
        return 0;
    u32 id;
    memcpy(&id, exception_record, sizeof(id));
    int err, ret = 0;
    unsigned long dulvarn_flags = dulvarn_lock_take();
    if (dulvarn_take_failure(&err)) {
        dulvarn_lock_give(dulvarn_flags);
        return 0;
    }
    // A known id counts as success and keeps its first record; the new one is not copied. A new id
    // is refused once the table holds 256.
    for (int i = 0; i < dulvarn_exception_count; i++)
        if (dulvarn_exceptions[i] == id)
            ret = 1;
    if (!ret && dulvarn_exception_count < DULVARN_MAX_EXCEPTIONS) {
        memcpy(dulvarn_exception_records[dulvarn_exception_count], exception_record, BBOX_EXCEPTION_RECORD_SIZE);
        dulvarn_exceptions[dulvarn_exception_count++] = id;
        ret = 1;
    }
    dulvarn_lock_give(dulvarn_flags);
    return ret;
}
EXPORT_SYMBOL(bbox_register_exception);

int bbox_unregister_exception(u32 exception_id)
{
    int err, ret = -ENOENT;
    unsigned long dulvarn_flags = dulvarn_lock_take();
    if (dulvarn_take_failure(&err)) {
        dulvarn_lock_give(dulvarn_flags);
        return err;
    }
    // Removing B from A, B, C moves C and its record to index 1 and lowers the count to 2.
    for (int i = 0; i < dulvarn_exception_count; i++)
        if (dulvarn_exceptions[i] == exception_id) {
            // Later registrations move up one place, so indexes keep the
            // registration order.
            for (int j = i + 1; j < dulvarn_exception_count; j++) {
                dulvarn_exceptions[j - 1] = dulvarn_exceptions[j];
                memcpy(dulvarn_exception_records[j - 1], dulvarn_exception_records[j], BBOX_EXCEPTION_RECORD_SIZE);
            }
            dulvarn_exception_count--;
            ret = 0;
            break;
        }
    dulvarn_lock_give(dulvarn_flags);
    return ret;
}
EXPORT_SYMBOL(bbox_unregister_exception);

// Copies the report if its exception id is registered. An unknown id gives -ENOENT and leaves the
// log unchanged.
int bbox_exception_report(const void *report)
{
    if (!report)
        return -EINVAL;
    u32 id;
    memcpy(&id, (const u8 *)report + 4, sizeof(id));
    int err, ret = -ENOENT;
    unsigned long dulvarn_flags = dulvarn_lock_take();
    if (dulvarn_take_failure(&err)) {
        dulvarn_lock_give(dulvarn_flags);
        return err;
    }
    for (int i = 0; i < dulvarn_exception_count; i++)
        if (dulvarn_exceptions[i] == id)
            ret = 0;
    // With 128 reports kept, further ones are still answered with 0 but are not stored, so the log
    // holds the earliest.
    if (ret == 0 && dulvarn_report_count < DULVARN_MAX_REPORTS)
        memcpy(dulvarn_reports[dulvarn_report_count++], report, BBOX_REPORT_SIZE);
    dulvarn_lock_give(dulvarn_flags);
    return ret;
}
EXPORT_SYMBOL(bbox_exception_report);

// ---------------------------------------------------------------- test API
void dulvarn_test_fail_after(int skip, int err, int count)
{
    // The three fields change under one lock hold, so a concurrent call cannot see a half-set
    // injection. A new setting replaces what was left of the old one.
    unsigned long dulvarn_flags = dulvarn_lock_take();
    dulvarn_fail_skip = skip;
    dulvarn_fail_err = err;
    dulvarn_fail_count = count;
    dulvarn_lock_give(dulvarn_flags);
}
EXPORT_SYMBOL(dulvarn_test_fail_after);
void dulvarn_test_fail(int err, int count) { dulvarn_test_fail_after(0, err, count); }
EXPORT_SYMBOL(dulvarn_test_fail);

// Handed to the module's dump as its completion callback. It copies the record, so the module may
// reuse its buffer once this returns.
static void dulvarn_dump_done(const void *completion)
{
    unsigned long dulvarn_flags = dulvarn_lock_take();
    memcpy(dulvarn_completion, completion, BBOX_COMPLETION_SIZE);
    dulvarn_completed = true;
    dulvarn_lock_give(dulvarn_flags);
}

// Builds a request and calls the module's dump on the caller's thread. A return of 0 says that the
// callback ran; whether it completed is told by dulvarn_test_last_completion.
int dulvarn_test_request_dump(u8 module_id, u32 exception_id, u8 tag, u32 core_id)
{
    unsigned long dulvarn_flags = dulvarn_lock_take();
    struct dulvarn_module *m = dulvarn_modules[module_id];
    // The pointer is copied under the lock because the callback has to run without it:
    // dulvarn_dump_done takes the same lock.
    void (*dump)(const void *, bbox_dump_done_t) = m ? m->ops.ops_dump : NULL;
    // Cleared before the dump starts, so an older completion cannot pass for this one. It is
    // cleared even when the module turns out not to be registered.
    dulvarn_completed = false;
    dulvarn_lock_give(dulvarn_flags);
    if (!dump)
        return -ENOENT;
    u8 req[BBOX_DUMP_REQUEST_SIZE] = {};
    // Fixed time values keep the request the same from run to run.
    u64 sec = 1000, usec = 250;
    memcpy(req + 4, &exception_id, 4);
    req[8] = module_id;
    req[9] = tag;
    memcpy(req + 16, &sec, 8);
    memcpy(req + 24, &usec, 8);
    memcpy(req + 32, &core_id, 4);
    dump(req, dulvarn_dump_done);
    return 0;
}
EXPORT_SYMBOL(dulvarn_test_request_dump);

int dulvarn_test_last_completion(void *out24)
{
    unsigned long dulvarn_flags = dulvarn_lock_take();
    bool done = dulvarn_completed;
    if (done && out24)
        memcpy(out24, dulvarn_completion, BBOX_COMPLETION_SIZE);
    dulvarn_lock_give(dulvarn_flags);
    return done ? 0 : -ENOENT;
}
EXPORT_SYMBOL(dulvarn_test_last_completion);

int dulvarn_test_report_count(void)
{
    unsigned long dulvarn_flags = dulvarn_lock_take();
    int n = dulvarn_report_count;
    dulvarn_lock_give(dulvarn_flags);
    return n;
}
EXPORT_SYMBOL(dulvarn_test_report_count);

int dulvarn_test_report(int index, void *out32)
{
    int ret = -ENOENT;
    unsigned long dulvarn_flags = dulvarn_lock_take();
    if (index >= 0 && index < dulvarn_report_count && out32) {
        memcpy(out32, dulvarn_reports[index], BBOX_REPORT_SIZE);
        ret = 0;
    }
    dulvarn_lock_give(dulvarn_flags);
    return ret;
}
EXPORT_SYMBOL(dulvarn_test_report);

// Resetting the count is enough, as readers check their index against it; the next report
// overwrites slot 0.
void dulvarn_test_clear_reports(void)
{
    unsigned long dulvarn_flags = dulvarn_lock_take();
    dulvarn_report_count = 0;
    dulvarn_lock_give(dulvarn_flags);
}
EXPORT_SYMBOL(dulvarn_test_clear_reports);

bool dulvarn_test_registered(u8 module_id)
{
    unsigned long dulvarn_flags = dulvarn_lock_take();
    bool r = dulvarn_modules[module_id] != NULL;
    dulvarn_lock_give(dulvarn_flags);
    return r;
}
EXPORT_SYMBOL(dulvarn_test_registered);

void dulvarn_test_set_area(u64 phys, u32 len)
{
    unsigned long dulvarn_flags = dulvarn_lock_take();
    dulvarn_next_area_phys = phys;
    dulvarn_next_area_len = len;
    dulvarn_lock_give(dulvarn_flags);
}
EXPORT_SYMBOL(dulvarn_test_set_area);

// An unregistered module gives address 0 and, when len is given, length 0.
u64 dulvarn_test_area(u8 module_id, u32 *len)
{
    unsigned long dulvarn_flags = dulvarn_lock_take();
    struct dulvarn_module *m = dulvarn_modules[module_id];
    u64 phys = m ? m->area_phys : 0;
    if (len)
        *len = m ? m->area_len : 0;
    dulvarn_lock_give(dulvarn_flags);
    return phys;
}
EXPORT_SYMBOL(dulvarn_test_area);

int dulvarn_test_exception_count(void)
{
    unsigned long dulvarn_flags = dulvarn_lock_take();
    int n = dulvarn_exception_count;
    dulvarn_lock_give(dulvarn_flags);
    return n;
}
EXPORT_SYMBOL(dulvarn_test_exception_count);

int dulvarn_test_exception_record(int index, void *out104)
{
    int ret = -ENOENT;
    unsigned long dulvarn_flags = dulvarn_lock_take();
    if (index >= 0 && index < dulvarn_exception_count && out104) {
        memcpy(out104, dulvarn_exception_records[index], BBOX_EXCEPTION_RECORD_SIZE);
        ret = 0;
    }
    dulvarn_lock_give(dulvarn_flags);
    return ret;
}
EXPORT_SYMBOL(dulvarn_test_exception_record);

static int __init dulvarn_init(void) { return 0; }
// Releases what clients left registered, destroying only the banks owned here, and resets the
// counts that mark table entries as valid.
static void __exit dulvarn_exit(void)
{
    for (int i = 0; i < BBOX_MODULE_MAX; i++)
        if (dulvarn_modules[i]) {
            if (dulvarn_modules[i]->area)
                hw_regbank_destroy(dulvarn_modules[i]->area);
            kfree(dulvarn_modules[i]);
            dulvarn_modules[i] = NULL;
        }
    dulvarn_exception_count = 0;
    dulvarn_report_count = 0;
    dulvarn_fail_count = 0;
    dulvarn_fail_skip = 0;
    dulvarn_completed = false;
    dulvarn_next_area_phys = 0;
    dulvarn_next_area_len = 0;
}
module_init(dulvarn_init);
module_exit(dulvarn_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("black-box service stand-in");
