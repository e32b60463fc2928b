#pragma once
// Lock-order checking. Each lock belongs to a class: the line of source
// that initialised it (spin_lock_init, mutex_init, rwlock_init, init_rwsem
// each keep a static key per line), the lock itself when it was defined
// statically, or a key given with lockdep_set_class. Reports name a class
// by the lock's expression at its init line, its definition's name or the
// key's name. The layer records which classes are taken while
// others are held and reports an inversion (A taken under B after B was
// taken under A) as a bug, even when the run did not deadlock.
// The subclass of the inner of two nested locks of one class.
#define SINGLE_DEPTH_NESTING 1
struct lock_class_key {
    char dummy;
};
// What each lock keeps for the checking: the class it was last found to
// have, so that taking it again needs no lookup. Valid only for the lock at
// `self` (a lock copied elsewhere looks its class up again) and while the
// generation in `key`'s upper half is current. `name`: a statically
// defined lock's name, the name of its class.
struct sim_lockdep_map {
    const void *self;
    unsigned long key;
    const char *name;
};
#define __SIM_LOCKDEP_MAP_INIT { 0, 0, 0 }
#define __SIM_LOCKDEP_MAP_INIT_NAME(n) { 0, 0, n }
void __sim_lockdep_set_class(const void *lock, const struct lock_class_key *key, const char *name);
#define lockdep_set_class(lock, key) __sim_lockdep_set_class((lock), (key), #key)
#define lockdep_set_class_and_name(lock, key, name) __sim_lockdep_set_class((lock), (key), (name))
#define lockdep_assert_held(lock) do { (void)(lock); } while (0)
