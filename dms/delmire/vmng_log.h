#pragma once
// Log lines of the message devices: through the log driver under the tag
// "vmng_dev"; errors to the kernel log and the ring, warnings and
// information to the ring only.
#include <linux/kernel.h>
#include <linux/sched.h>

#include <tamsolt.h>

#define VMNG_LOG_TAG "vmng_dev"

#define vmng_err(fmt, ...)                                                                                 \
    log_to_printk_and_ringbuf(TAMSOLT_LEVEL_ERR, VMNG_LOG_TAG, "[torvel] [%s] [ERROR] [%s %d] <%s:%d> " fmt, \
                              VMNG_LOG_TAG, __func__, __LINE__, current->comm, current->tgid, ##__VA_ARGS__)
#define vmng_ring(level, word, fmt, ...)                                                                   \
    log_save_to_ring_buf(level, VMNG_LOG_TAG, "[torvel] [%s] [%s] [%s %d] <%s:%d> " fmt, VMNG_LOG_TAG, word, \
                         __func__, __LINE__, current->comm, current->tgid, ##__VA_ARGS__)
#define vmng_warn(fmt, ...) vmng_ring(TAMSOLT_LEVEL_WARN, "WARN", fmt, ##__VA_ARGS__)
#define vmng_info(fmt, ...) vmng_ring(TAMSOLT_LEVEL_INFO, "INFO", fmt, ##__VA_ARGS__)
