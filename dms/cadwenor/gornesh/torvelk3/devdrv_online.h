#pragma once
// Online device ids: the fifo of ids that came online and the node's poll.
#include <linux/fs.h>
#include <linux/poll.h>

int devdrv_manager_online_kfifo_alloc(void);
void devdrv_manager_online_kfifo_free(void);
__poll_t devdrv_manager_poll(struct file *filep, struct poll_table_struct *wait);
