#pragma once
// What the stand-in modules share for their test-control side: a journal
// of fixed-size records (what was called, with what, and the outcome) that
// a test reads back in order, and reads of single counters, each under the
// stand-in's own mutex. A full journal drops further records; the count
// stops there too, so a test sees exactly what was kept.
#include <linux/errno.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <linux/types.h>

struct standin_journal {
    void *recs;        // `capacity` records of `rec_size` bytes (null: none yet)
    u32 rec_size;
    u32 capacity;
    u32 count;
    struct mutex *lock;  // the stand-in's lock
};

// A journal over a static array of records.
#define STANDIN_JOURNAL_INIT(array, lockp) {(array), sizeof((array)[0]), ARRAY_SIZE(array), 0, (lockp)}

// Storage allocated at the module's init (null until then: nothing kept).
static inline void standin_journal_set_storage(struct standin_journal *j, void *recs, u32 rec_size, u32 capacity)
{
    j->recs = recs;
    j->rec_size = rec_size;
    j->capacity = capacity;
    j->count = 0;
}

// The slot of the next record, zeroed, or null when the journal is full;
// the stand-in's lock held.
static inline void *standin_journal_append_locked(struct standin_journal *j)
{
    void *slot;

    if (!j->recs || j->count >= j->capacity)
        return NULL;
    slot = (char *)j->recs + (size_t)j->count++ * j->rec_size;
    memset(slot, 0, j->rec_size);
    return slot;
}

// The record kept last, or null; the stand-in's lock held.
static inline void *standin_journal_last_locked(struct standin_journal *j)
{
    return j->count ? (char *)j->recs + (size_t)(j->count - 1) * j->rec_size : NULL;
}

static inline u32 standin_journal_count(struct standin_journal *j)
{
    u32 n;

    mutex_lock(j->lock);
    n = j->count;
    mutex_unlock(j->lock);
    return n;
}

// Copies record `index` to `out`: 0, -EINVAL for no `out`, -ENOENT past
// the records kept.
static inline int standin_journal_get(struct standin_journal *j, u32 index, void *out)
{
    int ret = -ENOENT;

    if (!out)
        return -EINVAL;
    mutex_lock(j->lock);
    if (index < j->count) {
        memcpy(out, (const char *)j->recs + (size_t)index * j->rec_size, j->rec_size);
        ret = 0;
    }
    mutex_unlock(j->lock);
    return ret;
}

static inline void standin_journal_clear(struct standin_journal *j)
{
    mutex_lock(j->lock);
    j->count = 0;
    mutex_unlock(j->lock);
}

// A counter of the stand-in read under its lock.
static inline u32 standin_read_locked(struct mutex *lock, const u32 *value)
{
    u32 n;

    mutex_lock(lock);
    n = *value;
    mutex_unlock(lock);
    return n;
}
