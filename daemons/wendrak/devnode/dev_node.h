/*
 * The one seam through which the device programs reach driver nodes
 * ("/dev/qos", the device manager's node). Paths are fixed node paths and
 * resolve under TORVEL_ROOT. The deliverable build (dev_node_sys.cpp) makes
 * the system calls; the test build (dev_node_model.cpp) talks to a device
 * model that the test runs: the node path is a local sequenced-packet
 * socket, each open is one connection (one descriptor to the model), and
 * each call is one request packet answered by one reply packet:
 *   request  u32 kind (1 ioctl, 2 read), u32 cmd, u32 len, len bytes
 *   reply    i32 result, i32 errno, then the bytes read or written back
 */
#ifndef DEV_NODE_H
#define DEV_NODE_H

#include <cstddef>
#include <cstdint>

namespace devnode {

constexpr uint32_t kIoctl = 1;
constexpr uint32_t kRead = 2;
constexpr size_t kMaxPayload = 4096;

// A descriptor or -1 with errno set.
int Open(const char *fixedPath, int flags);
// The ioctl's result (-1 with errno set on failure); arg holds len bytes in
// and receives what the driver writes back.
int Ioctl(int fd, unsigned long cmd, void *arg, size_t len);
// Bytes read, or -1 with errno set; blocks as the driver does.
long Read(int fd, void *buf, size_t len);
int Close(int fd);

} // namespace devnode

#endif
