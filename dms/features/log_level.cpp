// The log-level proc file. Only a write of a digit 0..7 and one more byte
// (normally a newline), at position 0, is taken; reads return the digit,
// the newline and a terminating zero.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>

#include <helvast.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "log_level.h"

static int console_log_level = LOG_LEVEL_DEFAULT;
static char console_log_level_info[LOG_LEVEL_INFO_LEN];
static DEFINE_MUTEX(log_level_mutex);
static struct proc_dir_entry *log_level_dir;
static struct proc_dir_entry *log_level_entry;

static int log_level_info_creat(char *buf, const char *fmt, int level)
{
    return snprintf_s(buf, LOG_LEVEL_INFO_LEN, LOG_LEVEL_INFO_LEN - 1, fmt, level);
}

static ssize_t log_level_file_read(struct file *filep, char __user *buf, size_t count, loff_t *off)
{
    size_t n;

    if (!filep || !buf || !off) {
        drv_log_err("file_ptr, user_data or off is NULL!!!.\n");
        return -EINVAL;
    }
    if (*off > LOG_LEVEL_INFO_LEN - 1)
        return 0;
    n = LOG_LEVEL_INFO_LEN - (size_t)*off;
    if (count < n)
        n = count;
    if (copy_to_user(buf, console_log_level_info + *off, n)) {
        drv_log_err("copy_to_user failed, ret = %d.\n", -EFAULT);
        return -EFAULT;
    }
    *off += (loff_t)n;
    return (ssize_t)n;
}

static ssize_t log_level_file_write(struct file *filep, const char __user *buf, size_t count, loff_t *off)
{
    char local[LOG_LEVEL_INFO_LEN];
    int ret;

    if (!filep || !buf || !off) {
        drv_log_err("file_ptr, user_data or off is NULL!!!.\n");
        return -EINVAL;
    }
    if (count != LOG_LEVEL_INFO_LEN - 1 || *off != 0)
        return -EINVAL;
    ret = memset_s(local, sizeof(local), 0, sizeof(local));
    if (ret) {
        drv_log_err("call memset_s failed! ret = %d", ret);
        return -EFAULT;
    }
    mutex_lock(&log_level_mutex);
    if (copy_from_user(local, buf, count)) {
        mutex_unlock(&log_level_mutex);
        drv_log_err("copy_from_user failed, ret = %d.", -EFAULT);
        return -EFAULT;
    }
    if (local[0] < '0' || local[0] > '7') {
        mutex_unlock(&log_level_mutex);
        return -EINVAL;
    }
    ret = memcpy_s(console_log_level_info, sizeof(console_log_level_info), local, sizeof(local));
    if (ret) {
        mutex_unlock(&log_level_mutex);
        drv_log_err("memcpy_s failed, ret = %d.", ret);
        return -EFAULT;
    }
    WRITE_ONCE(console_log_level, local[0] - '0');
    mutex_unlock(&log_level_mutex);
    return (ssize_t)count;
}

static const struct proc_ops log_level_file_ops = {
    .proc_read = log_level_file_read,
    .proc_write = log_level_file_write,
};

int log_level_file_init(void)
{
    int ret;

    log_level_dir = proc_mkdir("torvel_drv", NULL);
    if (!log_level_dir) {
        drv_log_err("proc create proc/torvel_drv/ failed!");
        return -EFAULT;
    }
    mutex_init(&log_level_mutex);
    ret = memset_s(console_log_level_info, sizeof(console_log_level_info), 0, sizeof(console_log_level_info));
    if (ret) {
        drv_log_err("call memset_s failed! ret = %d", ret);
        goto out_dir;
    }
    ret = log_level_info_creat(console_log_level_info, "%d\n", READ_ONCE(console_log_level));
    if (ret < 0) {
        drv_log_err("call log_level_info_create failed! ret = %d", ret);
        goto out_dir;
    }
    log_level_entry = proc_create_data("log_level", 0664, log_level_dir, &log_level_file_ops, console_log_level_info);
    if (!log_level_entry) {
        drv_log_err("proc/torvel_drv/log_level create failed!");
        ret = -EFAULT;
        goto out_dir;
    }
    drv_log_notice("log_level_file init successfully!!! log_level = %d.", READ_ONCE(console_log_level));
    return 0;

out_dir:
    proc_remove(log_level_dir);
    log_level_dir = NULL;
    return ret;
}

void log_level_file_remove(void)
{
    if (log_level_entry) {
        proc_remove(log_level_entry);
        log_level_entry = NULL;
    }
    if (log_level_dir) {
        proc_remove(log_level_dir);
        log_level_dir = NULL;
    }
    drv_log_notice("log_level_file has been removed!!!");
}

int log_level_get(void) { return READ_ONCE(console_log_level); }
