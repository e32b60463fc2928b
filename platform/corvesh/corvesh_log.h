#pragma once
#include <linux/kernel.h>
#include <linux/sched.h>

#define CORVESH_TAG "corvesh"
#define corvesh_err(fmt, ...)                                                                       \
    printk(KERN_ERR "[torvel] [ERROR] [%s] [%s %d] <%s:%d:%d> " fmt "\n", CORVESH_TAG, __func__, __LINE__, \
           current->comm, current->tgid, current->pid, ##__VA_ARGS__)
#define corvesh_info(fmt, ...)                                                                     \
    printk(KERN_INFO "[torvel] [%s] [%s %d] <%s:%d:%d> " fmt "\n", CORVESH_TAG, __func__, __LINE__,      \
           current->comm, current->tgid, current->pid, ##__VA_ARGS__)
#define corvesh_debug(fmt, ...)                                                                    \
    __dynamic_pr_debug(KERN_DEBUG "[torvel] [%s] [%s %d] <%s:%d:%d> " fmt "\n", CORVESH_TAG, __func__,   \
                       __LINE__, current->comm, current->tgid, current->pid, ##__VA_ARGS__)
