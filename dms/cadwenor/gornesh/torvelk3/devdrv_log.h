#pragma once
// Log lines of the device manager: through the log driver, errors to the
// kernel log and its ring (and the caller's shared log page), warnings
// and information to the ring only.
#include <linux/kernel.h>
#include <linux/sched.h>

#include <tamsolt.h>

#include "devdrv_share_log.h"

#define DEVDRV_LOG_ERR_PREFIX "[torvel] [%s] [ERROR] [%s %d] <%s:%d,%d> "
#define DMS_LOG_ERR_PREFIX "[torvel] [%s] [ERROR] [%s %d] <%s:%d:%d> "
#define DMS_LOG_PREFIX "[torvel] [%s] [%s] [%s %d] <%s:%d:%d> "

#define torvel_log_err(tag, prefix, fmt, ...)                                                                 \
    do {                                                                                                      \
        log_to_printk_and_ringbuf(TAMSOLT_LEVEL_ERR, tag, prefix fmt, tag, __func__, __LINE__, current->comm, \
                                  current->tgid, current->pid, ##__VA_ARGS__);                                \
        share_log_no_kthread_or_no_interrupt_record(SHARE_LOG_USER_ADDR, fmt, ##__VA_ARGS__);                 \
    } while (0)
#define torvel_log_ring(level, word, tag, fmt, ...)                                                           \
    log_save_to_ring_buf(level, tag, DMS_LOG_PREFIX fmt, tag, word, __func__, __LINE__, current->comm,       \
                         current->tgid, current->pid, ##__VA_ARGS__)

// Units tagged "devdrv".
#define devdrv_drv_err(fmt, ...) torvel_log_err("devdrv", DEVDRV_LOG_ERR_PREFIX, fmt, ##__VA_ARGS__)
#define devdrv_drv_warn(fmt, ...) torvel_log_ring(TAMSOLT_LEVEL_WARN, "WARN", "devdrv", fmt, ##__VA_ARGS__)
#define devdrv_drv_info(fmt, ...) torvel_log_ring(TAMSOLT_LEVEL_INFO, "INFO", "devdrv", fmt, ##__VA_ARGS__)
#define devdrv_drv_debug(fmt, ...) pr_debug(fmt, ##__VA_ARGS__)

// Units tagged "dms_module".
#define dms_err(fmt, ...) torvel_log_err("dms_module", DMS_LOG_ERR_PREFIX, fmt, ##__VA_ARGS__)
#define dms_warn(fmt, ...) torvel_log_ring(TAMSOLT_LEVEL_WARN, "WARN", "dms_module", fmt, ##__VA_ARGS__)
#define dms_info(fmt, ...) torvel_log_ring(TAMSOLT_LEVEL_INFO, "INFO", "dms_module", fmt, ##__VA_ARGS__)
#define dms_debug(fmt, ...) pr_debug(fmt, ##__VA_ARGS__)

// The log-level file's lines: tag "drv_log", the short prefix, never on
// the shared log page.
#define drv_log_err(fmt, ...)                                                                               \
    log_to_printk_and_ringbuf(TAMSOLT_LEVEL_ERR, "drv_log", "[torvel] [%s] [ERROR] [%s %d] " fmt, "drv_log", \
                              __func__, __LINE__, ##__VA_ARGS__)
#define drv_log_notice(fmt, ...)                                                                             \
    log_save_to_ring_buf(TAMSOLT_LEVEL_INFO, "drv_log", "[torvel] [%s] [INFO] [%s %d] " fmt, "drv_log",      \
                         __func__, __LINE__, ##__VA_ARGS__)
