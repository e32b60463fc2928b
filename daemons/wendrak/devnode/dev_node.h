/*
 * The one seam through which the device programs reach driver nodes
 * ("/dev/qos", the device manager's node). Paths are fixed node paths and
 * resolve under TORVEL_ROOT. The deliverable build (dev_node_sys.cpp) makes
 * the system calls; the test build (dev_node_model.cpp) talks to a device
 * model that the test runs: the node path is a local sequenced-packet
 * socket, each open is one connection (one descriptor to the model), and
 * each call is one request packet answered by one reply packet:
 *   request  u32 kind (1 ioctl, 2 read) | tag << 16, u32 cmd, u32 len, len bytes
 *   reply    i32 result, i32 errno, u32 tag, then the bytes read or written back
 * Several threads may call on one descriptor at once (one blocked in an
 * event read while another answers, as a driver allows): the tag, chosen
 * per call, pairs each reply with its call.
 */
#ifndef DEV_NODE_H
#define DEV_NODE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace devnode {

constexpr uint32_t kIoctl = 1;
constexpr uint32_t kRead = 2;
constexpr size_t kMaxPayload = 4096;
constexpr size_t kReplyHead = 12;

// The node path under the file-system root of the run.
std::string NodePath(const char *fixedPath);
// A descriptor or -1 with errno set.
int Open(const char *fixedPath, int flags);
// Opens a path that is already resolved under the root (such as the result
// of realpath on NodePath); a descriptor or -1 with errno set.
int OpenPath(const char *resolvedPath, int flags);
// The ioctl's result (-1 with errno set on failure); arg holds len bytes in
// and receives what the driver writes back.
int Ioctl(int fd, unsigned long cmd, void *arg, size_t len);
// Bytes read, or -1 with errno set; blocks as the driver does.
long Read(int fd, void *buf, size_t len);
int Close(int fd);

} // namespace devnode

#endif
