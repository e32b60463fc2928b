// The black-box stand-in: registrations with their reserved areas,
// registered exceptions, reports and dump requests, with failure injection.
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "dulvarn.h"

#define DULVARN_MAX_EXCEPTIONS 256
#define DULVARN_MAX_REPORTS 128

struct dulvarn_module {
    struct bbox_module_ops ops;
    void *area;  // owned, or null when the area is a test's bank
    u64 area_phys;
    u32 area_len;
};
static struct dulvarn_module *dulvarn_modules[BBOX_MODULE_MAX];
static u32 dulvarn_exceptions[DULVARN_MAX_EXCEPTIONS];
static u8 dulvarn_exception_records[DULVARN_MAX_EXCEPTIONS][BBOX_EXCEPTION_RECORD_SIZE];
static int dulvarn_exception_count;
static u8 dulvarn_reports[DULVARN_MAX_REPORTS][BBOX_REPORT_SIZE];
static int dulvarn_report_count;
static u8 dulvarn_completion[BBOX_COMPLETION_SIZE];
static bool dulvarn_completed;
static int dulvarn_fail_err, dulvarn_fail_count, dulvarn_fail_skip;
static u64 dulvarn_next_area_phys;
static u32 dulvarn_next_area_len;
static DEFINE_MUTEX(dulvarn_lock);

