// The device channel's seam in the deliverable: the system calls.
#include "bbox_seam.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// Forwards each call of the seam straight to its system call, so results and errno reach the
// caller unchanged.
int Open(const char *path, int flags) { return open(path, flags); }
int Close(int fd) { return close(fd); }
int Ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }
int EpollCreate(int size) { return epoll_create(size); }
int EpollCtl(int ep, int op, int fd, struct epoll_event *ev) { return epoll_ctl(ep, op, fd, ev); }
int EpollWait(int ep, struct epoll_event *events, int maxEvents, int timeoutMs)
{
    return epoll_wait(ep, events, maxEvents, timeoutMs);
}
// Filled by position, so the order must follow the fields of BboxSeam; Close and EpollCreate share
// a signature and would swap without a compile error.
const BboxSeam kSeam{Open, Close, Ioctl, EpollCreate, EpollCtl, EpollWait};
} // namespace

const BboxSeam &BboxDeviceSeam() { return kSeam; }
