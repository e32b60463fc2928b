/*
 * Defines user and group ids, capability sets and the credentials that hold them. Wrapping each id
 * in its own struct makes the compiler reject mixing a uid with a gid or a raw number; uid_eq and
 * gid_eq compare them.
 */
#pragma once
#include <linux/types.h>
#include <linux/atomic.h>

typedef struct {
    uid_t val;
} kuid_t;
typedef struct {
    gid_t val;
} kgid_t;
#define KUIDT_INIT(v) ((kuid_t){(uid_t)(v)})
#define KGIDT_INIT(v) ((kgid_t){(gid_t)(v)})
#define GLOBAL_ROOT_UID KUIDT_INIT(0)
#define GLOBAL_ROOT_GID KGIDT_INIT(0)
static inline uid_t __kuid_val(kuid_t u) { return u.val; }
static inline gid_t __kgid_val(kgid_t g) { return g.val; }
static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }

/* Two 32-bit words hold capability numbers 0 to 63. */
#define _KERNEL_CAPABILITY_U32S 2
typedef struct kernel_cap_struct {
    u32 cap[_KERNEL_CAPABILITY_U32S];
} kernel_cap_t;

struct cred {
    atomic_t usage;
    kuid_t uid, euid, suid, fsuid;
    kgid_t gid, egid, sgid, fsgid;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;
};

const struct cred *__sim_current_cred(void);
#define current_cred() __sim_current_cred()
#define current_uid() (current_cred()->uid)
#define current_gid() (current_cred()->gid)
#define current_euid() (current_cred()->euid)
struct task_struct;
/* Takes a reference that the caller must drop with put_cred. */
const struct cred *get_task_cred(struct task_struct *task);
void put_cred(const struct cred *cred);