// The injected failure for this call, or 1 (no failure); under the lock.
static bool dulvarn_take_failure(int *err)
{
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

int bbox_register_module(const struct bbox_module_ops *ops, struct bbox_module_result *result)
{
    if (!ops || !result || !ops->ops_dump || ops->module_id >= BBOX_MODULE_MAX)
        return -EINVAL;
    int err;
    mutex_lock(&dulvarn_lock);
    if (dulvarn_take_failure(&err)) {
        mutex_unlock(&dulvarn_lock);
        return err;
    }
    if (dulvarn_modules[ops->module_id]) {
        mutex_unlock(&dulvarn_lock);
        return -EEXIST;
    }
    struct dulvarn_module *m = (struct dulvarn_module *)kzalloc(sizeof(*m), GFP_KERNEL);
    bool own = dulvarn_next_area_len == 0;
    void *area = own ? kzalloc(BBOX_AREA_SIZE, GFP_KERNEL) : NULL;
    if (!m || (own && !area)) {
        kfree(m);
        kfree(area);
        mutex_unlock(&dulvarn_lock);
        return -ENOMEM;
    }
    m->ops = *ops;
    m->area = area;
    m->area_phys = own ? virt_to_phys(area) : dulvarn_next_area_phys;
    m->area_len = own ? BBOX_AREA_SIZE : dulvarn_next_area_len;
    dulvarn_modules[ops->module_id] = m;
    result->log_addr = m->area_phys;
    result->log_len = m->area_len;
    mutex_unlock(&dulvarn_lock);
    return 0;
}
EXPORT_SYMBOL(bbox_register_module);

int bbox_unregister_module(u8 module_id)
{
    int err;
    mutex_lock(&dulvarn_lock);
    if (dulvarn_take_failure(&err)) {
        mutex_unlock(&dulvarn_lock);
        return err;
    }
    struct dulvarn_module *m = dulvarn_modules[module_id];
    dulvarn_modules[module_id] = NULL;
    mutex_unlock(&dulvarn_lock);
    if (!m)
        return -ENOENT;
    kfree(m->area);
    kfree(m);
    return 0;
}
EXPORT_SYMBOL(bbox_unregister_module);

int bbox_register_exception(const void *exception_record)
{
    if (!exception_record)
        return 0;
    u32 id;
    memcpy(&id, exception_record, sizeof(id));
    int err, ret = 0;
    mutex_lock(&dulvarn_lock);
    if (dulvarn_take_failure(&err)) {
        mutex_unlock(&dulvarn_lock);
        return 0;
    }
    for (int i = 0; i < dulvarn_exception_count; i++)
        if (dulvarn_exceptions[i] == id)
            ret = 1;
    if (!ret && dulvarn_exception_count < DULVARN_MAX_EXCEPTIONS) {
        memcpy(dulvarn_exception_records[dulvarn_exception_count], exception_record, BBOX_EXCEPTION_RECORD_SIZE);
        dulvarn_exceptions[dulvarn_exception_count++] = id;
        ret = 1;
    }
    mutex_unlock(&dulvarn_lock);
    return ret;
}
EXPORT_SYMBOL(bbox_register_exception);

int bbox_unregister_exception(u32 exception_id)
{
    int err, ret = -ENOENT;
    mutex_lock(&dulvarn_lock);
    if (dulvarn_take_failure(&err)) {
        mutex_unlock(&dulvarn_lock);
        return err;
    }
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
    mutex_unlock(&dulvarn_lock);
    return ret;
}
EXPORT_SYMBOL(bbox_unregister_exception);

int bbox_exception_report(const void *report)
{
    if (!report)
        return -EINVAL;
    u32 id;
    memcpy(&id, (const u8 *)report + 4, sizeof(id));
    int err, ret = -ENOENT;
    mutex_lock(&dulvarn_lock);
    if (dulvarn_take_failure(&err)) {
        mutex_unlock(&dulvarn_lock);
        return err;
    }
    for (int i = 0; i < dulvarn_exception_count; i++)
        if (dulvarn_exceptions[i] == id)
            ret = 0;
    if (ret == 0 && dulvarn_report_count < DULVARN_MAX_REPORTS)
        memcpy(dulvarn_reports[dulvarn_report_count++], report, BBOX_REPORT_SIZE);
    mutex_unlock(&dulvarn_lock);
    return ret;
}
EXPORT_SYMBOL(bbox_exception_report);

// ---------------------------------------------------------------- test API
void dulvarn_test_fail_after(int skip, int err, int count)
{
    mutex_lock(&dulvarn_lock);
    dulvarn_fail_skip = skip;
    dulvarn_fail_err = err;
    dulvarn_fail_count = count;
    mutex_unlock(&dulvarn_lock);
}
EXPORT_SYMBOL(dulvarn_test_fail_after);
void dulvarn_test_fail(int err, int count) { dulvarn_test_fail_after(0, err, count); }
EXPORT_SYMBOL(dulvarn_test_fail);

static void dulvarn_dump_done(const void *completion)
{
    mutex_lock(&dulvarn_lock);
    memcpy(dulvarn_completion, completion, BBOX_COMPLETION_SIZE);
    dulvarn_completed = true;
    mutex_unlock(&dulvarn_lock);
}

int dulvarn_test_request_dump(u8 module_id, u32 exception_id, u8 tag, u32 core_id)
{
    mutex_lock(&dulvarn_lock);
    struct dulvarn_module *m = dulvarn_modules[module_id];
    void (*dump)(const void *, bbox_dump_done_t) = m ? m->ops.ops_dump : NULL;
    dulvarn_completed = false;
    mutex_unlock(&dulvarn_lock);
    if (!dump)
        return -ENOENT;
    u8 req[BBOX_DUMP_REQUEST_SIZE] = {};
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
    mutex_lock(&dulvarn_lock);
    bool done = dulvarn_completed;
    if (done && out24)
        memcpy(out24, dulvarn_completion, BBOX_COMPLETION_SIZE);
    mutex_unlock(&dulvarn_lock);
    return done ? 0 : -ENOENT;
}
EXPORT_SYMBOL(dulvarn_test_last_completion);

int dulvarn_test_report_count(void)
{
    mutex_lock(&dulvarn_lock);
    int n = dulvarn_report_count;
    mutex_unlock(&dulvarn_lock);
    return n;
}
EXPORT_SYMBOL(dulvarn_test_report_count);

int dulvarn_test_report(int index, void *out32)
{
    int ret = -ENOENT;
    mutex_lock(&dulvarn_lock);
    if (index >= 0 && index < dulvarn_report_count && out32) {
        memcpy(out32, dulvarn_reports[index], BBOX_REPORT_SIZE);
        ret = 0;
    }
    mutex_unlock(&dulvarn_lock);
    return ret;
}
EXPORT_SYMBOL(dulvarn_test_report);

bool dulvarn_test_registered(u8 module_id)
{
    mutex_lock(&dulvarn_lock);
    bool r = dulvarn_modules[module_id] != NULL;
    mutex_unlock(&dulvarn_lock);
    return r;
}
EXPORT_SYMBOL(dulvarn_test_registered);

void dulvarn_test_set_area(u64 phys, u32 len)
{
    mutex_lock(&dulvarn_lock);
    dulvarn_next_area_phys = phys;
    dulvarn_next_area_len = len;
    mutex_unlock(&dulvarn_lock);
}
EXPORT_SYMBOL(dulvarn_test_set_area);

u64 dulvarn_test_area(u8 module_id, u32 *len)
{
    mutex_lock(&dulvarn_lock);
    struct dulvarn_module *m = dulvarn_modules[module_id];
    u64 phys = m ? m->area_phys : 0;
    if (len)
        *len = m ? m->area_len : 0;
    mutex_unlock(&dulvarn_lock);
    return phys;
}
EXPORT_SYMBOL(dulvarn_test_area);

int dulvarn_test_exception_count(void)
{
    mutex_lock(&dulvarn_lock);
    int n = dulvarn_exception_count;
    mutex_unlock(&dulvarn_lock);
    return n;
}
EXPORT_SYMBOL(dulvarn_test_exception_count);

int dulvarn_test_exception_record(int index, void *out104)
{
    int ret = -ENOENT;
    mutex_lock(&dulvarn_lock);
    if (index >= 0 && index < dulvarn_exception_count && out104) {
        memcpy(out104, dulvarn_exception_records[index], BBOX_EXCEPTION_RECORD_SIZE);
        ret = 0;
    }
    mutex_unlock(&dulvarn_lock);
    return ret;
}
EXPORT_SYMBOL(dulvarn_test_exception_record);

static int __init dulvarn_init(void) { return 0; }
static void __exit dulvarn_exit(void)
{
    for (int i = 0; i < BBOX_MODULE_MAX; i++)
        if (dulvarn_modules[i]) {
            kfree(dulvarn_modules[i]->area);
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
