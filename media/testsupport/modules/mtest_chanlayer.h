#pragma once
// The skeleton of the test modules that play an engine's channel layer
// over the channel scheduler (media module zelbrin): the table of the
// layer's channels by id, the task running on each core, a process's
// binding to the media SMMUs, and a channel's registration with the
// scheduler. The scheduler's five callbacks are the skeleton's: each finds
// the registered channel of the id it is given and hands it to the
// module's own operations, which do the engine's part.
//
// A module compiles mtest_chanlayer.cpp into itself (modules are built
// with hidden visibility, so each has a layer of its own) and describes
// its layer once, at load, with mtest_layer_setup.
//
// Locking: the layer's lock covers the table and the running tasks. The
// scheduler calls back with its context's lock held, so the layer's lock
// is taken inside that one and is never held around a call into the
// scheduler. The skeleton does not hold it while a module operation runs;
// a module may keep state of its own under it (mtest_layer_lock) or under
// locks of its channels. A channel found by a callback stays alive for the
// whole call: its release unregisters it (which waits for the scheduler's
// lock) before it leaves the table.
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/wait.h>

#include "kaspind.h"
#include "tenmire.h"
#include "zelbrin.h"

#define MTEST_LAYER_MAX_CHANS 64
#define MTEST_LAYER_MAX_CORES 32

// A channel of the layer: the first member of the module's own channel
// record (container_of finds the record).
struct mtest_chan {
    s32 id;
    u32 dev, vf;                       // where it is registered
    u32 ext[8];                        // the scheduler's words of the channel
    struct dvpp_smmu_bind_info bind;   // the process's binding, when bound
    bool bound;
    bool listed;                       // in the table (under the layer's lock)
    bool registered;                   // the scheduler may call back (atomic)
    wait_queue_head_t wq;              // the module's waiters of the channel
};

// The module's side of the scheduler's callbacks, for a registered channel.
struct mtest_layer_ops {
    s32 (*query)(struct mtest_chan *c, void *status);
    s32 (*start)(struct mtest_chan *c, void *ext);
    void (*write_regs)(struct mtest_chan *c, u64 base, void *ext);
    void (*read_regs)(struct mtest_chan *c, u64 base, void *ext);
    s32 (*int_proc)(struct mtest_chan *c, struct chnl_task_rec *rec);
};

struct mtest_layer_desc {
    const char *name;   // the log prefix
    u32 type;           // the scheduler channel type the layer registers
    u32 max_chans;      // channels at once, at most MTEST_LAYER_MAX_CHANS
    const struct mtest_layer_ops *ops;
};

// Describes the module's layer; called once from its init, before any
// channel exists.
void mtest_layer_setup(const struct mtest_layer_desc *desc);
void mtest_layer_lock(unsigned long *flags);
void mtest_layer_unlock(unsigned long flags);

// The function table of a media module, or NULL when it is not loaded; one
// of its slots, or NULL.
void **mtest_table(u32 mod);
void *mtest_slot(u32 mod, u32 slot);
// Calls slot `s` of module `mod` as the function `fn` is declared.
#define MTEST_CALL(mod, s, fn, ...) (((decltype(&fn))mtest_table(mod)[s])(__VA_ARGS__))

// ---------------------------------------------------------------- the table
// Initialises `c` (its wait queue too) and lists it: under `id`, or with
// `id` < 0 under the lowest free id below max_chans. 0, or -EBUSY when the
// id is listed or the table full.
int mtest_chan_list(struct mtest_chan *c, s32 id);
// The same for one of `n` records of `size` bytes at `store`, each
// beginning with its struct mtest_chan: the first one not listed is
// zeroed and listed under `id`. NULL when the id is listed or none is free.
struct mtest_chan *mtest_chan_list_from(void *store, size_t size, u32 n, s32 id);
// Takes `c` out of the table; a task it still has on a core is forgotten
// there, `drop` (may be NULL) called with it under the layer's lock.
void mtest_chan_unlist(struct mtest_chan *c, void (*drop)(struct mtest_chan *c, void *task));
// The listed channel of an id, or NULL.
struct mtest_chan *mtest_chan_find(s32 id);
struct mtest_chan *mtest_chan_find_locked(s32 id);
// Some listed channel, or NULL (for the unload's clean-up).
struct mtest_chan *mtest_chan_any(void);

// ---------------------------------------------------------------- running tasks (layer's lock held)
// `task` of `c` runs on `core` (an index below MTEST_LAYER_MAX_CORES).
void mtest_core_run_locked(u32 core, struct mtest_chan *c, void *task);
// The task running on `core` and its channel (either may be NULL).
void *mtest_core_task_locked(u32 core, struct mtest_chan **c);
// The same, and the core has none any more.
void *mtest_core_end_locked(u32 core, struct mtest_chan **c);

// ---------------------------------------------------------------- the process's binding
// Binds the calling process to the media SMMUs (media common slot 0) on
// device 0. 0, or -ENODEV (logged) when there is no binding with an SMMU.
int mtest_chan_bind(struct mtest_chan *c);
void mtest_chan_unbind(struct mtest_chan *c);

// ---------------------------------------------------------------- registration
// Registers `c` as a channel of the layer's type on c->dev / c->vf, its
// pictures at most width x height; the scheduler's result.
u32 mtest_chan_register(struct mtest_chan *c, u32 width, u32 height);
// Unregisters it (waits for a task still running); the scheduler's result.
// No callback reaches the channel after it returns.
u32 mtest_chan_unregister(struct mtest_chan *c);
// Asks the scheduler to start what the channel's device and VF have queued.
void mtest_chan_schedule(struct mtest_chan *c);

// ---------------------------------------------------------------- waiting and reading back
// Waits on the channel's queue until `met(c, n)` holds, at most
// `timeout_ms` (the module wakes the queue when the state changes). 0, or
// -ETIMEDOUT.
int mtest_chan_wait(struct mtest_chan *c, bool (*met)(struct mtest_chan *c, u32 n), u32 n, u32 timeout_ms);
// Copies `n` bytes at `src` to `dst` under `lock` (a snapshot of state the
// lock covers).
void mtest_copy_locked(spinlock_t *lock, void *dst, const void *src, size_t n);

// ---------------------------------------------------------------- a channel of a device file
// The channel of an open file: the process bound, listed under a free id,
// registered on device 0, VF 0. 0 or -ENODEV (no binding), -EBUSY (table
// full), -EIO (not registered); a failure leaves nothing behind.
int mtest_chan_open(struct mtest_chan *c);
// Unregisters, unlists (`drop` as for mtest_chan_unlist) and unbinds.
void mtest_chan_close(struct mtest_chan *c, void (*drop)(struct mtest_chan *c, void *task));
