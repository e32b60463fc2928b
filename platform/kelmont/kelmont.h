#pragma once
// Retrieval accelerator: the ioctls of "/dev/kelmont_ip" and
// "/dev/kelmont_ip_p1", and the event handed to the AI CPU scheduler.
#include <linux/ioctl.h>
#include <linux/types.h>

#define KELMONT_IOC_MAGIC 'x'
#define KELMONT_IOC_SOFT_RST_ASSERT _IO(KELMONT_IOC_MAGIC, 0)
#define KELMONT_IOC_SOFT_RST_RELEASE _IO(KELMONT_IOC_MAGIC, 1)
#define KELMONT_IOC_RD_SOFT_RST_STA _IOWR(KELMONT_IOC_MAGIC, 2, __u32)
#define KELMONT_IOC_CTRL_MODE _IO(KELMONT_IOC_MAGIC, 3)
#define KELMONT_IOC_QUIT_IDLE _IO(KELMONT_IOC_MAGIC, 4)

#define KELMONT_DEV_NUM 2U
#define KELMONT_EVENT_ID 2U
#define KELMONT_EVENT_MSG_LEN 128U
#define KELMONT_KERNEL_LIB "libkelmont_kernels.so"
#define KELMONT_KERNEL_NAME "KelmontEventKernel"
#define KELMONT_IDLE_JIFFIES 750UL

// Requests to the low-power processor.
#define KELMONT_LP_LEAVE_IDLE 1U
#define KELMONT_LP_ENTER_IDLE 2U
#define KELMONT_LP_ONLINE 3U
#define KELMONT_LP_OFFLINE 4U
