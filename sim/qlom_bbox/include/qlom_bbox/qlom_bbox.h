/*
 * Model of the black-box module's device nodes as user space sees them, and
 * the maintenance-side peer that drives them in tests.
 *
 * Per device 0..3 two nodes "<root>/dev/qlom_bbox<2*dev+ch>" (ch 0 carries
 * the up-stream kind 0x7ACD, ch 1 the down-stream kind 0x5C9D). The peer owns
 * the nodes: each is an AF_UNIX stream socket it listens on. The daemon side
 * reaches them through six calls (open, close, ioctl, epoll create, control,
 * wait) with the module's semantics:
 *
 * - open connects to the node; the peer may refuse it (scripted failure).
 * - A peer's connection request on a node raises 0x2 with 0x1000000
 *   (up-stream) or 0x2000000 (down-stream) on that node's descriptor, data
 *   raises 0x1, a session hang-up 0x4; a peer that goes away raises 0x4 on
 *   whatever is registered (as a hang-up does on any descriptor).
 * - attach (0x8756A701) takes the oldest connection request of the device:
 *   the node's own first, else the other node's; the session then runs over
 *   the descriptor that attached (the peer is told which). A request can be
 *   scripted to fail its attach.
 * - pending (0x8756A702) gives the length of the next data, or the length
 *   the peer scripted for it (0, over 2 MiB); receive (0x8756A703) moves it
 *   into the caller's buffer; send (0x8756A704) hands bytes to the peer.
 * - Every ioctl checks its block: magic 0x4EB8BB81, the node's device, the
 *   node's stream kind; otherwise EINVAL.
 * - A session ends when the daemon takes its descriptor out of the poll set
 *   (epoll delete): its unread data is dropped, the peer is told, and the
 *   descriptor waits for connection requests again. A node accepts one
 *   session at a time.
 */
#ifndef QLOM_BBOX_H
#define QLOM_BBOX_H

#include <stdint.h>

struct epoll_event;

#ifdef __cplusplus
extern "C" {
#endif

#define QLOM_BBOX_MAGIC 0x4EB8BB81u
#define QLOM_BBOX_ATTACH 0x8756A701ul
#define QLOM_BBOX_PENDING 0x8756A702ul
#define QLOM_BBOX_RECV 0x8756A703ul
#define QLOM_BBOX_SEND 0x8756A704ul
#define QLOM_BBOX_EV_DATA 0x1u
#define QLOM_BBOX_EV_CONNECT 0x2u
#define QLOM_BBOX_EV_HANGUP 0x4u
#define QLOM_BBOX_EV_UP 0x1000000u
#define QLOM_BBOX_EV_DOWN 0x2000000u
#define QLOM_BBOX_DEVICES 4u

typedef struct {
    uint32_t magic;
    uint32_t devId;
    uint32_t streamKind;
    uint32_t reserved0;
    uint64_t buf;
    uint32_t len;
    uint32_t reserved1;
} QlomBboxArg;

int qlomOpen(const char *path, int flags);
int qlomClose(int fd);
int qlomIoctl(int fd, unsigned long request, void *arg);
int qlomEpollCreate(int size);
int qlomEpollCtl(int ep, int op, int fd, struct epoll_event *ev);
int qlomEpollWait(int ep, struct epoll_event *events, int maxEvents, int timeoutMs);

#ifdef __cplusplus
}
#endif

#endif
