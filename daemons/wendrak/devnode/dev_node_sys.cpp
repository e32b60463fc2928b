// Driver nodes through the system calls.
#include "dev_node.h"

#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace devnode {

// Hands each call straight to the kernel with its result and errno unchanged, adds close-on-exec
// to every open, and drops Ioctl's length, which the system call does not take.
int Open(const char *fixedPath, int flags) { return OpenPath(NodePath(fixedPath).c_str(), flags); }
int OpenPath(const char *resolvedPath, int flags) { return open(resolvedPath, flags | O_CLOEXEC, 0600); }
int Ioctl(int fd, unsigned long cmd, void *arg, size_t) { return ioctl(fd, cmd, arg); }
long Read(int fd, void *buf, size_t len) { return read(fd, buf, len); }
int Close(int fd) { return close(fd); }

} // namespace devnode
