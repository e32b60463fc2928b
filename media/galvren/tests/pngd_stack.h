// The broker's stack for programs without the test framework (fuzz
// targets, benchmarks): the media stack with the SVM attribute service and
// the device manager and virtual-device manager stand-ins, the event
// scheduler and the broker; and a user process with device-shared pages
// to act as.
#ifndef MEDIA_GALVREN_TESTS_PNGD_STACK_H
#define MEDIA_GALVREN_TESTS_PNGD_STACK_H

#include <cstdlib>
#include <cstring>

#include "media_stack.h"
#include "svmattr.h"

namespace pngdstack {

using mediastack::sym;

struct Stack {
    hw_media_desc *desc = nullptr;
    struct task_struct *task = nullptr;
    uint8_t *user = nullptr;  // `user_len` bytes of the process, device-shared
    size_t user_len = 0;
};

// Loads everything after a reset, in the time mode given; false with a
// line on stderr.
inline bool load(Stack *s, size_t user_len, bool real_time, const char *pngd_params = "")
{
    if (!mediastack::load_one_chip(&s->desc, {"svmattr", "cadwenor", "vdevmgr"}, real_time) ||
        !mediastack::load_module("marlusk") || !mediastack::load_module("galvren", pngd_params))
        return false;
    sim_task_desc td;
    td.comm = "pngd_user";
    s->task = sim_task_create(td);
    if (!s->task)
        return false;
    sim_set_current(s->task);
    s->user_len = user_len;
    s->user = (uint8_t *)aligned_alloc(4096, user_len);
    memset(s->user, 0, user_len);
    sim_user_map(s->user, user_len);
    auto add = sym<decltype(svmattr_add_region)>("svmattr_add_region");
    return add && add((u32)s->task->tgid, (u64)(uintptr_t)s->user, user_len, 1) == 0;
}

}  // namespace pngdstack

#endif
