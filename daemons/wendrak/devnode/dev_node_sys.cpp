// Driver nodes through the system calls.
#include "dev_node.h"

#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace devnode {

std::string NodePath(const char *fixedPath);

int Open(const char *fixedPath, int flags) { return open(NodePath(fixedPath).c_str(), flags | O_CLOEXEC); }
int Ioctl(int fd, unsigned long cmd, void *arg, size_t) { return ioctl(fd, cmd, arg); }
long Read(int fd, void *buf, size_t len) { return read(fd, buf, len); }
int Close(int fd) { return close(fd); }

} // namespace devnode
