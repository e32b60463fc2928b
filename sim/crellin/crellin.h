#pragma once
// The device-virtualisation stub: the stored virtualisation mode and MSI-X
// injection into the guests of virtual functions. Guests are attached by
// the test (the hypervisor's part), each under the handle the owner of the
// virtual functions passes to inject.
#include <linux/types.h>

struct hw_accel_vf;

#define HW_DVT_MODE_MAX 2

int hw_dvt_get_mode(u32 *mode);
// 0, or -EINVAL for a mode above HW_DVT_MODE_MAX.
int hw_dvt_set_mode(u32 mode);
// Delivers MSI-X vector `vector` (the guest's vector plus the function's
// vector offset) to the guest attached under `handle`: 0, -ENODEV for a
// handle no guest is attached under, -EINVAL for a vector below the offset
// or naming nothing in the guest. The guest handles the vector in the
// caller's thread; injections from several threads are handled side by side.
int hw_dvt_hypervisor_inject_msix(u64 handle, u32 vector, u32 flags);

// The test's side.
enum crellin_call { CRELLIN_GET_MODE, CRELLIN_SET_MODE, CRELLIN_INJECT, CRELLIN_CALLS };
struct crellin_record {
    unsigned calls[CRELLIN_CALLS];
    u64 last_handle;
    u32 last_vector;
    u32 last_flags;
    int last_result;
};
int crellin_attach_guest(u64 handle, struct hw_accel_vf *guest, u32 vector_offset);
// Returns once no injection into the guest is running any more.
void crellin_detach_guest(u64 handle);
// The next `count` calls of `call` fail with `err` (count 0: stop failing).
void crellin_fail(enum crellin_call call, int err, unsigned count);
void crellin_get_record(struct crellin_record *out);
