#pragma once
#include <linux/wait.h>

typedef unsigned int __poll_t;
#define EPOLLIN 0x00000001
#define EPOLLPRI 0x00000002
#define EPOLLOUT 0x00000004
#define EPOLLERR 0x00000008
#define EPOLLHUP 0x00000010
#define EPOLLNVAL 0x00000020
#define EPOLLRDNORM 0x00000040
#define EPOLLRDBAND 0x00000080
#define EPOLLWRNORM 0x00000100
#define EPOLLWRBAND 0x00000200
#define EPOLLMSG 0x00000400
#define EPOLLRDHUP 0x00002000
#define POLLIN EPOLLIN
#define POLLOUT EPOLLOUT
#define POLLERR EPOLLERR
#define POLLRDNORM EPOLLRDNORM
#define POLLWRNORM EPOLLWRNORM
#define POLLPRI EPOLLPRI
#define POLLHUP EPOLLHUP
#define POLLNVAL EPOLLNVAL
// What a file without a poll operation reports.
#define DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)

struct file;
struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *, struct wait_queue_head *, struct poll_table_struct *);
// The poller's table: a driver's poll registers its wait queues with
// poll_wait; a poller that will not sleep passes no queueing function.
struct poll_table_struct {
    poll_queue_proc _qproc;
    __poll_t _key;
};
typedef struct poll_table_struct poll_table;

static inline void poll_wait(struct file *filp, struct wait_queue_head *wq, poll_table *p)
{
    if (p && p->_qproc && wq)
        p->_qproc(filp, wq, p);
}
static inline bool poll_does_not_wait(const poll_table *p) { return p == NULL || p->_qproc == NULL; }
static inline __poll_t poll_requested_events(const poll_table *p) { return p ? p->_key : ~(__poll_t)0; }
static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
    pt->_qproc = qproc;
    pt->_key = ~(__poll_t)0;
}
