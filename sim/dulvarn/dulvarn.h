#pragma once
// The black box: modules register a dump callback and get a part of the
// reserved area (real memory at a physical address); exceptions are
// registered by id and reported with 32-byte report records; a dump request
// calls the module's dump callback, which answers through the completion
// callback.
#include <linux/types.h>

#define BBOX_MODULE_MAX 256
#define BBOX_AREA_SIZE (256 * 1024)
#define BBOX_EXCEPTION_RECORD_SIZE 104
#define BBOX_REPORT_SIZE 32
#define BBOX_DUMP_REQUEST_SIZE 40
#define BBOX_COMPLETION_SIZE 24

// Called by a module's dump with the 24-byte completion record.
typedef void (*bbox_dump_done_t)(const void *completion);
struct bbox_module_ops {
    u32 module_id;
    // The dump request: u32 exception id at 4, u8 module id at 8, u8 a tag
    // at 9 handed back in the completion, u64 seconds at 16, u64
    // microseconds at 24, u32 core id at 32.
    void (*ops_dump)(const void *request, bbox_dump_done_t done);
    int (*ops_reset)(const void *request);
};
struct bbox_module_result {
    u64 log_addr;  // physical address of the module's part of the area
    u32 log_len;
};

int bbox_register_module(const struct bbox_module_ops *ops, struct bbox_module_result *result);
int bbox_unregister_module(u8 module_id);
// Non-zero when the exception (id at offset 0 of the record) was
// registered.
int bbox_register_exception(const void *exception_record);
int bbox_unregister_exception(u32 exception_id);
// 0 when the report (exception id at offset 4) was taken.
int bbox_exception_report(const void *report);

// Test API: failure injection (the next `count` calls answer `err`, or 0
// for the exception registration), dump requests and what was reported.
void dulvarn_test_fail(int err, int count);
// The same after `skip` calls have gone through.
void dulvarn_test_fail_after(int skip, int err, int count);
int dulvarn_test_request_dump(u8 module_id, u32 exception_id, u8 tag, u32 core_id);
int dulvarn_test_last_completion(void *out24);
int dulvarn_test_report_count(void);
int dulvarn_test_report(int index, void *out32);
// Forgets the reports kept so far.
void dulvarn_test_clear_reports(void);
bool dulvarn_test_registered(u8 module_id);
// The next module registration hands out the `len` bytes at physical
// address `phys` (a bank of sim/hw that a test created, so the module can
// map it) instead of an area of its own; `len` 0 goes back to the default.
void dulvarn_test_set_area(u64 phys, u32 len);
// The physical address and length of a registered module's area (0 when
// not registered).
u64 dulvarn_test_area(u8 module_id, u32 *len);
// The number of exceptions registered, and the record of the index-th in
// registration order (0 or -ENOENT).
int dulvarn_test_exception_count(void);
int dulvarn_test_exception_record(int index, void *out104);
