// Driver nodes served by a device model that the test runs (see dev_node.h).
#include "dev_node.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace devnode {

std::string NodePath(const char *fixedPath);

namespace {

long Call(int fd, uint32_t kind, unsigned long cmd, void *data, size_t len, size_t back)
{
    if (len > kMaxPayload || back > kMaxPayload) {
        errno = EINVAL;
        return -1;
    }
    unsigned char req[12 + kMaxPayload];
    uint32_t head[3] = {kind, static_cast<uint32_t>(cmd), static_cast<uint32_t>(len)};
    std::memcpy(req, head, sizeof(head));
    if (len > 0) {
        std::memcpy(req + 12, data, len);
    }
    if (send(fd, req, 12 + len, MSG_NOSIGNAL) < 0) {
        return -1;
    }
    unsigned char rsp[8 + kMaxPayload];
    ssize_t n;
    do {
        n = recv(fd, rsp, sizeof(rsp), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 8) {
        errno = n == 0 ? ENODEV : (n < 0 ? errno : EIO);
        return -1;
    }
    int32_t result = 0;
    int32_t err = 0;
    std::memcpy(&result, rsp, 4);
    std::memcpy(&err, rsp + 4, 4);
    size_t got = static_cast<size_t>(n) - 8;
    if (got > back) {
        got = back;
    }
    if (got > 0) {
        std::memcpy(data, rsp + 8, got);
    }
    if (result < 0) {
        errno = err;
    }
    return result;
}

} // namespace

int Open(const char *fixedPath, int)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = NodePath(fixedPath);
    if (p.size() >= sizeof(a.sun_path)) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        int e = errno;
        close(fd);
        errno = (e == ECONNREFUSED) ? ENXIO : e;
        return -1;
    }
    return fd;
}

int Ioctl(int fd, unsigned long cmd, void *arg, size_t len)
{
    return static_cast<int>(Call(fd, kIoctl, cmd, arg, len, len));
}

long Read(int fd, void *buf, size_t len) { return Call(fd, kRead, 0, buf, 0, len); }

int Close(int fd) { return close(fd); }

} // namespace devnode
