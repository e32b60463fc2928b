#pragma once
#include <linux/wait.h>

typedef unsigned int __poll_t;
#define EPOLLIN 0x00000001
#define EPOLLPRI 0x00000002
#define EPOLLOUT 0x00000004
#define EPOLLERR 0x00000008
#define EPOLLHUP 0x00000010
#define EPOLLRDNORM 0x00000040
#define EPOLLWRNORM 0x00000100
#define POLLIN EPOLLIN
#define POLLOUT EPOLLOUT
#define POLLERR EPOLLERR
#define POLLRDNORM EPOLLRDNORM
#define POLLWRNORM EPOLLWRNORM
#define POLLPRI EPOLLPRI
#define POLLHUP EPOLLHUP

struct file;
struct poll_table_struct {
    int nqueues;
    struct wait_queue_head *queues[8];
};
typedef struct poll_table_struct poll_table;
void poll_wait(struct file *filp, struct wait_queue_head *wq, poll_table *p);
