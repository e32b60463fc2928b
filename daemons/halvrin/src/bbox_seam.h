// The one seam between the black box's device channel and the black-box
// module's nodes: six calls, the system calls in the deliverable
// (bbox_seam_sys.cpp) and the node model in the test build.
#ifndef HALVRIN_BBOX_SEAM_H
#define HALVRIN_BBOX_SEAM_H

struct epoll_event;

struct BboxSeam {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*epollCreate)(int size);
    int (*epollCtl)(int ep, int op, int fd, struct epoll_event *ev);
    int (*epollWait)(int ep, struct epoll_event *events, int maxEvents, int timeoutMs);
};

// Linked per program.
const BboxSeam &BboxDeviceSeam();

#endif
