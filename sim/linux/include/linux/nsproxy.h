#pragma once
#include <linux/types.h>
#include <linux/atomic.h>

struct mnt_namespace;
struct nsproxy {
    atomic_t count;
    struct mnt_namespace *mnt_ns;
};
extern struct nsproxy init_nsproxy;
